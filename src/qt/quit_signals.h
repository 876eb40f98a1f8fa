#pragma once

#include <functional>
#include <memory>

#include <QObject>

class QSocketNotifier;

namespace quvo {

// QuitSignals turns SIGTERM, SIGINT and SIGHUP (a desktop log-out, Ctrl+C in a terminal) into
// `on_quit` on the main thread, so the program ends through its normal quit path and the web
// engine writes its storage before the process goes. One instance per process.
class QuitSignals : public QObject {
 public:
  explicit QuitSignals(std::function<void()> on_quit);
  ~QuitSignals() override;

  // Whether the handlers are in place; false when the pipe or a handler could not be made.
  bool active() const { return active_; }

 private:
  std::function<void()> on_quit_;
  std::unique_ptr<QSocketNotifier> notifier_;
  bool active_ = false;
};

}  // namespace quvo
