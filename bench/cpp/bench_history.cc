// History and time-travel reads of one key with 1,000, 10,000 and 100,000 versions, in memory.
// Target: both linear in the versions walked, 100,000 versions well under a second. As a peer
// measured in the same run, a plain copy of the key's versions out of a vector shows what the
// walk costs beyond touching every version once.
// Usage: bench_history [version counts...]   (default 1000 10000 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "actions/roots.h"
#include "storage/causal_storage.h"

using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double seconds(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run(int versions) {
  auto context = vessik::distinction_context_new();
  vessik::CausalStorage store(context.engine);
  std::vector<vessik::VersionedValue> copy_of;
  for (int i = 0; i < versions; ++i) {
    vessik::Json v = vessik::Json::object();
    v["n"] = i;
    copy_of.push_back(store.storage_put("bench", "k", std::move(v)).value());
  }
  const vessik::Timestamp middle = copy_of[copy_of.size() / 2].timestamp;

  size_t entries = 0;
  const double history = seconds([&] { entries = store.storage_history("bench", "k").value().size(); });
  const double at = seconds([&] { (void)store.storage_version_at("bench", "k", middle).value(); });
  std::vector<vessik::HistoryEntry> plain;
  const double peer = seconds([&] {
    plain.reserve(copy_of.size());
    for (const auto& v : copy_of) plain.push_back(vessik::history_entry_from_version(v));
  });
  if (entries != static_cast<size_t>(versions)) {
    std::fprintf(stderr, "history listed %zu of %d versions\n", entries, versions);
    std::exit(1);
  }
  std::printf("%8d versions  history %8.4f s  get_at %8.4f s  plain copy %8.4f s  history/copy %6.1f\n", versions,
              history, at, peer, history / std::max(peer, 1e-9));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000, 100000};
  for (int n : counts) run(n);
  return 0;
}
