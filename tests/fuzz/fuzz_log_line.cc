// One write-ahead log line on arbitrary bytes: read it as replay does, check its checksum, and
// restore it into a store, whose history and time-travel reads must then hold the version. A line
// that reads must also write back to a line that reads to the same entry.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "actions/roots.h"
#include "persistence/log_entry.h"
#include "storage/causal_storage.h"

namespace {

using vessik::persistence::LogEntry;

std::shared_ptr<quorl::Engine> engine() {
  static auto shared = vessik::distinction_context_new().engine;
  return shared;
}

void restore(LogEntry& e) {
  vessik::CausalStorage store(engine());
  vessik::VersionedValue v;
  v.value = std::make_shared<const quorl::Json>(e.value.value_or(quorl::Json(nullptr)));
  v.timestamp = e.timestamp;
  v.write_id = e.value_hash + "_" + std::to_string(e.timestamp.unix_nanos().value_or(0));
  v.distinction_id = e.value_hash;
  v.previous_version = e.prev_hash;
  store.insert_version(e.ns, e.key, v);
  auto history = store.storage_history(e.ns, e.key);
  if (!history || history->empty()) __builtin_trap();
  auto at = store.storage_version_at(e.ns, e.key, e.timestamp);
  if (!at || at->write_id != v.write_id) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto entry = vessik::persistence::parse_log_entry(line);
  if (!entry) return 0;
  const bool verified = vessik::persistence::verify_entry_checksum(*entry);
  auto text = vessik::persistence::entry_line(*entry);
  if (text) {
    auto again = vessik::persistence::parse_log_entry(*text);
    if (!again) __builtin_trap();
    if (vessik::persistence::verify_entry_checksum(*again) != verified) __builtin_trap();
  }
  if (verified && entry->op == "put") restore(*entry);
  return 0;
}
