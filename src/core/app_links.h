#pragma once

#include <string>
#include <vector>

#include "core/link_intake.h"
#include "core/main_window.h"
#include "platform/app_host.h"

namespace quvo {

struct AppContext;

// AppLinkHost is link intake over the running application: the managed
// PendingLinks, window "main" and the page's "quvo:links" event.
class AppLinkHost : public LinkIntakeHost {
 public:
  explicit AppLinkHost(AppHandle& app) : app_(app) {}
  PendingLinks* pending_links() override;
  void show_main_window() override;
  std::optional<std::string> emit_links_event() override;

 private:
  AppHandle& app_;
};

// link_schemes answers the schemes of the context's deep-link settings.
std::vector<std::string> link_schemes(const AppContext& context);

// link_setup_hooks answers setup steps f (scheme registration and the
// new-link listener) and g (links present at start).
SetupHooks link_setup_hooks();

// on_app_second_instance is the single-instance callback.
void on_app_second_instance(AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace quvo
