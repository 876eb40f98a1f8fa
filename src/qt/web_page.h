/*
 * Declares a web engine page that leaves its navigation and permission decisions to callbacks,
 * through virtual methods and a signal that Qt invokes while the page runs.
 */
#pragma once

#include <QWebEnginePage>
#include <functional>

#include "core/main_window.h"
#include "platform/app_host.h"

namespace quvo {

// WebPage applies the navigation filter, refuses new windows and keeps page output out of logs.
class WebPage : public QWebEnginePage {
  Q_OBJECT

 public:
  using PermissionCheck = std::function<bool(const NavigationTarget&, PagePermission)>;

  // `filter` returns true to let a navigation proceed. Both callbacks are kept for the page's
  // life, so whatever they capture must last as long.
  WebPage(QWebEngineProfile* profile, std::function<bool(const NavigationTarget&)> filter,
          PermissionCheck permissions, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;

 private:
  void handlePermission(const QUrl& origin, Feature feature);

  std::function<bool(const NavigationTarget&)> filter_;
  PermissionCheck permissions_;
};

}  // namespace quvo
