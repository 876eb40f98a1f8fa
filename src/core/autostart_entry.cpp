/*
 * Turns launch at log-in on and off by writing or removing one desktop entry file. XdgAutostart
 * works out the path from the environment on each call and keeps no on/off state, so the file
 * itself is the answer. Turning it on builds the text, creates the folders and then replaces the
 * file in one step; reading it back parses the text for a Hidden key. Failures come back as texts,
 * with an empty optional meaning success.
 */
#include "core/autostart_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/desktop_entry.h"

namespace quvo {
namespace {

// Also strips carriage returns, so a file with CRLF line ends parses the same. The result is a
// view into the argument's storage.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string errno_text(int err) { return std::strerror(err); }

// make_dirs creates `dir` and its missing parents, private to the user.
std::optional<std::string> make_dirs(const std::string& dir) {
  // Starts at 1 to step over a leading slash and stops at each later slash and at the end.
  // "/cfg/autostart" gives "/cfg" at 4 and the full path at 14, so parents come before children.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    // An existing folder is the normal case and keeps its mode; 0700 applies to the ones created
    // here.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot create " + part + ": " + errno_text(errno);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> autostart_entry_text(std::string_view app_name, std::string_view exe) {
  const auto exec = desktop_exec_arg(exe);
  if (!exec) return std::nullopt;
  for (char c : app_name) {
    // A line break in the name would end the Name line and let the rest be read as a key of its
    // own. The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
    // look like control characters.
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + std::string(app_name) + "\n";
  text += "Exec=" + *exec + " --hidden\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

bool autostart_entry_enabled(std::string_view text) {
  // Stays false until the main header is seen, and turns false again at any other header, so a
  // Hidden key of an action group does not count.
  bool main_group = false;
  std::istringstream in{std::string(text)};
  std::string raw;
  while (std::getline(in, raw)) {
    const auto line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!main_group) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The first match decides. Any other value, such as "false", leaves the entry on, and so does
    // a text without the key.
    if (trim(line.substr(0, eq)) == "Hidden" && trim(line.substr(eq + 1)) == "true") return false;
  }
  return true;
}

std::optional<std::string> autostart_entry_path(std::string_view app_id, const EnvLookup& env) {
  std::string base;
  const char* config = env("XDG_CONFIG_HOME");
  // Checking the first character rules out an empty value as well as a relative one; both then
  // fall back to HOME.
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = env("HOME");
    if (!home || home[0] != '/') return std::nullopt;
    base = std::string(home) + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/autostart/" + std::string(app_id) + ".desktop";
}

std::optional<std::string> write_file_atomically(const std::string& path, std::string_view data,
                                                 unsigned mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // The temporary file sits in the target's own folder because rename replaces a file atomically
  // only within one file system. mkstemp overwrites the X characters in place, so tmp afterwards
  // holds the real name.
  std::string tmp = dir + "/.quvo-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return "cannot write in " + dir + ": " + errno_text(errno);
  auto fail = [&](const std::string& what) {
    // Saved first, since close and unlink may change errno before the text is made.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return what + ": " + errno_text(err);
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write " + tmp);
    }
    // write may take fewer bytes than offered, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // mkstemp creates the file readable by its owner alone. fchmod sets the exact mode, which the
  // umask does not reduce.
  if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of " + tmp);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd) != 0) return fail("cannot sync " + tmp);
  if (::close(fd) != 0) {
    // Does not use fail, which would close the descriptor a second time.
    const int err = errno;
    ::unlink(tmp.c_str());
    return "cannot write " + tmp + ": " + errno_text(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return "cannot replace " + path + ": " + errno_text(err);
  }
  // Syncs the folder so that the rename itself lasts through a crash. The new file is already in
  // place by now, so a failure here is not reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

XdgAutostart::XdgAutostart(std::string app_name, std::string app_id, std::string exe, EnvLookup env)
    : app_name_(std::move(app_name)),
      app_id_(std::move(app_id)),
      exe_(std::move(exe)),
      env_(std::move(env)) {}

std::variant<bool, std::string> XdgAutostart::is_enabled() {
  const auto path = autostart_entry_path(app_id_, env_);
  // The string type is spelled out because a bare literal is a pointer, and a pointer can also
  // convert to the variant's bool.
  if (!path) return std::string("launch at log-in: no home folder");
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return autostart_entry_enabled(text.str());
}

std::optional<std::string> XdgAutostart::set_enabled(bool enabled) {
  const auto path = autostart_entry_path(app_id_, env_);
  if (!path) return "launch at log-in: no home folder";
  if (!enabled) {
    // An entry that is already gone is the wanted outcome, so turning it off twice succeeds.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return "launch at log-in: cannot remove " + *path + ": " + errno_text(errno);
    }
    return std::nullopt;
  }
  // Built before anything is created, so a program path that is refused leaves no folders behind.
  const auto text = autostart_entry_text(app_name_, exe_);
  if (!text) return "launch at log-in: the program's path cannot be written in an entry";
  if (auto err = make_dirs(path->substr(0, path->rfind('/')))) return "launch at log-in: " + *err;
  // Replaces the whole file, which also discards a Hidden=true that the user had set.
  if (auto err = write_file_atomically(*path, *text, 0644)) return "launch at log-in: " + *err;
  return std::nullopt;
}

}  // namespace quvo
