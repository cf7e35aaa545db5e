// Helpers of the persistence tests: versions to append, and appends that wait (with a deadline) on
// the log's asynchronous completion. The general helpers come from support/test_support.h.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "persistence/wal_writer.h"
#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/hex.h"
#include "quorl/src/primitives/siphash.h"
#include "runtime/run_sync.h"
#include "support/test_support.h"
#include "types/records.h"

namespace vessik::persistence::testing {

using namespace vessik::testing;

// A 64-digit lowercase hex name derived from the value's canonical text.
inline std::string hash_of(const Json& v) {
  std::string text = quorl::canonical_json(v);
  std::string out;
  for (uint64_t k = 0; k < 4; ++k) {
    uint64_t h = quorl::siphash13(k, 0, text);
    out += quorl::hex_encode(reinterpret_cast<const uint8_t*>(&h), 8);
  }
  return out;
}

inline VersionedValue make_version(const Json& value, int64_t seconds, uint32_t nanos = 0,
                                   std::optional<std::string> prev = std::nullopt) {
  VersionedValue v;
  v.value = std::make_shared<const Json>(value);
  v.timestamp = Timestamp{seconds, nanos};
  v.distinction_id = hash_of(value);
  v.write_id = make_write_id(v.distinction_id, v.timestamp);
  v.previous_version = std::move(prev);
  return v;
}

// One entry appended and durable, as a put appends it.
inline Result<Unit> append_entry(const std::shared_ptr<WriteAheadLog>& wal, std::string_view ns, std::string_view key,
                                 const VersionedValue& version) {
  auto ticket = wal->reserve(ns, key, version);
  if (!ticket) return fail(std::move(ticket).error());
  return runtime::run_sync(wal->complete_async(std::move(*ticket)));
}

// A batch appended and durable, as a batch put appends it.
inline Result<Unit> append_batch(const std::shared_ptr<WriteAheadLog>& wal, std::span<const BatchEntry> entries) {
  auto ticket = wal->reserve_batch(entries);
  if (!ticket) return fail(std::move(ticket).error());
  return runtime::run_sync(wal->complete_async(std::move(*ticket)));
}

// Lets go of the log and waits (within the deadline) until its flusher, which holds it until the
// group's hint is rewritten after the completions were reported, has let go too.
inline void close_log(std::shared_ptr<WriteAheadLog>& wal) {
  std::weak_ptr<WriteAheadLog> gone = wal;
  wal.reset();
  const auto until = std::chrono::steady_clock::now() + kWaitDeadline;
  while (!gone.expired()) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the log was not let go of in time");
    std::this_thread::yield();
  }
}

// A log opened on `dir`, one entry appended, and the log let go of, flusher included: the hint its
// flusher rewrites after reporting must not land on a file the test changes next.
inline Result<Unit> append_and_close(const std::filesystem::path& dir, std::string_view ns, std::string_view key,
                                     const VersionedValue& version) {
  auto wal = WriteAheadLog::open(dir, nullptr);
  auto result = append_entry(wal, ns, key, version);
  close_log(wal);
  return result;
}

inline Result<Unit> append_batch_and_close(const std::filesystem::path& dir, std::span<const BatchEntry> entries) {
  auto wal = WriteAheadLog::open(dir, nullptr);
  auto result = append_batch(wal, entries);
  close_log(wal);
  return result;
}

}  // namespace vessik::persistence::testing
