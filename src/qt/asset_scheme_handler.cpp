/*
 * Answers requests of the private asset scheme: the URL's host has to equal the context's
 * asset_host, then serve_asset looks up the path and its status decides between a reply and a
 * failed job.
 */
#include "qt/asset_scheme_handler.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>

#include "core/app_context.h"
#include "core/asset_origin.h"

namespace quvo {

AssetSchemeHandler::AssetSchemeHandler(const AppContext& context, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), context_(context) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QString::fromStdString(context_.asset_host)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  AssetResponse response = serve_asset(context_, url.path().toStdString());
  if (response.status == 404) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (response.status != 200) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // The job is the buffer's parent, so the body stays readable while the job lives and is freed
  // with it.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray::fromStdString(response.body));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(response.mime), buffer);
}

}  // namespace quvo
