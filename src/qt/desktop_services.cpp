/*
 * Shows notifications over the session bus and opens links through the desktop. The DbusNotifier
 * constructor asks the notification service for its capabilities, and show consults the resulting
 * body_markup_ flag before it sends a body. Both requests are asynchronous and their answers
 * arrive in a watcher on the event loop, so an empty result from show means the notification was
 * handed over, not that it was displayed.
 */
#include "qt/desktop_services.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QUrl>
#include <QVariantMap>

namespace quvo {
namespace {

const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";

// For example, "a & b" becomes "a &amp; b", which a markup reader displays as the original text.
QString escape_markup(const QString& text) { return text.toHtmlEscaped(); }

}  // namespace

DbusNotifier::DbusNotifier(std::string app_name, std::string desktop_entry, QObject* parent)
    : QObject(parent), app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  auto call = bus.asyncCall(
      QDBusMessage::createMethodCall(kService, kPath, kService, "GetCapabilities"));
  auto* watcher = new QDBusPendingCallWatcher(call, this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<QStringList> reply = *w;
    // Until this answer comes, and after an error reply, body_markup_ keeps its initial true and
    // bodies are escaped.
    if (!reply.isError()) body_markup_ = reply.value().contains("body-markup");
    w->deleteLater();
  });
}

std::optional<std::string> DbusNotifier::show(std::string title, std::string body) {
  const QString summary = QString::fromStdString(title);
  QString text = QString::fromStdString(body);
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    if (fallback_ && QSystemTrayIcon::supportsMessages()) {
      fallback_->showMessage(summary, text);
      return std::nullopt;
    }
    return "notification: no desktop notification service";
  }
  // Nobody to show it: say so rather than report a notification that never appears.
  if (auto* daemon = bus.interface()) {
    // A service that is not running still counts when the bus can start it: the Notify call then
    // activates it.
    if (!daemon->isServiceRegistered(kService).value() &&
        !daemon->activatableServiceNames().value().contains(kService)) {
      return "notification: no desktop notification service";
    }
  }
  // Bodies carry peers' text: shown as text even by services that read markup.
  if (body_markup_) text = escape_markup(text);
  QVariantMap hints;
  hints["desktop-entry"] = QString::fromStdString(desktop_entry_);
  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
  // The order and types must match the Notify signature, which is why the zero is unsigned. Zero
  // replaces no earlier notification, the empty string and list mean no icon and no actions, and
  // -1 leaves the timeout to the service.
  message << QString::fromStdString(app_name_) << 0u << QString() << summary << text
          << QStringList() << hints << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
  // show has already returned by the time a refusal arrives, so it can only be logged.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* w) {
    if (w->isError()) qWarning("notification: the service refused a notification");
    w->deleteLater();
  });
  return std::nullopt;
}

std::optional<std::string> DesktopOpener::open(std::string_view url) {
  // `url` is a WHATWG serialisation, which keeps characters such as "|" and "^" that QUrl's
  // strict mode refuses; the tolerant reading only percent-encodes them.
  const QUrl link = QUrl::fromEncoded(QByteArray(url.data(), static_cast<qsizetype>(url.size())),
                                      QUrl::TolerantMode);
  // An empty `url` ends here too, since an empty QUrl is not valid.
  if (!link.isValid()) return "opener: the link is not valid";
  if (!QDesktopServices::openUrl(link)) return "opener: no handler for the link";
  return std::nullopt;
}

}  // namespace quvo
