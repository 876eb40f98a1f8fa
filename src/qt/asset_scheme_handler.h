#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace quvo {

struct AppContext;

// AssetSchemeHandler answers requests of the private asset scheme from the embedded store.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  AssetSchemeHandler(const AppContext& context, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AppContext& context_;
};

}  // namespace quvo
