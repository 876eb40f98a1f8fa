#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace quvo {

// KeyFiles is the file access of the data-key commands: whole-file reads
// and removal, each failure answered as the file system's error text.
class KeyFiles {
 public:
  struct NotFound {};
  struct Error {
    std::string text;
  };

  virtual ~KeyFiles() = default;
  virtual std::variant<std::string, NotFound, Error> read(const std::filesystem::path& path) = 0;
  // remove_if_exists treats a missing file as removed.
  virtual std::optional<Error> remove_if_exists(const std::filesystem::path& path) = 0;
};

// LocalKeyFiles is KeyFiles on the local file system.
class LocalKeyFiles : public KeyFiles {
 public:
  std::variant<std::string, NotFound, Error> read(const std::filesystem::path& path) override;
  std::optional<Error> remove_if_exists(const std::filesystem::path& path) override;
};

// PathResult is a resolved path, or the resolver's error text.
struct PathError {
  std::string text;
};
using PathResult = std::variant<std::filesystem::path, PathError>;

// user_data_dir answers the user's data folder: $XDG_DATA_HOME when it is
// an absolute path, else $HOME/.local/share. `env` reads a variable (null
// when unset).
PathResult user_data_dir(const std::function<const char*(const char*)>& env);

// legacy_key_file_path answers "<data folder>/<app identifier>/local-db-key".
PathResult legacy_key_file_path(std::string_view app_identifier,
                                const std::function<const char*(const char*)>& env);

}  // namespace quvo
