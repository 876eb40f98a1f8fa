/*
 * Declares the Qt forms of a menu item, a menu and a tray icon. An item holds its action by value,
 * while the menu only points at items and the tray at the menu named in its TraySpec, so whoever
 * creates them keeps them alive.
 */
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_host.h"

namespace quvo {

class QtMenuItem : public MenuItem {
 public:
  QtMenuItem(std::string id, const std::string& text);
  // The view points into id_ and ends with the item.
  std::string_view id() const override { return id_; }
  std::optional<std::string> set_text(std::string_view text) override;
  QAction* action() { return &action_; }

 private:
  std::string id_;
  QAction action_;
};

class QtMenu : public Menu {
 public:
  explicit QtMenu(const std::vector<MenuEntry>& entries);
  QMenu* menu() { return &menu_; }
  const std::vector<QtMenuItem*>& items() const { return items_; }

 private:
  QMenu menu_;
  // Not owned; separators leave no entry here.
  std::vector<QtMenuItem*> items_;
};

// QtTray is the tray icon with its menu; left-click releases arrive as clicks.
class QtTray : public QObject, public TrayIcon {
  Q_OBJECT

 public:
  QtTray(TraySpec spec, const QIcon& icon);
  std::optional<std::string> set_tooltip(std::string_view text) override;
  bool has_host() const override { return host_; }
  QSystemTrayIcon* icon() { return &icon_; }

 private:
  void handleActivated(QSystemTrayIcon::ActivationReason reason);
  void checkHost();

  TraySpec spec_;
  QSystemTrayIcon icon_;
  // The availability seen last, which checkHost compares with the present one.
  bool host_ = false;
  QTimer host_check_;
};

}  // namespace quvo
