/*
 * Connects link intake to the running application. AppLinkHost gives the intake functions the
 * queue, window and event they need, and the two setup hooks use it for links that arrive later
 * and for those present at start. The host holds only a reference to the application, so each
 * callback creates its own.
 */
#include "core/app_links.h"

#include "core/app_context.h"
#include "core/pending_links.h"

namespace quvo {

PendingLinks* AppLinkHost::pending_links() { return app_.state().get<PendingLinks>(); }

// The qualifier is needed because the member of the same name hides the free function.
void AppLinkHost::show_main_window() { quvo::show_main_window(app_); }

std::optional<std::string> AppLinkHost::emit_links_event() {
  return app_.emit_to("main", "quvo:links", nullptr);
}

// Reads deep-link, desktop, schemes from the plugin settings. A missing or mistyped level gives an
// empty list, and entries that are not text are skipped.
std::vector<std::string> link_schemes(const AppContext& context) {
  std::vector<std::string> schemes;
  const auto& settings = context.config.plugin_settings;
  if (!settings.is_object() || !settings.contains("deep-link")) return schemes;
  const auto& deep = settings["deep-link"];
  if (!deep.is_object() || !deep.contains("desktop") || !deep["desktop"].is_object()) {
    return schemes;
  }
  const auto& desktop = deep["desktop"];
  if (!desktop.contains("schemes") || !desktop["schemes"].is_array()) return schemes;
  for (const auto& scheme : desktop["schemes"]) {
    if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  }
  return schemes;
}

SetupHooks link_setup_hooks() {
  SetupHooks hooks;
  hooks.register_schemes = [](AppHandle& app) {
    DeepLinks* deep_links = app.deep_links();
    if (deep_links == nullptr) return;
    register_link_schemes(*deep_links, link_schemes(app.context()));
    // The listener keeps a reference to app, so app has to outlive it.
    deep_links->on_new_link([&app](std::string payload) {
      AppLinkHost host(app);
      on_deep_link_url(host, payload);
    });
  };
  hooks.queue_start_links = [](AppHandle& app) {
    AppLinkHost host(app);
    // Kept in a local because the spans below point into it. The first entry is the program name,
    // which is skipped.
    const auto args = app.args();
    if (DeepLinks* deep_links = app.deep_links()) {
      queue_start_links(host, *deep_links, args);
      return;
    }
    // Without the facility only the command line brings links.
    std::span<const std::string> rest = args.empty() ? std::span(args) : std::span(args).subspan(1);
    std::vector<std::string> batch;
    while (auto link = first_link_in_args(rest)) batch.push_back(std::move(*link));
    push_links(host, batch);
  };
  return hooks;
}

void on_app_second_instance(AppHandle& app, std::vector<std::string> args, std::string cwd) {
  AppLinkHost host(app);
  on_second_instance(host, args, cwd);
}

}  // namespace quvo
