// Throughput of the canonical JSON writer and the strict reader on a typical stored value,
// beside nlohmann's own dump and parse of the same value measured in the same run.
#include <chrono>
#include <cstdio>
#include <string>

#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/json_reader.h"

namespace {

// Calls f exactly `iterations` times back to back and returns the elapsed steady-clock seconds.
// Every contender pays the same loop overhead, so the ratios printed below compare like with like.
template <class F>
double seconds_for(int iterations, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  using quorl::Json;
  Json value = Json::object();
  for (int i = 0; i < 20; ++i) {
    Json row = {{"id", static_cast<uint64_t>(i)},
                {"name", "user \"" + std::to_string(i) + "\"\twith text"},
                {"score", 0.1 * i + 1e-7},
                {"tags", Json::array({"a", "b/c", "d"})},
                {"active", i % 2 == 0}};
    value["row" + std::to_string(i)] = row;
  }
  const std::string text = quorl::canonical_json(value);
  constexpr int kIterations = 20000;
  // Megabytes handled across all iterations, e.g. a 3,000-byte text over 20,000 iterations gives
  // 60 MB. Every rate divides this same amount by its own time.
  const double mb = static_cast<double>(text.size()) * kIterations / 1e6;

  std::string out;
  // Each lambda adds a result size into this volatile, so the measured work has an observable
  // effect and cannot be dropped.
  volatile size_t sink = 0;
  const double t_write = seconds_for(kIterations, [&] {
    // Emptied first so each iteration writes the whole text afresh instead of appending to the
    // last one.
    out.clear();
    quorl::write_canonical_json(value, out);
    sink = sink + out.size();
  });
  const double t_dump = seconds_for(kIterations, [&] { sink = sink + value.dump().size(); });
  const double t_read = seconds_for(kIterations, [&] {
    // The text read here is the canonical writer's own output, so this call and nlohmann's parse
    // below consume identical bytes.
    auto v = quorl::parse_json(text);
    sink = sink + v->size();
  });
  const double t_parse = seconds_for(kIterations, [&] { sink = sink + Json::parse(text).size(); });

  std::printf("value text: %zu bytes\n", text.size());
  // A ratio above 1 means the canonical writer took longer than nlohmann's dump of the same value.
  std::printf("canonical write: %8.1f MB/s   nlohmann dump:  %8.1f MB/s   ratio %.2f\n", mb / t_write, mb / t_dump,
              t_write / t_dump);
  std::printf("strict read:     %8.1f MB/s   nlohmann parse: %8.1f MB/s   ratio %.2f\n", mb / t_read, mb / t_parse,
              t_read / t_parse);
  return 0;
}
