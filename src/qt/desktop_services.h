#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include "platform/app_host.h"

namespace quvo {

// DbusNotifier shows notifications through org.freedesktop.Notifications without waiting for
// the service; the tray's balloon is the fallback when there is no session bus.
class DbusNotifier : public QObject, public Notifier {
  Q_OBJECT

 public:
  DbusNotifier(std::string app_name, std::string desktop_entry, QObject* parent);
  void set_fallback(QSystemTrayIcon* tray) { fallback_ = tray; }
  std::optional<std::string> show(std::string title, std::string body) override;

 private:
  std::string app_name_;
  std::string desktop_entry_;
  bool body_markup_ = true;  // until the service says otherwise, treat the body as markup
  QPointer<QSystemTrayIcon> fallback_;
};

// DesktopOpener hands checked links to the system's default handler.
class DesktopOpener : public Opener {
 public:
  std::optional<std::string> open(std::string_view url) override;
};


}  // namespace quvo
