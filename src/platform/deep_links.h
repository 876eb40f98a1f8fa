#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quvo {

// DeepLinks is the URL-scheme facility: it registers the program as the
// user's handler of a scheme and holds the scheme link the program was
// started with. Its new-link event is wired by the application.
class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // register_scheme answers an error text or nothing.
  virtual std::optional<std::string> register_scheme(std::string_view scheme) = 0;
  // current_links answers the links held since start (possibly none), or an error text.
  virtual std::variant<std::vector<std::string>, std::string> current_links() = 0;
};

}  // namespace quvo
