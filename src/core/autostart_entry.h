#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/app_host.h"

namespace quvo {

using EnvLookup = std::function<const char*(const char*)>;

// autostart_entry_text answers the desktop entry that starts `exe` hidden at log-in, or nothing
// for a path no entry can hold.
std::optional<std::string> autostart_entry_text(std::string_view app_name, std::string_view exe);

// autostart_entry_enabled answers whether an entry's text leaves it on: an entry with
// Hidden=true in its main group is one the user turned off.
bool autostart_entry_enabled(std::string_view text);

// autostart_entry_path answers $XDG_CONFIG_HOME/autostart/<app_id>.desktop, with ~/.config
// when the variable is unset or not absolute; nothing without a home.
std::optional<std::string> autostart_entry_path(std::string_view app_id, const EnvLookup& env);

// XdgAutostart keeps the log-in entry of the freedesktop autostart folder. Its calls touch only
// the file, so any thread may make them.
class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::string app_name, std::string app_id, std::string exe, EnvLookup env);
  std::variant<bool, std::string> is_enabled() override;
  std::optional<std::string> set_enabled(bool enabled) override;

 private:
  std::string app_name_, app_id_, exe_;
  EnvLookup env_;
};

// write_file_atomically puts `data` at `path` through a temporary file beside it, synced and
// renamed over it, so a reader sees the old text or the whole new one. Answers an error text.
std::optional<std::string> write_file_atomically(const std::string& path, std::string_view data,
                                                 unsigned mode);

}  // namespace quvo
