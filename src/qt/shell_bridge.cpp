/*
 * Passes page requests to a handler and sends answers and events back as signals tagged with a
 * document id. invoke enters the caller's document, and a reply goes out only if that document is
 * still current when it comes, so the handler may answer at once or later.
 */
#include "qt/shell_bridge.h"

#include <QPointer>

namespace quvo {

ShellBridge::ShellBridge(std::string window_label, LocalCheck is_local, RequestHandler handler,
                         QObject* parent)
    : QObject(parent),
      window_label_(std::move(window_label)),
      is_local_(std::move(is_local)),
      handler_(std::move(handler)) {}

void ShellBridge::invoke(const QString& command, const QString& args_json, int call_id,
                         const QString& document) {
  const std::string doc = document.toStdString();
  document_.enter(doc);
  PageRequest request;
  request.window_label = window_label_;
  // With no check installed, the page counts as not local.
  request.local_page = is_local_ && is_local_();
  request.command = command.toStdString();
  request.args_json = args_json.toStdString();
  // The reply can outlive this bridge; the guarded pointer turns null once it is deleted.
  QPointer<ShellBridge> self(this);
  handler_(std::move(request), [self, doc, document, call_id](CommandResult result) {
    // A later document never sees the answers meant for an earlier one.
    if (!self || !self->document_.is_current(doc)) return;
    // An error is dumped as a JSON string, so the value is JSON either way. Invalid UTF-8 is
    // replaced, where the default would throw.
    const QString value =
        result.ok
            ? QString::fromStdString(result.value.dump(
                  -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
            : QString::fromStdString(
                  nlohmann::json(result.error)
                      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    emit self->replied(document, call_id, result.ok, value);
  });
}

void ShellBridge::fire_event(std::uint32_t listener, const QString& event,
                             const QString& payload_json) {
  emit eventFired(QString::fromStdString(document_.current()), listener, event, payload_json);
}

}  // namespace quvo
