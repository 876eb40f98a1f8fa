/*
 * Keeps a short queue without duplicates behind one mutex, so that a merge or a take is a single
 * step to other threads.
 */
#include "core/pending_links.h"

#include <algorithm>
#include <utility>

namespace quvo {

void PendingLinks::merge(const std::vector<std::string>& batch) {
  std::lock_guard lock(mutex_);
  for (const auto& link : batch) {
    if (std::find(links_.begin(), links_.end(), link) == links_.end()) links_.push_back(link);
  }
  // Trimmed after the whole batch: with 17 entries the range to erase holds just the oldest.
  if (links_.size() > kMaxEntries) {
    links_.erase(links_.begin(), links_.end() - static_cast<std::ptrdiff_t>(kMaxEntries));
  }
}

std::vector<std::string> PendingLinks::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(links_, {});
}

std::size_t PendingLinks::size() const {
  std::lock_guard lock(mutex_);
  return links_.size();
}

}  // namespace quvo
