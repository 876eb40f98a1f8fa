// Time to answer one request of the asset origin (lookup, Brotli decompression, policy for HTML)
// for the index page and the largest files of the embedded web client.
// Run: build/src/quvo_asset_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "context/build_context.h"
#include "core/asset_origin.h"

// Builds the real application context, then calls serve_asset in two passes. The first pass serves
// each embedded file once to add up packed and served sizes and to rank files by body size. The
// second times a short list of paths and prints the mean for each. A context that fails to build
// ends the run with exit code 1.
int main() {
  auto built = quvo::build_context();
  if (auto* err = std::get_if<std::string>(&built)) {
    std::fprintf(stderr, "asset_serve_bench: %s\n", err->c_str());
    return 1;
  }
  // Refers into built, which therefore has to stay alive and unmoved until the end.
  const quvo::AppContext& ctx = std::get<quvo::AppContext>(built);
  std::size_t packed = 0, total = 0;
  std::vector<std::pair<std::size_t, std::string>> by_size;
  for (const auto& file : ctx.assets.files) {
    packed += file.brotli.size();
    const auto body = quvo::serve_asset(ctx, file.path).body;
    total += body.size();
    by_size.emplace_back(body.size(), std::string(file.path));
  }
  // Reverse iterators make the ascending sort descending, so the largest bodies come first.
  std::sort(by_size.rbegin(), by_size.rend());
  std::printf(
      "embedded web client: %zu files, %zu bytes packed, %zu bytes served (%.0f %%)\n",
      ctx.assets.files.size(), packed, total,
      100.0 * static_cast<double>(packed) / static_cast<double>(std::max<std::size_t>(total, 1)));
  // These two are timed whatever their size, which leaves room for three more from by_size.
  std::vector<std::string> paths = {"/index.html", "/chats"};
  for (std::size_t i = 0; i < by_size.size() && paths.size() < 5; ++i) {
    if (std::find(paths.begin(), paths.end(), by_size[i].second) == paths.end()) {
      paths.push_back(by_size[i].second);
    }
  }
  for (const auto& path : paths) {
    constexpr int kRounds = 50;
    std::size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) bytes = quvo::serve_asset(ctx, path).body.size();
    // The clock covers all 50 rounds, so 5000 us in total prints as 100.0.
    const auto us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        kRounds;
    std::printf("  %-40s %9zu bytes  %8.1f us a request\n", path.c_str(), bytes, us);
  }
  return 0;
}
