#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/link_filter.h"
#include "platform/deep_links.h"

namespace quvo {

class PendingLinks;

// LinkIntakeHost is what link intake uses of the running application.
class LinkIntakeHost {
 public:
  virtual ~LinkIntakeHost() = default;
  // pending_links answers the managed queue, or null when it is not registered.
  virtual PendingLinks* pending_links() = 0;
  virtual void show_main_window() = 0;
  // emit_links_event emits "quvo:links" with a null payload to window "main".
  virtual std::optional<std::string> emit_links_event() = 0;
};

// push_links queues a batch of accepted links, then shows the window and
// emits "quvo:links", also when every link was queued already. An empty
// batch does nothing.
void push_links(LinkIntakeHost& host, const std::vector<std::string>& batch);

// on_deep_link_url takes the facility's new-link payload, a JSON array of
// URL texts; a payload that is not such an array is dropped whole.
void on_deep_link_url(LinkIntakeHost& host, std::string_view payload,
                      std::span<const std::string_view> hosts = kAllowedLinkHosts);

// on_second_instance takes a second launch's arguments (program path first):
// the accepted ones are pushed as one batch, and the window is always shown.
// The working directory is not used.
void on_second_instance(LinkIntakeHost& host, std::span<const std::string> args,
                        std::string_view cwd,
                        std::span<const std::string_view> hosts = kAllowedLinkHosts);

// register_link_schemes registers each scheme in order and stops at the
// first failure, which is ignored.
void register_link_schemes(DeepLinks& deep_links, std::span<const std::string> schemes);

// queue_start_links pushes the facility's current links as one batch, then
// the accepted command-line arguments (program path first) as another.
void queue_start_links(LinkIntakeHost& host, DeepLinks& deep_links,
                       std::span<const std::string> args,
                       std::span<const std::string_view> hosts = kAllowedLinkHosts);

// deep_link_in_args is the facility's rule for a launch's arguments: exactly
// one argument after the program path, a URL of one of `schemes`; answers
// its serialisation.
std::optional<std::string> deep_link_in_args(std::span<const std::string> args,
                                             std::span<const std::string> schemes);

}  // namespace quvo
