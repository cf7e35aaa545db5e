// Heap and resident memory per stored version: N distinct 100-byte JSON objects (the Python
// benchmark's value shape) put under N distinct keys into an in-memory store, one thread; with
// `one-key`, the N values are N versions of a single key (a chain in the graph and the index). The
// heap figure counts bytes the allocator hands out (mallinfo2), so it is exact per run; run it
// under `valgrind --tool=massif` with a smaller N to see which structure holds them.
// It also times the puts and one storage_get of every key (one thread), since values held compactly
// must stay cheap to read.
// Usage: bench_memory [N] [one-key]   (N defaults to 1000000)
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "storage/causal_storage.h"

namespace {

// {"age":31,"bio":"…21 chars…","email":"alice@example.com","tags":["a","b"],"user":"alice"}: 100 bytes.
vessik::Json make_value(size_t i) {
  char bio[32];
  std::snprintf(bio, sizeof bio, "%021zu", i);
  return vessik::Json{
      {"user", "alice"}, {"email", "alice@example.com"}, {"age", 31u}, {"tags", {"a", "b"}}, {"bio", bio}};
}

size_t heap_bytes() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const bool one_key = argc > 2 && std::string(argv[2]) == "one-key";
  auto key_of = [&](size_t i) { return one_key ? std::string("k") : "k" + std::to_string(i); };
  auto engine = std::make_shared<quorl::Engine>(quorl::Engine::Mode::kNonRecording);
  auto store = std::make_unique<vessik::CausalStorage>(engine);
  const size_t heap_before = heap_bytes();
  const size_t rss_before = rss_bytes();
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    auto put = store->storage_put("bench", key_of(i), make_value(i));
    if (!put) {
      std::fprintf(stderr, "put failed: %s\n", put.error().display().c_str());
      return 1;
    }
  }
  const auto filled = std::chrono::steady_clock::now();
  const double heap = static_cast<double>(heap_bytes() - heap_before) / static_cast<double>(n);
  const double rss = static_cast<double>(rss_bytes() - rss_before) / static_cast<double>(n);
  size_t found = 0;
  for (size_t i = 0; i < n; ++i) found += store->storage_get("bench", key_of(i)).ok();
  const auto read = std::chrono::steady_clock::now();
  auto ns_each = [&](auto from, auto to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
           static_cast<double>(n);
  };
  std::printf("%zu distinct 100-byte values in memory%s: %.0f heap bytes/version, %.0f resident bytes/version\n", n,
              one_key ? " as versions of one key" : "", heap, rss);
  std::printf("put %.0f ns each, get %.0f ns each (%zu found)\n", ns_each(start, filled), ns_each(filled, read), found);
  return 0;
}
