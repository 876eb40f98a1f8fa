#pragma once

#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app_context.h"
#include "core/command_channel.h"
#include "core/main_window.h"
#include "core/state_registry.h"

namespace quvo {

enum class FacilityKind {
  single_instance,
  deep_link,
  window_state,
  notification,
  autostart,
  updater,
  opener,
};

using SecondInstanceCallback =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// FacilityRegistration is one framework facility with the settings the shell passes.
struct FacilityRegistration {
  FacilityKind kind;
  nlohmann::json settings;
  SecondInstanceCallback on_second_instance;  // single instance only
};

using SetupStep = std::function<std::optional<std::string>(AppHandle&)>;

// AppBuilder is the framework's application builder.
class AppBuilder {
 public:
  virtual ~AppBuilder() = default;
  virtual void add_facility(FacilityRegistration facility) = 0;
  virtual StateRegistry& state() = 0;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual void set_setup(SetupStep setup) = 0;
  // build makes the application with the context and runs the setup step once.
  virtual std::optional<std::string> build(AppContext context) = 0;
  // run runs the event loop and answers the exit status.
  virtual int run() = 0;
};

using ContextBuilder = std::function<std::variant<AppContext, std::string>()>;

// run_on_context_thread runs `job` on a new thread with an 8 MiB stack, named for the context
// build, and joins it. Answers false when the thread cannot be created.
bool run_on_context_thread(const std::function<void()>& job);

// StartHooks are what the link intake plugs into the start-up.
struct StartHooks {
  SecondInstanceCallback on_second_instance;
  SetupHooks setup;
  std::function<void(CommandTable&)> add_commands;
  std::function<bool(const std::function<void()>&)> context_thread = run_on_context_thread;
};

// kContextFailureLine is written when building the context fails on its thread.
inline constexpr const char* kContextFailureLine =
    "the generated application context failed during its creation";

// start_app runs the start-up sequence on `builder` and then the event loop; answers the exit
// status: 101 for a failure before the loop, with its one line on `err`.
int start_app(AppBuilder& builder, const ContextBuilder& build_context, const StartHooks& hooks,
              std::ostream& err);

}  // namespace quvo
