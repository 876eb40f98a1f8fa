#include "qt/web_page.h"

namespace quvo {

WebPage::WebPage(QWebEngineProfile* profile, std::function<bool(const NavigationTarget&)> filter,
                 QObject* parent)
    : QWebEnginePage(profile, parent), filter_(std::move(filter)) {}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  NavigationTarget target;
  target.scheme = url.scheme().toLower().toStdString();
  target.host = url.host().toLower().toStdString();
  if (url.port() != -1) target.port = url.port();
  return filter_ && filter_(target);
}

QWebEnginePage* WebPage::createWindow(WebWindowType) { return nullptr; }

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                       const QString&) {}

}  // namespace quvo
