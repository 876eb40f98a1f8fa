/*
 * Keeps a command name in at most one of two maps and runs the handler found there, either inline,
 * replying before it returns, or as a spawned task that is handed the reply.
 */
#include "core/command_table.h"

namespace quvo {

void CommandTable::add_immediate(std::string name, ImmediateCommand command) {
  task_.erase(name);
  immediate_.insert_or_assign(std::move(name), std::move(command));
}

void CommandTable::add_task(std::string name, TaskCommand command) {
  // Dispatch looks in immediate_ first, so an entry left there would hide the new task.
  immediate_.erase(name);
  task_.insert_or_assign(std::move(name), std::move(command));
}

const ImmediateCommand* CommandTable::immediate(std::string_view name) const {
  auto it = immediate_.find(name);
  return it == immediate_.end() ? nullptr : &it->second;
}

const TaskCommand* CommandTable::task(std::string_view name) const {
  auto it = task_.find(name);
  return it == task_.end() ? nullptr : &it->second;
}

bool dispatch_command(const CommandTable& table, AppHandle& app, const Invocation& call,
                      const Reply& reply) {
  if (const auto* command = table.immediate(call.command)) {
    reply((*command)(app, call.args));
    return true;
  }
  if (const auto* command = table.task(call.command)) {
    // Handler and arguments are copied into the task because table and call are references that
    // need not outlive this function.
    TaskCommand work = *command;
    app.spawn_task([work, args = call.args] { return work(args); }, reply);
    return true;
  }
  return false;
}

}  // namespace quvo
