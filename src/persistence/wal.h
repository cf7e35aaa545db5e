// WriteAheadLog: the append side of a database directory's log ("wal"/000001.wal, ...) and its
// value files ("values"/D2/REST). One object per open database; thread-safe.
//
// Order and durability: reserve() fixes an entry's place in the log (its sequence number and line)
// without any I/O, so a caller can take it inside its own per-key exclusion and keep one key's log
// order equal to its store order. complete() then writes the value file and returns only once a
// sync covers the entry's line (group commit: concurrent completions share one write and one sync;
// a lone completion syncs at once). A line reaches the segment in the same write as its line feed;
// a segment whose last byte is not a line feed gets one first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "persistence/log_entry.h"
#include "persistence/value_store.h"
#include "types/records.h"

namespace vessik::persistence {

inline constexpr uint64_t kSegmentRotateBytes = 10'485'760;

// "000001.wal": the segment number with at least six digits.
std::string segment_file_name(uint32_t segment);

struct BatchEntry {
  std::string_view ns;
  std::string_view key;
  const VersionedValue* version;
};

class WriteAheadLog : public std::enable_shared_from_this<WriteAheadLog> {
  struct Record;

 public:
  // A reserved place in the log. Completing it is the owner's duty; a ticket dropped without
  // completion gives its place up (its sequence number is then a gap in the log).
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept;
    ~Ticket();
    uint64_t seq() const;  // the first entry's sequence number

   private:
    friend class WriteAheadLog;
    Ticket(std::shared_ptr<WriteAheadLog> wal, std::shared_ptr<Record> record)
        : wal_(std::move(wal)), record_(std::move(record)) {}
    void release();
    std::shared_ptr<WriteAheadLog> wal_;
    std::shared_ptr<Record> record_;
  };

  // Reads nothing but the metadata hint and the newest segment, and creates nothing: the next
  // sequence number and segment are the larger of what "metadata.json" says and what the newest
  // segment holds, so a lost or stale hint never sends appends back to an older segment.
  static std::shared_ptr<WriteAheadLog> open(std::filesystem::path db_dir);

  Result<Ticket> reserve(std::string_view ns, std::string_view key, const VersionedValue& version);
  Result<Ticket> reserve_batch(std::span<const BatchEntry> entries);
  Result<Unit> complete(Ticket ticket);

  // reserve + complete.
  Result<Unit> append_entry(std::string_view ns, std::string_view key, const VersionedValue& version);
  // All entries in one segment with one sync; an empty batch touches nothing.
  Result<Unit> append_batch(std::span<const BatchEntry> entries);

  // complete() on the runtime's blocking pool. The completion runs to its end even when the
  // awaiting task is cancelled, so an entry whose store step is done is still logged.
  asio::awaitable<Result<Unit>> complete_async(Ticket ticket);
  asio::awaitable<Result<Unit>> append_entry_async(std::string ns, std::string key, VersionedValue version);

  ~WriteAheadLog();

  const std::filesystem::path& db_dir() const { return db_dir_; }
  // The sequence number of the last reserved entry and the segment now receiving appends.
  WalMetadata position() const;

  WriteAheadLog(const WriteAheadLog&) = delete;
  WriteAheadLog& operator=(const WriteAheadLog&) = delete;

 private:
  struct Record {
    enum class State { kPending, kReady, kDropped };
    State state = State::kPending;
    bool batch = false;
    std::string text;  // every line with its line feed
    uint64_t first_seq = 0;
    uint64_t last_seq = 0;
    std::vector<std::pair<std::string, quorl::JsonPtr>> values;  // hash, value
    bool done = false;
    Result<Unit> result;
  };

  WriteAheadLog(std::filesystem::path db_dir, WalMetadata start);

  Result<std::string> build_line(std::string_view ns, std::string_view key, const VersionedValue& v, uint64_t seq);
  void abandon(const std::shared_ptr<Record>& record);
  // Writes and syncs the ready records at the head of the queue; false when there were none.
  bool flush_locked(std::unique_lock<std::mutex>& lock);
  // File work of one group; called by the single flusher without the lock.
  void write_group(const std::vector<std::shared_ptr<Record>>& group);
  Result<Unit> open_segment();
  Result<Unit> write_and_sync(std::string& buffer);
  Result<Unit> write_metadata(const WalMetadata& m);
  void close_segment();

  const std::filesystem::path db_dir_;
  const std::filesystem::path wal_dir_;
  ValueStore values_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Record>> queue_;
  uint64_t last_seq_;   // last reserved
  bool flushing_ = false;

  // Owned by the flusher (flushing_ set) only.
  uint32_t segment_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool need_line_feed_ = false;
  bool segment_new_ = false;  // created by us and its directory entry not synced yet
};

}  // namespace vessik::persistence
