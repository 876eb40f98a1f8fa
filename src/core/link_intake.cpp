/*
 * Gathers link texts from the deep-link facility, from a second launch and from the command line,
 * and passes the accepted ones on to the main window. The sources filter against the allowed
 * hosts, collect a batch and end in push_links, the one place here that touches the queue. The
 * event carries no links, so its receiver has to fetch them from PendingLinks.
 */
#include "core/link_intake.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/pending_links.h"
#include "core/url.h"

namespace quvo {

void push_links(LinkIntakeHost& host, const std::vector<std::string>& batch) {
  if (batch.empty()) return;
  // The merge comes before the emit, so whoever reacts to the event by taking the queue finds
  // these links in it. Without a registered queue the links are not kept, but the window and the
  // event still follow.
  if (PendingLinks* pending = host.pending_links()) pending->merge(batch);
  host.show_main_window();
  (void)host.emit_links_event();  // nobody to tell about a failed emit
}

void on_deep_link_url(LinkIntakeHost& host, std::string_view payload,
                      std::span<const std::string_view> hosts) {
  // The false turns exceptions off: malformed text comes back as a discarded value instead of
  // throwing.
  const auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return;
  std::vector<std::string> serialised;
  for (const auto& item : doc) {
    if (!item.is_string()) return;
    const auto url = parse_url(item.get<std::string>());
    if (!url) return;
    serialised.push_back(url->href());
  }
  std::vector<std::string> batch;
  for (const auto& text : serialised) {
    if (auto link = normalize_link(text, hosts)) batch.push_back(std::move(*link));
  }
  push_links(host, batch);
}

void on_second_instance(LinkIntakeHost& host, std::span<const std::string> args,
                        std::string_view /*cwd*/, std::span<const std::string_view> hosts) {
  std::vector<std::string> batch;
  // Calling subspan(1) on an empty span is undefined, hence the test for no arguments at all.
  for (const auto& arg : args.empty() ? args : args.subspan(1)) {
    if (auto link = normalize_link(arg, hosts)) batch.push_back(std::move(*link));
  }
  push_links(host, batch);
  host.show_main_window();
}

void register_link_schemes(DeepLinks& deep_links, std::span<const std::string> schemes) {
  for (const auto& scheme : schemes) {
    // The result is an error text when there is one, so a true condition means failure.
    if (deep_links.register_scheme(scheme)) return;
  }
}

void queue_start_links(LinkIntakeHost& host, DeepLinks& deep_links,
                       std::span<const std::string> args, std::span<const std::string_view> hosts) {
  auto current = deep_links.current_links();
  // The other alternative is an error text; it is passed over and the command line is still read.
  if (auto* links = std::get_if<std::vector<std::string>>(&current)) {
    std::vector<std::string> batch;
    for (const auto& text : *links) {
      const auto url = parse_url(text);
      if (!url) continue;
      if (auto link = normalize_link(url->href(), hosts)) batch.push_back(std::move(*link));
    }
    push_links(host, batch);
  }
  std::span<const std::string> rest = args.empty() ? args : args.subspan(1);
  // The loop below ends only because first_link_in_args moves rest past the link it answers.
  std::vector<std::string> batch;
  while (auto link = first_link_in_args(rest, hosts)) batch.push_back(std::move(*link));
  push_links(host, batch);
}

std::optional<std::string> deep_link_in_args(std::span<const std::string> args,
                                             std::span<const std::string> schemes) {
  if (args.size() != 2) return std::nullopt;
  const auto url = parse_url(args[1]);
  if (!url || std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end()) {
    return std::nullopt;
  }
  return url->href();
}

}  // namespace quvo
