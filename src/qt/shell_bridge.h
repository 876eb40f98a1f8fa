#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

#include "core/command_channel.h"

namespace quvo {

// ShellBridge is the one object the page sees over the web channel. Requests arrive through
// invoke(); answers and events leave through the two signals.
class ShellBridge : public QObject {
  Q_OBJECT

 public:
  using RequestHandler = std::function<void(PageRequest, Reply)>;
  using LocalCheck = std::function<bool()>;

  ShellBridge(std::string window_label, LocalCheck is_local, RequestHandler handler,
              QObject* parent);

  // invoke takes a request of the page's document `document` (an id the page's host script
  // chose); the answer is sent to that document only.
  Q_INVOKABLE void invoke(const QString& command, const QString& args_json, int call_id,
                          const QString& document);

  EventListeners& listeners() { return document_.listeners(); }
  // fire_event sends an event to a listener of the current document.
  void fire_event(std::uint32_t listener, const QString& event, const QString& payload_json);

 signals:
  void replied(const QString& document, int call_id, bool ok, const QString& value_json);
  void eventFired(const QString& document, uint listener, const QString& event,
                  const QString& payload_json);

 private:
  std::string window_label_;
  LocalCheck is_local_;
  RequestHandler handler_;
  PageDocument document_;
};

}  // namespace quvo
