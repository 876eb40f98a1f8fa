/*
 * Prepares the process for the web engine, then builds the application objects and hands control
 * to start_app, whose result becomes the exit status.
 */
#include <unistd.h>

#include <iostream>

#include <QApplication>
#include <QWebEngineUrlScheme>

#include "context/build_context.h"
#include "qt/qt_app.h"

namespace quvo {

int run_app(int argc, char** argv) {
  // Chromium's sandbox cannot run as root; only then is it turned off.
  if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
  // Both the scheme and the shared OpenGL contexts must be set up before the QApplication exists.
  QWebEngineUrlScheme scheme(kAssetScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  std::vector<std::string> args(argv, argv + argc);

  // Declared after app, so it is destroyed first, while the QApplication still exists.
  QtApp framework(app, std::move(args));
  StartHooks hooks;
  ContextBuilder builder = [] {
    if (forced_failure("context")) return std::variant<AppContext, std::string>("forced");
    return build_context();
  };
  return start_app(framework, builder, hooks, std::cerr);
}

}  // namespace quvo
