/*
 * Passes a web page's navigation and permission requests to two callbacks given at construction,
 * each of which sees the URL reduced to scheme, host and port. A missing callback counts as a
 * refusal. Requests for new windows get no page, and console messages are dropped.
 */
#include "qt/web_page.h"

#include <QWebEngineSettings>

namespace quvo {

namespace {

NavigationTarget target_of(const QUrl& url) {
  NavigationTarget target;
  target.scheme = url.scheme().toLower().toStdString();
  target.host = url.host().toLower().toStdString();
  if (url.port() != -1) target.port = url.port();
  return target;
}

std::optional<PagePermission> permission_of(QWebEnginePage::Feature feature) {
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
      return PagePermission::audio_capture;
    case QWebEnginePage::MediaVideoCapture:
      return PagePermission::video_capture;
    case QWebEnginePage::MediaAudioVideoCapture:
      return PagePermission::audio_video_capture;
    case QWebEnginePage::Geolocation:
      return PagePermission::geolocation;
    case QWebEnginePage::Notifications:
      return PagePermission::notifications;
    // Screen capture with and without sound is one permission to the check.
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
      return PagePermission::screen_capture;
    case QWebEnginePage::MouseLock:
      return PagePermission::pointer_lock;
  }
  return std::nullopt;
}

}  // namespace

WebPage::WebPage(QWebEngineProfile* profile, std::function<bool(const NavigationTarget&)> filter,
                 PermissionCheck permissions, QObject* parent)
    : QWebEnginePage(profile, parent),
      filter_(std::move(filter)),
      permissions_(std::move(permissions)) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &WebPage::handlePermission);
  // The ring of an incoming call must sound while the window sits in the tray, before any click.
  settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  // The navigation type and the main-frame flag are ignored, so frames inside a page meet the same
  // filter as the page itself.
  return filter_ && filter_(target_of(url));
}

void WebPage::handlePermission(const QUrl& origin, Feature feature) {
  const auto permission = permission_of(feature);
  // The order matters: `permission` is dereferenced only once it is known to hold a value, so an
  // unmapped feature is denied without asking the check.
  const bool granted = permission && permissions_ && permissions_(target_of(origin), *permission);
  setFeaturePermission(origin, feature, granted ? PermissionGrantedByUser : PermissionDeniedByUser);
}

// Null tells Qt that no window was made, so the page's request for one comes to nothing.
QWebEnginePage* WebPage::createWindow(WebWindowType) { return nullptr; }

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                       const QString&) {}

}  // namespace quvo
