#pragma once

#include <QWebEnginePage>
#include <functional>

#include "platform/app_host.h"

namespace quvo {

// WebPage applies the navigation filter, refuses new windows and keeps page output out of logs.
class WebPage : public QWebEnginePage {
  Q_OBJECT

 public:
  WebPage(QWebEngineProfile* profile, std::function<bool(const NavigationTarget&)> filter,
          QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  std::function<bool(const NavigationTarget&)> filter_;
};

}  // namespace quvo
