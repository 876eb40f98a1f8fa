/*
 * Carries a signal out of its handler into the Qt event loop: on_signal writes a byte to one end
 * of a socket pair, and the notifier on the other end drains it and runs the callback. The
 * descriptors are process-wide, since a signal handler gets no object to reach them through.
 */
#include "qt/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>

namespace quvo {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read by the notifier; the handler may only call async-signal-safe code.
int pipe_fds[2] = {-1, -1};

extern "C" void on_signal(int signo) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> on_quit) : on_quit_(std::move(on_quit)) {
  if (pipe_fds[0] != -1) return;
  // Non-blocking on both ends: a full buffer cannot stall the handler, and the drain loop ends
  // once the buffer is empty.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipe_fds) != 0) {
    pipe_fds[0] = pipe_fds[1] = -1;
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(pipe_fds[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char buf[16];
    while (::read(pipe_fds[0], buf, sizeof buf) > 0) {
    }
    // A second signal while quitting only repeats the request.
    if (on_quit_) on_quit_();
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  active_ = true;
  for (int signo : kSignals) {
    if (::sigaction(signo, &action, nullptr) != 0) active_ = false;
  }
}

QuitSignals::~QuitSignals() {
  if (pipe_fds[0] == -1) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Default actions return before the descriptors close, so no later signal writes to a closed
  // one.
  for (int signo : kSignals) ::sigaction(signo, &action, nullptr);
  notifier_.reset();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  pipe_fds[0] = pipe_fds[1] = -1;
}

}  // namespace quvo
