#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quvo {

// PendingLinks is the queue of accepted link texts waiting for the page, oldest first.
// No two entries are equal and at most kMaxEntries are kept (the oldest are dropped).
// Its mutex is the only lock the shell's own code takes; it is held only while the list changes.
class PendingLinks {
 public:
  static constexpr std::size_t kMaxEntries = 16;

  // merge appends each link of `batch` that is not queued yet, in order, then trims the front.
  void merge(const std::vector<std::string>& batch);

  // take answers the whole list and leaves it empty.
  std::vector<std::string> take();

  // size answers the number of queued links.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> links_;
};

}  // namespace quvo
