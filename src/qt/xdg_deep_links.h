#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QString>

#include "platform/deep_links.h"

namespace quvo {

// XdgDeepLinks is the URL-scheme facility on freedesktop systems. It
// registers the program as the user's handler of a scheme (a desktop entry
// under the data folder's "applications" and the default in the config
// folder's mimeapps.list), holds the scheme link of the start, and raises
// its new-link event when a later launch brings exactly one scheme link.
class XdgDeepLinks : public DeepLinks {
 public:
  struct Paths {
    QString data_dir;    // $XDG_DATA_HOME
    QString config_dir;  // $XDG_CONFIG_HOME
    QString exe;
  };

  XdgDeepLinks(QString app_identifier, QString app_name, Paths paths,
               std::vector<std::string> schemes, const std::vector<std::string>& start_args);

  std::optional<std::string> register_scheme(std::string_view scheme) override;
  std::variant<std::vector<std::string>, std::string> current_links() override;

  void on_new_link(std::function<void(std::string payload)> listener) override;

  // take_launch lets the facility see a later launch's arguments first.
  void take_launch(const std::vector<std::string>& args);

 private:
  QString app_identifier_;
  QString app_name_;
  Paths paths_;
  std::vector<std::string> schemes_;
  std::mutex mutex_;
  std::vector<std::string> current_;
  std::function<void(std::string)> listener_;
};

}  // namespace quvo
