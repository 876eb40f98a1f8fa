/*
 * Keeps one window's geometry and state in a file that holds entries by label. An event filter
 * watches the window, and a single-shot timer merges a burst of changes into one write; hiding and
 * quitting save without waiting for it. restore reads the same file and applies size, position,
 * decorations and state in turn.
 */
#include "qt/window_state_keeper.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSaveFile>
#include <QScreen>
#include <QWidget>
#include <vector>

#include "core/window_state.h"

namespace quvo {

// The window is also the QObject parent, so the keeper is destroyed along with it.
WindowStateKeeper::WindowStateKeeper(QString file, std::string label, QWidget* window)
    : QObject(window), file_(std::move(file)), label_(std::move(label)), window_(window) {
  debounce_.setSingleShot(true);
  // Each start() begins the count anew: a three-second drag is written once, 500 ms after its last
  // move.
  debounce_.setInterval(500);
  connect(&debounce_, &QTimer::timeout, this, &WindowStateKeeper::save);
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
          &WindowStateKeeper::save);
  window_->installEventFilter(this);
}

void WindowStateKeeper::restore() {
  QFile file(file_);
  // Without a readable file, as on a first start, the window keeps its defaults.
  if (!file.open(QIODevice::ReadOnly)) return;
  const auto states = parse_window_states(file.readAll().toStdString());
  const QSize min = window_->minimumSize();
  auto state = restorable_state(states, label_, min.width(), min.height());
  if (!state) return;
  // The size is set before the maximized or fullscreen flag, so that it is the normal size the
  // window returns to.
  window_->resize(state->width, state->height);
  std::vector<ScreenArea> screens;
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect r = screen->availableGeometry();
    screens.push_back({r.x(), r.y(), r.width(), r.height()});
  }
  // A position off every screen is left to the window manager, so the window stays in sight.
  if (is_reachable_position(*state, screens)) window_->move(*state->x, *state->y);
  // Changing window flags hides a window that is already visible, one reason to restore before the
  // first show.
  window_->setWindowFlag(Qt::FramelessWindowHint, !state->decorations);
  Qt::WindowStates flags = Qt::WindowNoState;
  if (state->maximized) flags |= Qt::WindowMaximized;
  if (state->fullscreen) flags |= Qt::WindowFullScreen;
  window_->setWindowState(flags);
}

void WindowStateKeeper::save() {
  debounce_.stop();
  // The file is read again before each write, so that the entries of other labels are kept; only
  // this label's entry is replaced.
  WindowStates states;
  QFile existing(file_);
  if (existing.open(QIODevice::ReadOnly))
    states = parse_window_states(existing.readAll().toStdString());
  const Qt::WindowStates flags = window_->windowState();
  // A maximized or fullscreen window keeps the size it returns to.
  const bool normal = !(flags & (Qt::WindowMaximized | Qt::WindowFullScreen));
  const QRect geometry = normal ? window_->geometry() : window_->normalGeometry();
  WindowState s;
  s.width = geometry.width();
  s.height = geometry.height();
  // pos() includes the window frame, as move() in restore expects, while geometry() leaves it out.
  // With a 30-pixel title bar and the frame at y = 100, geometry() gives 130, and saving that
  // would push the window down 30 pixels at each start.
  s.x = normal ? window_->pos().x() : geometry.x();
  s.y = normal ? window_->pos().y() : geometry.y();
  s.maximized = flags.testFlag(Qt::WindowMaximized);
  s.fullscreen = flags.testFlag(Qt::WindowFullScreen);
  s.decorations = !window_->windowFlags().testFlag(Qt::FramelessWindowHint);
  states[label_] = s;
  QDir().mkpath(QFileInfo(file_).absolutePath());
  // QSaveFile replaces the target only on commit, so a failed write leaves the old file in place.
  QSaveFile out(file_);
  if (!out.open(QIODevice::WriteOnly)) return;
  out.write(QByteArray::fromStdString(window_states_text(states)));
  if (!out.commit()) qWarning("window state: the file could not be written");
}

bool WindowStateKeeper::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    switch (event->type()) {
      case QEvent::Resize:
      case QEvent::Move:
      case QEvent::WindowStateChange:
        // Events that come before the window is shown, such as those restore causes, do not start
        // a save.
        if (window_->isVisible()) debounce_.start();
        break;
      case QEvent::Hide:
        // After the events already queued, so that a resize just before the close counts.
        QTimer::singleShot(0, this, &WindowStateKeeper::save);
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quvo
