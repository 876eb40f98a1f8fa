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

  Q_INVOKABLE void invoke(const QString& command, const QString& args_json, int call_id);

  // page_loading forgets the page's listeners and drops answers meant for the previous page.
  void page_loading();
  EventListeners& listeners() { return listeners_; }
  void fire_event(std::uint32_t listener, const QString& event, const QString& payload_json);

 signals:
  void replied(int call_id, bool ok, const QString& value_json);
  void eventFired(uint listener, const QString& event, const QString& payload_json);

 private:
  std::string window_label_;
  LocalCheck is_local_;
  RequestHandler handler_;
  EventListeners listeners_;
  std::uint64_t generation_ = 0;
};

}  // namespace quvo
