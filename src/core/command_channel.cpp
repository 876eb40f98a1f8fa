/*
 * Takes one page request from raw strings to its reply. The command name is bounded, checked as
 * UTF-8 and put to the access check before the arguments are parsed, so a refused request costs no
 * JSON work. Subscribing and unsubscribing are settled here on the EventListeners passed in, and
 * other names become an Invocation for the dispatcher. PageDocument empties its listeners when a
 * different document id speaks, so a listen handled before enter has seen that id would be lost.
 */
#include "core/command_channel.h"

#include <algorithm>
#include <cctype>

#include "core/access_control.h"
#include "core/app_context.h"
#include "core/command_args.h"
#include "core/unicode_text.h"

namespace quvo {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxCommandBytes = 256;

}  // namespace

bool is_valid_event_name(std::string_view name) {
  // The empty test is needed because all_of holds for an empty range. The cast keeps bytes from
  // 0x80 up from reaching isalnum as negative values, which is undefined.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
           c == '_';
  });
}

bool EventListeners::listen(std::string event, std::uint32_t id) {
  if (!is_valid_event_name(event)) return false;
  // The same event and id registered twice is stored twice: listeners_of then lists the id twice,
  // and one unlisten removes both.
  listeners_.emplace(std::move(event), id);
  return true;
}

void EventListeners::unlisten(std::string_view event, std::uint32_t id) {
  auto [first, last] = listeners_.equal_range(event);
  for (auto it = first; it != last;) it = it->second == id ? listeners_.erase(it) : std::next(it);
}

std::vector<std::uint32_t> EventListeners::listeners_of(std::string_view event) const {
  std::vector<std::uint32_t> out;
  auto [first, last] = listeners_.equal_range(event);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

void EventListeners::clear() { listeners_.clear(); }

bool PageDocument::enter(std::string_view document) {
  // Without started_, a first document with an empty id would equal the initial current_ and not
  // count as new.
  if (started_ && document == current_) return false;
  started_ = true;
  current_ = std::string(document);
  listeners_.clear();
  return true;
}

void handle_request(const InvokeHandler& dispatch, AppHandle& app, EventListeners& listeners,
                    const PageRequest& request, const Reply& reply) {
  if (request.command.size() > kMaxCommandBytes || !is_valid_utf8(request.command)) {
    return reply(CommandResult::failure("invalid command name"));
  }
  if (auto refusal = check_command(app.context().allowed_commands, request.command,
                                   request.window_label, request.local_page)) {
    return reply(CommandResult::failure(*refusal));
  }
  // With exceptions off, bad JSON parses to a discarded value, which is not an object, so one test
  // below refuses both syntax errors and arrays.
  json args =
      request.args_json.empty() ? json::object() : json::parse(request.args_json, nullptr, false);
  if (!args.is_object()) {
    return reply(CommandResult::failure("invalid args for command " + request.command +
                                        ": the arguments are not a valid JSON object"));
  }
  std::string error;
  if (request.command == "plugin:event|listen") {
    auto event = arg_text(args, request.command, "event", error);
    auto id = event ? arg_u32(args, request.command, "handler", error) : std::nullopt;
    if (!id) return reply(CommandResult::failure(error));
    if (!listeners.listen(*event, *id)) return reply(CommandResult::failure("invalid event name"));
    return reply(CommandResult::success(*id));
  }
  if (request.command == "plugin:event|unlisten") {
    auto event = arg_text(args, request.command, "event", error);
    auto id = event ? arg_u32(args, request.command, "eventId", error) : std::nullopt;
    if (!id) return reply(CommandResult::failure(error));
    listeners.unlisten(*event, *id);
    return reply(CommandResult::success());
  }
  Invocation call{request.command, std::move(args), request.window_label};
  // A false answer means that nothing has been replied yet, so the failure below is the only
  // reply.
  if (!dispatch || !dispatch(app, call, reply)) {
    reply(CommandResult::failure("command " + request.command + " not found"));
  }
}

}  // namespace quvo
