#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_table.h"

namespace quvo {

struct AppContext;

// EventListeners are the page's subscriptions for one window, by listener id.
class EventListeners {
 public:
  // listen adds a listener; answers false for a malformed event name.
  bool listen(std::string event, std::uint32_t id);
  void unlisten(std::string_view event, std::uint32_t id);
  std::vector<std::uint32_t> listeners_of(std::string_view event) const;
  void clear();

 private:
  std::multimap<std::string, std::uint32_t, std::less<>> listeners_;
};

// PageDocument follows which document of a window's page is talking to the shell. The page's
// host script names its document with an id of its own, sent with every request. Listeners and
// answers belong to the document that made them; they end only when another document speaks,
// so a navigation that was refused or never committed keeps them.
class PageDocument {
 public:
  // enter is called for each request; a new id starts a new document and forgets the
  // listeners of the previous one. Answers whether it did.
  bool enter(std::string_view document);
  bool is_current(std::string_view document) const { return started_ && document == current_; }
  EventListeners& listeners() { return listeners_; }
  const std::string& current() const { return current_; }

 private:
  bool started_ = false;
  std::string current_;
  EventListeners listeners_;
};

// is_valid_event_name accepts letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// PageRequest is a command request as the channel delivers it.
struct PageRequest {
  std::string window_label;
  bool local_page = false;  // the calling page is of the asset origin
  std::string command;
  std::string args_json;
};

// handle_request checks a page's request against the access lists, types its arguments object,
// answers the event commands itself and hands the rest to the dispatcher. Every outcome is
// answered through `reply`, once.
void handle_request(const InvokeHandler& dispatch, AppHandle& app, EventListeners& listeners,
                    const PageRequest& request, const Reply& reply);

}  // namespace quvo
