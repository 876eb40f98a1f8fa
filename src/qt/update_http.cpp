/*
 * Makes one GET request and returns either a status with its body or an error text, blocking the
 * caller in a local event loop while Qt delivers the reply's signals. The handlers apply the
 * redirect and size limits as data arrives: on a breach they put the reason in `refused` and abort
 * the reply, which finishes it and ends the loop.
 */
#include "qt/update_http.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace quvo {

namespace {
constexpr int kTransferTimeoutMs = 60'000;
constexpr int kMaxRedirects = 5;
}  // namespace

std::variant<HttpAnswer, std::string> QtUpdateHttp::get(const std::string& url,
                                                        const std::string& accept,
                                                        std::size_t max_bytes) {
  if (!update_url_allowed(url)) return "refused to fetch " + url + ": not https";
  QNetworkAccessManager network;
  QNetworkRequest request(QUrl(QString::fromStdString(url)));
  request.setRawHeader("Accept", QByteArray::fromStdString(accept));
  // Under this policy a redirect goes on only after redirectAllowed is emitted, so the handler
  // below judges each hop.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setMaximumRedirectsAllowed(kMaxRedirects);
  request.setTransferTimeout(kTransferTimeoutMs);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);

  QNetworkReply* reply = network.get(request);
  std::string refused;
  QByteArray body;
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::redirected, reply, [&](const QUrl& to) {
    const std::string target = to.toString().toStdString();
    if (update_url_allowed(target)) {
      emit reply->redirectAllowed();
    } else {
      refused = "refused a redirect to " + target + ": not https";
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // Refuses by the declared length before the body is read. The header may be absent, so
    // readyRead counts the real bytes too.
    if (length.isValid() && length.toULongLong() > max_bytes) {
      refused = "the answer is larger than " + std::to_string(max_bytes) + " bytes";
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
    body += reply->readAll();
    // With a limit of 100, a body of 100 bytes passes and one of 101 is refused.
    if (static_cast<std::size_t>(body.size()) > max_bytes) {
      refused = "the answer is larger than " + std::to_string(max_bytes) + " bytes";
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // A reply that has already finished will not emit the signal again, and the loop would never
  // end.
  if (!reply->isFinished()) loop.exec();
  body += reply->readAll();

  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const auto error = reply->error();
  const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
  const std::string error_text = reply->errorString().toStdString();
  delete reply;
  // Tested first, because abort also leaves a general "canceled" error on the reply that would
  // hide the real reason.
  if (!refused.empty()) return refused;
  // A missing status attribute converts to 0: no HTTP answer came, as when the connection fails.
  if (status == 0) return error_text;
  if (status >= 200 && status <= 299) {
    if (error != QNetworkReply::NoError) return "the answer was cut off: " + error_text;
    if (length.isValid() && length.toULongLong() != static_cast<qulonglong>(body.size())) {
      return "the answer was cut off after " + std::to_string(body.size()) + " bytes";
    }
  }
  // Statuses such as 404 also arrive here as answers, so the caller must look at the status.
  return HttpAnswer{status, body.toStdString()};
}

}  // namespace quvo
