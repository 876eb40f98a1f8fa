/*
 * Registers the program as the handler of a URL scheme and keeps the link it was last launched
 * with. The start arguments and those of later launches pass through the same check, but only a
 * later link also reaches the listener. A mutex guards the stored link.
 */
#include "qt/xdg_deep_links.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <nlohmann/json.hpp>

#include "core/desktop_entry.h"
#include "core/link_intake.h"

namespace quvo {
namespace {

// Returns nothing on success and an error text otherwise. A short write counts as a failure, and
// the old file then stays.
std::optional<std::string> write_file(const QString& path, const std::string& text) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    return "cannot create the folder of " + path.toStdString();
  }
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.commit()) {
    return file.errorString().toStdString();
  }
  return std::nullopt;
}

}  // namespace

XdgDeepLinks::XdgDeepLinks(QString app_identifier, QString app_name, Paths paths,
                           std::vector<std::string> schemes,
                           const std::vector<std::string>& start_args)
    : app_identifier_(std::move(app_identifier)),
      app_name_(std::move(app_name)),
      paths_(std::move(paths)),
      schemes_(std::move(schemes)) {
  if (auto link = deep_link_in_args(start_args, schemes_)) current_.push_back(*link);
}

std::optional<std::string> XdgDeepLinks::register_scheme(std::string_view scheme) {
  const QString desktop_id = app_identifier_ + QStringLiteral(".desktop");
  const auto entry =
      scheme_handler_entry(app_name_.toStdString(), paths_.exe.toStdString(), scheme);
  if (!entry) return "the program's path cannot stand in a desktop entry";
  // The desktop entry is written first, so a failure here leaves mimeapps.list without a default
  // that points at a missing entry.
  if (auto err = write_file(QDir(paths_.data_dir).filePath("applications/" + desktop_id), *entry)) {
    return err;
  }
  const QString mimeapps = QDir(paths_.config_dir).filePath(QStringLiteral("mimeapps.list"));
  std::string before;
  QFile existing(mimeapps);
  if (existing.exists()) {
    // Going on with empty text here would overwrite the user's other defaults.
    if (!existing.open(QIODevice::ReadOnly)) return existing.errorString().toStdString();
    before = existing.readAll().toStdString();
  }
  return write_file(mimeapps,
                    with_default_handler(before, "x-scheme-handler/" + std::string(scheme),
                                         desktop_id.toStdString()));
}

std::variant<std::vector<std::string>, std::string> XdgDeepLinks::current_links() {
  std::lock_guard lock(mutex_);
  return current_;
}

void XdgDeepLinks::on_new_link(std::function<void(std::string)> listener) {
  // The mutex does not cover the listener, so set it before launches can arrive from another
  // thread. Earlier links are not replayed.
  listener_ = std::move(listener);
}

void XdgDeepLinks::take_launch(const std::vector<std::string>& args) {
  auto link = deep_link_in_args(args, schemes_);
  if (!link) return;
  {
    std::lock_guard lock(mutex_);
    // Replaces the list, so it holds at most one link.
    current_ = {*link};
  }
  // Called after the lock is released, so the listener may call current_links without a deadlock.
  if (listener_) listener_(nlohmann::json::array({*link}).dump());
}

}  // namespace quvo
