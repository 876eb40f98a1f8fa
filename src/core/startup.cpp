/*
 * Brings the application up in a fixed order on an AppBuilder: facilities, shared state, command
 * dispatcher and setup step, then the context, the build and the event loop. The context is built
 * on a separate thread with a larger stack, while the caller waits for it.
 */
#include "core/startup.h"

#include <pthread.h>

#include <memory>
#include <ostream>

#include "core/pending_links.h"
#include "core/shell_commands.h"

namespace quvo {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The pointer stays valid for the whole run because run_on_context_thread joins this thread before
// it returns. The thread name has 13 characters; Linux allows 15.
void* run_job(void* job) {
  pthread_setname_np(pthread_self(), "build-context");
  (*static_cast<const std::function<void()>*>(job))();
  return nullptr;
}

}  // namespace

bool run_on_context_thread(const std::function<void()>& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool created =
      pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
      pthread_create(&thread, &attr, run_job, const_cast<std::function<void()>*>(&job)) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return false;
  pthread_join(thread, nullptr);
  return true;
}

int start_app(AppBuilder& builder, const ContextBuilder& build_context, const StartHooks& hooks,
              std::ostream& err) {
  // 2. the facilities, single instance first
  builder.add_facility({FacilityKind::single_instance, nullptr, hooks.on_second_instance});
  builder.add_facility({FacilityKind::deep_link, nullptr, nullptr});
  builder.add_facility({FacilityKind::window_state,
                        {{"save", {"size", "position", "maximized", "decorations", "fullscreen"}},
                         {"file", ".window-state.json"}},
                        nullptr});
  builder.add_facility({FacilityKind::notification, nullptr, nullptr});
  builder.add_facility({FacilityKind::autostart, {{"args", {"--hidden"}}}, nullptr});
  builder.add_facility({FacilityKind::updater, nullptr, nullptr});
  builder.add_facility({FacilityKind::opener, nullptr, nullptr});
  // 3. managed state
  builder.state().manage(std::make_shared<PendingLinks>());
  // 4. the dispatcher and the setup step
  auto table = std::make_shared<CommandTable>(shell_commands());
  // Runs after shell_commands has filled the table, so a hook can replace an entry that answers
  // "not available" with a working one.
  if (hooks.add_commands) hooks.add_commands(*table);
  builder.set_invoke_handler([table](AppHandle& app, const Invocation& call, const Reply& reply) {
    return dispatch_command(*table, app, call, reply);
  });
  builder.set_setup([setup = hooks.setup](AppHandle& app) { return setup_app(app, setup); });
  // 5. the context, on a thread of its own
  std::optional<std::variant<AppContext, std::string>> built;
  // The job fills built from the other thread. The default context_thread joins that thread before
  // it answers, so built is complete when it is read below.
  const bool ran = hooks.context_thread([&] { built = build_context(); });
  if (!ran) {
    err << "unable to create thread with 8MiB stack\n";
    return 101;
  }
  // built is empty if the hook answered true without running the job. An error text from
  // build_context is not written out; the fixed line takes its place.
  if (!built || std::holds_alternative<std::string>(*built)) {
    err << kContextFailureLine << "\n";
    return 101;
  }
  // 6, 7. build the application, which runs the setup step
  if (auto failure = builder.build(std::move(std::get<AppContext>(*built)))) {
    err << "Quvo 桌面端启动失败: " << *failure << "\n";
    return 101;
  }
  // 8. the event loop
  return builder.run();
}

}  // namespace quvo
