#pragma once

#include <functional>
#include <memory>

#include <QLocalServer>
#include <QLockFile>
#include <QString>

#include "core/launch_message.h"

namespace quvo {

// SingleInstance keeps one running copy per user and data folder. The
// first copy holds a lock file beside the web engine's profile and listens
// on a local socket named from the application identifier; a later copy
// hands its arguments and working directory to it and ends.
class SingleInstance {
 public:
  enum class Role { primary, handed_over, failed };

  // `lock_dir` is the application's data folder; `socket_dir` a private
  // per-user folder (the runtime folder).
  SingleInstance(const QString& app_identifier, const QString& lock_dir, const QString& socket_dir);
  ~SingleInstance();

  // claim makes this copy the primary one, or hands `launch` to the running
  // copy (waiting up to `timeout_ms` for it to listen). `failed` means the
  // profile is locked but the running copy could not be reached.
  Role claim(const Launch& launch, int timeout_ms = 15000);

  // listen delivers each later launch to `on_launch` on the main thread.
  // Only for the primary copy.
  void listen(std::function<void(Launch)> on_launch);

  const QString& error() const { return error_; }

 private:
  QString lock_path_;
  QString socket_path_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
  QString error_;
};

}  // namespace quvo
