#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/app_host.h"

namespace quvo {

// Invocation is one permitted command request from a page.
struct Invocation {
  std::string command;
  nlohmann::json args;  // always an object
  std::string window_label;
};

// An immediate command runs on the event-loop thread and answers before the dispatcher returns.
using ImmediateCommand = std::function<CommandResult(AppHandle& app, const nlohmann::json& args)>;
// A task command runs on a worker thread; it must touch only thread-safe facilities it captured.
using TaskCommand = std::function<CommandResult(const nlohmann::json& args)>;

// CommandTable maps each command name to its handler and how it runs.
class CommandTable {
 public:
  void add_immediate(std::string name, ImmediateCommand command);
  void add_task(std::string name, TaskCommand command);

  const ImmediateCommand* immediate(std::string_view name) const;
  const TaskCommand* task(std::string_view name) const;

 private:
  std::map<std::string, ImmediateCommand, std::less<>> immediate_;
  std::map<std::string, TaskCommand, std::less<>> task_;
};

// InvokeHandler receives each permitted invocation and answers false when it has no such command.
using InvokeHandler = std::function<bool(AppHandle&, const Invocation&, const Reply&)>;

// dispatch_command selects the command by its exact name and runs it: an immediate one answers
// `reply` at once, a task one is started on the runtime. Answers false, without replying, for
// a name the table does not have.
bool dispatch_command(const CommandTable& table, AppHandle& app, const Invocation& call,
                      const Reply& reply);

}  // namespace quvo
