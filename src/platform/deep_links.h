#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quvo {

// DeepLinks is the URL-scheme facility: it registers the program as the
// user's handler of a scheme and holds the scheme link the program was
// started with, and raises a new-link event when links arrive later.
class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // register_scheme answers an error text or nothing.
  virtual std::optional<std::string> register_scheme(std::string_view scheme) = 0;
  // current_links answers the links held since start (possibly none), or an error text.
  virtual std::variant<std::vector<std::string>, std::string> current_links() = 0;
  // on_new_link sets the listener of the new-link event; its payload is a
  // JSON array of URL texts.
  virtual void on_new_link(std::function<void(std::string payload)> listener) = 0;
};

}  // namespace quvo
