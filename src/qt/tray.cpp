/*
 * Builds the menu and tray icon from Qt objects and turns Qt's signals into the callbacks of a
 * TraySpec. A menu collects the actions of its items in order, and the tray connects each action
 * to the menu callback under the item's id. A timer polls whether the desktop has a tray and
 * reports changes.
 */
#include "qt/tray.h"

namespace quvo {

namespace {

// Menus read "&" as the mark of an accelerator; the items have none, so it stays a character.
QString menu_text(std::string_view text) {
  // "Save & quit" becomes "Save && quit", which Qt shows with a single ampersand.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).replace("&", "&&");
}

}  // namespace

QtMenuItem::QtMenuItem(std::string id, const std::string& text)
    : id_(std::move(id)), action_(menu_text(text)) {}

std::optional<std::string> QtMenuItem::set_text(std::string_view text) {
  action_.setText(menu_text(text));
  return std::nullopt;
}

QtMenu::QtMenu(const std::vector<MenuEntry>& entries) {
  for (const auto& entry : entries) {
    if (!entry.item) {
      menu_.addSeparator();
      continue;
    }
    // The cast is unchecked, so each entry's item must be a QtMenuItem. The menu keeps only a
    // pointer and does not own the item.
    auto* item = static_cast<QtMenuItem*>(entry.item);
    menu_.addAction(item->action());
    items_.push_back(item);
  }
}

QtTray::QtTray(TraySpec spec, const QIcon& icon) : spec_(std::move(spec)), icon_(icon) {
  icon_.setToolTip(QString::fromStdString(spec_.tooltip));
  // A null menu leaves the icon without a context menu.
  if (auto* menu = static_cast<QtMenu*>(spec_.menu)) {
    icon_.setContextMenu(menu->menu());
    for (QtMenuItem* item : menu->items()) {
      // id() returns a view into the item, so the handler captures a string of its own.
      const std::string id(item->id());
      QObject::connect(item->action(), &QAction::triggered, this, [this, id] {
        if (spec_.on_menu_event) spec_.on_menu_event(id);
      });
    }
  }
  connect(&icon_, &QSystemTrayIcon::activated, this, &QtTray::handleActivated);
  icon_.show();
  host_ = QSystemTrayIcon::isSystemTrayAvailable();
  // A panel can come and go while the program runs (a restarted shell, a removed applet).
  host_check_.setInterval(2000);
  connect(&host_check_, &QTimer::timeout, this, &QtTray::checkHost);
  host_check_.start();
}

void QtTray::checkHost() {
  const bool now = QSystemTrayIcon::isSystemTrayAvailable();
  if (now == host_) return;
  host_ = now;
  if (now) icon_.show();  // registers the icon with the new host
  // Only changes are reported; the state found at construction has to be read through has_host.
  if (spec_.on_host_changed) spec_.on_host_changed(now);
}

std::optional<std::string> QtTray::set_tooltip(std::string_view text) {
  icon_.setToolTip(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  return std::nullopt;
}

void QtTray::handleActivated(QSystemTrayIcon::ActivationReason reason) {
  if (!spec_.on_tray_event) return;
  TrayEvent event;
  switch (reason) {
    case QSystemTrayIcon::Trigger:  // the release of a left click
      event = {TrayEvent::Kind::click, TrayEvent::Button::left, TrayEvent::State::up};
      break;
    case QSystemTrayIcon::DoubleClick:
      event = {TrayEvent::Kind::double_click, TrayEvent::Button::left, TrayEvent::State::up};
      break;
    case QSystemTrayIcon::MiddleClick:
      event = {TrayEvent::Kind::click, TrayEvent::Button::middle, TrayEvent::State::up};
      break;
    case QSystemTrayIcon::Context:
      event = {TrayEvent::Kind::click, TrayEvent::Button::right, TrayEvent::State::up};
      break;
    // Other reasons, such as Unknown, raise no event.
    default:
      return;
  }
  spec_.on_tray_event(event);
}

}  // namespace quvo
