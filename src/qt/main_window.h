/*
 * Declares a Qt widget that also serves as the program's Window, passing close events to one
 * replaceable handler.
 */
#pragma once

#include <QWidget>
#include <functional>

#include "platform/app_host.h"

class QWebEngineView;

namespace quvo {

class WebPage;

// MainWindow is a top-level window holding one web view; it reports close requests.
class MainWindow : public QWidget, public Window {
  Q_OBJECT

 public:
  explicit MainWindow(const WindowSpec& spec);

  void set_event_handler(std::function<void(WindowEvent&)> handler);
  void set_page(WebPage* page);
  QWebEngineView* view() const { return view_; }

  std::optional<std::string> unminimize() override;
  std::optional<std::string> show() override;
  std::optional<std::string> focus() override;
  std::optional<std::string> hide() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Created with this window as its parent, so Qt deletes it.
  QWebEngineView* view_;
  // Empty until set; a close then goes ahead unreported.
  std::function<void(WindowEvent&)> handler_;
};

}  // namespace quvo
