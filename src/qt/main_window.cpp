/*
 * Lays out a web view edge to edge in a top-level window and answers the window commands through
 * QWidget calls, with nullopt for no error.
 */
#include "qt/main_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWebEngineView>

#include "qt/web_page.h"

namespace quvo {

MainWindow::MainWindow(const WindowSpec& spec) : view_(new QWebEngineView(this)) {
  setWindowTitle(QString::fromStdString(spec.title));
  resize(spec.width, spec.height);
  setMinimumSize(spec.min_width, spec.min_height);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
}

void MainWindow::set_event_handler(std::function<void(WindowEvent&)> handler) {
  handler_ = std::move(handler);
}

void MainWindow::set_page(WebPage* page) { view_->setPage(page); }

std::optional<std::string> MainWindow::unminimize() {
  // Clears only the minimized bit, so a maximized or full-screen state survives.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  return std::nullopt;
}

std::optional<std::string> MainWindow::show() {
  QWidget::show();
  return std::nullopt;
}

std::optional<std::string> MainWindow::focus() {
  raise();
  activateWindow();
  return std::nullopt;
}

std::optional<std::string> MainWindow::hide() {
  QWidget::hide();
  return std::nullopt;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  WindowEvent e;
  e.kind = WindowEvent::Kind::close_requested;
  // The veto holds the raw event, so it may be called only while handler_ runs; without a veto the
  // event stays accepted and Qt hides the window.
  e.veto = [event] { event->ignore(); };
  if (handler_) handler_(e);
}

}  // namespace quvo
