// WriteAheadLog: the append side of a database directory's log ("wal"/000001.wal, ...) and its
// value files ("values"/D2/REST). One object per open database; thread-safe.
//
// Order and durability: reserve() fixes an entry's place in the log (its sequence number and line)
// without any I/O, so a caller can take it inside its own per-key exclusion and keep one key's log
// order equal to its store order. Completion writes the value files and appends the lines, and
// reports success only once both are durable (group commit: concurrent completions share the
// value-file syncs, one directory sync per directory, one log write and one log sync; a lone
// completion syncs at once; a group of many new values syncs the file system instead). A line is written only once its
// value file is durable. A line reaches the segment in the same write as its line feed; a segment whose last byte is
// not a line feed gets one first.
//
// The lock file: the log holds it for its owner (the database object) until owner_released(), and
// every reserved entry holds it from its reservation until just before its completion is reported.
// So once the owner is released, the lock goes with the directory's last write, and whoever was
// told of that write's completion finds the lock file released.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "persistence/lock_file.h"
#include "persistence/unique_fd.h"
#include "persistence/value_store.h"
#include "persistence/wal_format.h"
#include "runtime/parked_handler.h"
#include "types/records.h"
#include "types/thread_annotations.h"

namespace vessik::persistence {

struct BatchEntry {
  std::string_view ns;
  std::string_view key;
  const VersionedValue* version;
  // A peer's version that lost to this current version of the key: logged as history only.
  const std::string* superseded_by = nullptr;
  // The canonical text of the version's value when the caller has it (the one its distinction was
  // folded from); empty: written from the value.
  std::string_view text = {};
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
  // segment holds, so a lost or stale hint never sends appends back to an older segment. `lock`,
  // the directory's lock file (none only in tests of the log alone), lives as long as the log.
  static std::shared_ptr<WriteAheadLog> open(std::filesystem::path db_dir, std::shared_ptr<LockFile> lock);

  Result<Ticket> reserve(std::string_view ns, std::string_view key, const VersionedValue& version,
                         const std::string* superseded_by = nullptr, std::string_view text = {});
  // All entries go into one segment with one sync; an empty batch touches nothing.
  Result<Ticket> reserve_batch(std::span<const BatchEntry> entries);

  // Completion on the runtime's blocking pool, in a group with the completions that are ready
  // when the flusher takes them: the group's value files are written and synced side by side, each
  // directory they land in synced once, and only then are the lines of the records whose values
  // are durable written with one write and one sync. The result is the record's value error if
  // any (its line is then not written), else the append's. The completion runs to its end even
  // when the awaiting task is cancelled, so an entry whose store step is done is still logged,
  // and the log (with its lock file) lives until then.
  asio::awaitable<Result<Unit>> complete_async(Ticket ticket);
  // What complete_then hands the result to.
  using Completion = std::function<void(Result<Unit>)>;
  // The same completion for a caller that does not wait in a coroutine: `done` is called once with
  // the result, on the flusher's thread as soon as the record's group is durable (at once on this
  // thread when there is nothing to write). It runs with no lock of the log held but holds up the
  // groups behind it, so it must be short and must not wait (on a lock held across I/O, on the
  // interpreter lock).
  void complete_then(Ticket ticket, Completion done);

  ~WriteAheadLog();

  // The owner is gone: its hold of the lock file ends (entries still completing keep theirs), and
  // an opening of the directory in this process waits for those instead of being refused.
  void owner_released();

  const std::filesystem::path& db_dir() const { return db_dir_; }
  // The sequence number of the last reserved entry and the segment now receiving appends.
  WalMetadata position() const;
  // Syncs of the log's segments since it was opened: what a write's durability cost the disk.
  uint64_t syncs() const { return syncs_.load(std::memory_order_relaxed); }

  WriteAheadLog(const WriteAheadLog&) = delete;
  WriteAheadLog& operator=(const WriteAheadLog&) = delete;

 private:
  struct Record {
    enum class State { kPending, kReady, kDropped };
    // Guarded by mu_.
    State state = State::kPending;
    // Fixed at reservation.
    bool empty = false;  // an empty batch: nothing to write
    bool batch = false;
    std::string text;                    // every line with its line feed
    std::vector<std::string> write_ids;  // one per line, in line order
    uint64_t first_seq = 0;
    uint64_t last_seq = 0;
    std::vector<std::pair<std::string, std::string>> values;  // distinct hashes, canonical text
    // Set before the record is marked ready; called by the flusher.
    Completion done;
    // Dropped (under mu_ or by the flusher) before the completion is reported.
    std::shared_ptr<LockFile> lock;
  };
  WriteAheadLog(std::filesystem::path db_dir, std::shared_ptr<LockFile> lock, WalMetadata start);

  Result<std::string> build_line(const BatchEntry& entry, uint64_t seq);
  void abandon(const std::shared_ptr<Record>& record);
  void report(const std::shared_ptr<Record>& record, Result<Unit> result);
  // Drops abandoned records at the head; true when the head is ready to be written.
  bool head_ready_locked() REQUIRES(mu_);
  // Ready work and nobody flushing: post a flusher.
  void kick_locked() REQUIRES(mu_);
  // The posted flusher: writes and syncs groups until no ready record is left at the head.
  void flush_job();
  // File work of one group, one result per record; called by the single flusher without the lock.
  std::vector<Result<Unit>> write_group(const std::vector<std::shared_ptr<Record>>& group);
  // The lines of group[logged[...]] appended and synced; their results set.
  void append_lines(const std::vector<std::shared_ptr<Record>>& group, const std::vector<size_t>& logged,
                    std::vector<Result<Unit>>& results);
  // A record that leaves no line: its entries' write ids join unlogged_.
  void mark_unlogged(const Record& record);
  // Rewrites the lines of `record` that follow an unlogged write to follow what that one followed.
  void relink(Record& record);
  // Opens segment_ for appending, creating it when absent; a name that holds anything but a
  // regular file is passed over for the next number, the hint then naming it with `next_seq`, the
  // last sequence number of the record about to be written.
  Result<Unit> open_segment(uint64_t next_seq);
  Result<Unit> write_and_sync(std::string& buffer);
  // Truncates the open segment to `length` (undoing a failed write) and closes it.
  void cut_back(uint64_t length);
  Result<Unit> write_metadata(const WalMetadata& m);
  void close_segment();

  const std::filesystem::path db_dir_;
  const std::filesystem::path wal_dir_;
  ValueStore values_;

  mutable Mutex mu_;
  std::shared_ptr<LockFile> lock_ GUARDED_BY(mu_);  // the owner's hold
  std::deque<std::shared_ptr<Record>> queue_ GUARDED_BY(mu_);
  uint64_t last_seq_ GUARDED_BY(mu_);  // last reserved
  bool flushing_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> syncs_{0};

  // Owned by the flusher (flushing_ set) only.
  uint32_t segment_;
  UniqueFd fd_;
  uint64_t size_ = 0;
  bool need_line_feed_ = false;
  bool segment_new_ = false;         // created by us and its directory entry not synced yet
  std::optional<WalMetadata> hint_;  // to write once the group's completers are told
  // The hint's file, kept open from one group to the next, and the length last written to it.
  UniqueFd hint_fd_;
  uint64_t hint_size_ = 0;
  // Writes whose lines never reached the log (their value or their append failed), by write id,
  // each with the write id it followed, so that no line names a write the log does not hold.
  // Grows only on failures, after which the database refuses writes.
  std::unordered_map<std::string, std::optional<std::string>> unlogged_;
};

}  // namespace vessik::persistence
