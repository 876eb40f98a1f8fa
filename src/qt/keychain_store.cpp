#include "qt/keychain_store.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <utility>

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

namespace quvo {
namespace {

struct JobOutcome {
  QKeychain::Error error = QKeychain::NoError;
  QString error_text;
  QString text;
};

// Set once the event loop is ending: a worker still waiting on the store then gives up, so a
// store stuck on an unanswered unlock prompt cannot hold up quitting.
std::atomic<bool> g_ending{false};

void watch_for_quit(QCoreApplication* app) {
  static std::once_flag once;
  std::call_once(once, [app] {
    QObject::connect(app, &QCoreApplication::aboutToQuit, [] { g_ending = true; });
  });
}

// run_job starts the job made by `make` on the main thread and waits for it.
JobOutcome run_job(const std::function<QKeychain::Job*()>& make) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return {QKeychain::OtherError, "no application object", {}};
  watch_for_quit(app);

  auto start = [make](std::function<void(JobOutcome)> done) {
    QKeychain::Job* job = make();
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job* j) {
      JobOutcome out{j->error(), j->errorString(), {}};
      if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j)) out.text = read->textData();
      done(std::move(out));
    });
    job->start();
  };

  if (QThread::currentThread() == app->thread()) {
    JobOutcome result;
    QEventLoop loop;
    start([&](JobOutcome out) {
      result = std::move(out);
      loop.quit();
    });
    loop.exec();
    return result;
  }
  auto promise = std::make_shared<std::promise<JobOutcome>>();
  auto future = promise->get_future();
  QMetaObject::invokeMethod(
      app,
      [start, promise] {
        start([promise](JobOutcome out) { promise->set_value(std::move(out)); });
      },
      Qt::QueuedConnection);
  // Bounded (a store waiting on an unlock prompt can take that long), and cut short when the
  // program is ending, so that a worker never holds up its exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (g_ending) return {QKeychain::OtherError, "the program is ending", {}};
    if (std::chrono::steady_clock::now() > deadline) {
      return {QKeychain::OtherError, "the credential store did not answer", {}};
    }
  }
  try {
    return future.get();
  } catch (const std::future_error&) {  // the job was dropped: the program is ending
    return {QKeychain::OtherError, "the program is ending", {}};
  }
}

CredentialStore::Error error_of(const JobOutcome& out) {
  return CredentialStore::Error{out.error_text.isEmpty() ? std::string("credential store failure")
                                                         : out.error_text.toStdString()};
}

}  // namespace

KeychainStore::KeychainStore(QString service, QString user)
    : service_(std::move(service)), user_(std::move(user)) {}

std::variant<std::string, CredentialStore::NoEntry, CredentialStore::Error> KeychainStore::read() {
  const auto out = run_job([this] {
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(user_);
    return job;
  });
  if (out.error == QKeychain::EntryNotFound) return NoEntry{};
  if (out.error != QKeychain::NoError) return error_of(out);
  return out.text.toStdString();
}

std::optional<CredentialStore::Error> KeychainStore::write(std::string_view secret) {
  const QString text = QString::fromUtf8(secret.data(), static_cast<qsizetype>(secret.size()));
  const auto out = run_job([this, text] {
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setKey(user_);
    job->setTextData(text);
    return job;
  });
  if (out.error != QKeychain::NoError) return error_of(out);
  return std::nullopt;
}

std::variant<std::monostate, CredentialStore::NoEntry, CredentialStore::Error>
KeychainStore::remove() {
  const auto out = run_job([this] {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    job->setKey(user_);
    return job;
  });
  if (out.error == QKeychain::EntryNotFound) return NoEntry{};
  if (out.error != QKeychain::NoError) return error_of(out);
  return std::monostate{};
}

}  // namespace quvo
