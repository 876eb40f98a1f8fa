/*
 * Reads and removes key files on the local file system and works out where the older key file
 * lies. legacy_key_file_path builds on user_data_dir, and the environment comes in as a function,
 * so a caller can supply its own values.
 */
#include "core/key_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quvo {

std::variant<std::string, KeyFiles::NotFound, KeyFiles::Error> LocalKeyFiles::read(
    const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // Taken at once, before another call can change errno.
    const int err = errno;
    if (err == ENOENT) return NotFound{};
    return Error{std::strerror(err != 0 ? err : EIO)};
  }
  std::error_code ec;
  // On Linux a directory can be opened for reading and fails only later, so it is told apart here.
  if (std::filesystem::is_directory(path, ec)) return Error{std::strerror(EISDIR)};
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return Error{std::strerror(errno != 0 ? errno : EIO)};
  return text;
}

std::optional<KeyFiles::Error> LocalKeyFiles::remove_if_exists(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // A file that is already gone counts as success.
  if (ec && ec != std::errc::no_such_file_or_directory) return Error{ec.message()};
  return std::nullopt;
}

PathResult user_data_dir(const std::function<const char*(const char*)>& env) {
  // An unset, empty or relative value falls through to HOME.
  if (const char* xdg = env("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = env("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return PathError{"no data folder: neither XDG_DATA_HOME nor HOME is an absolute path"};
}

PathResult legacy_key_file_path(std::string_view app_identifier,
                                const std::function<const char*(const char*)>& env) {
  auto dir = user_data_dir(env);
  if (auto* path = std::get_if<std::filesystem::path>(&dir)) {
    return *path / std::string(app_identifier) / "local-db-key";
  }
  // Holds the PathError here, passed on unchanged.
  return dir;
}

}  // namespace quvo
