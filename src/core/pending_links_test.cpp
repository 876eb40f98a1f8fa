/*
 * Tests the queue's limit and duplicate rule on one thread, then order and limit with a producer
 * and a consumer running together.
 */
#include "core/pending_links.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quvo {
namespace {

TEST(PendingLinks, KeepsNewestSixteenWithoutDuplicates) {
  PendingLinks links;
  std::vector<std::string> batch;
  for (int i = 0; i < 17; ++i) batch.push_back("quvo://x/" + std::to_string(i));
  links.merge(batch);
  // Neither link moves: a repeat keeps its old place, so the order checked below is unchanged.
  links.merge({"quvo://x/5", "quvo://x/16"});  // both already queued
  auto taken = links.take();
  ASSERT_EQ(taken.size(), 16u);
  EXPECT_EQ(taken.front(), "quvo://x/1");
  EXPECT_EQ(taken.back(), "quvo://x/16");
  EXPECT_TRUE(links.take().empty());
}

TEST(PendingLinks, ConcurrentMergeAndTakeKeepOrderAndLimit) {
  PendingLinks links;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < 2000; ++i) links.merge({"quvo://p/" + std::to_string(i)});
    // Set after the last merge, so the loop can end with links still queued; the take after the
    // join collects them.
    done = true;
  });
  std::vector<std::string> seen;
  while (!done) {
    for (auto& l : links.take()) seen.push_back(std::move(l));
    EXPECT_LE(links.size(), PendingLinks::kMaxEntries);
  }
  producer.join();
  for (auto& l : links.take()) seen.push_back(std::move(l));
  // Links are dropped only by the limit; what arrives is unique and in order.
  ASSERT_FALSE(seen.empty());
  // Trimming removes from the front, so the last link merged always arrives.
  EXPECT_EQ(seen.back(), "quvo://p/1999");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LT(std::stoi(seen[i - 1].substr(9)), std::stoi(seen[i].substr(9)));
  }
}

}  // namespace
}  // namespace quvo
