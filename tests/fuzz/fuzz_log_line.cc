// One write-ahead log line on arbitrary bytes, through replay's own steps: read it (parse and
// checksum), build the version it restores, and insert that into a store, whose history and
// time-travel reads must then hold it. A line that reads must also write back to a line that
// reads to an entry with the same checksum verdict.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "actions/roots.h"
#include "persistence/wal_format.h"
#include "persistence/wal_reader.h"
#include "storage/causal_storage.h"

namespace {

std::shared_ptr<quorl::Engine> engine() {
  static auto shared = vessik::distinction_context_new().engine;
  return shared;
}

void check_write_back(const vessik::persistence::LogEntry& entry) {
  auto text = vessik::persistence::entry_line(entry);
  if (!text) return;
  auto again = vessik::persistence::parse_log_entry(*text);
  if (!again) __builtin_trap();
  if (!vessik::persistence::verify_entry_checksum(*again)) __builtin_trap();
}

void restore(vessik::persistence::LogEntry entry) {
  const std::string ns = entry.ns, key = entry.key;
  const auto at = entry.timestamp;
  auto value = std::make_shared<const quorl::Json>(entry.value.value_or(quorl::Json(nullptr)));
  vessik::VersionedValue v = vessik::persistence::restored_version(std::move(entry), std::move(value));
  const std::string write_id = v.write_id;
  vessik::CausalStorage store(engine());
  store.insert_version(ns, key, std::move(v));
  auto history = store.storage_history(ns, key);
  if (!history || history->empty()) __builtin_trap();
  auto found = store.storage_version_at(ns, key, at);
  if (!found || found->write_id != write_id) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto record = vessik::persistence::read_log_line(line);
  if (!record.entry) return 0;
  check_write_back(*record.entry);
  restore(std::move(*record.entry));
  return 0;
}
