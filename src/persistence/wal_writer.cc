// Write-ahead log appends with group commit. Lock rules: mu_ guards the queue, the sequence
// counter, the records' states and flushing_; the segment state (fd_, size_, segment_) and the
// value store belong to the one posted flusher (flushing_ set), and all file work happens with mu_
// released. No completion blocks a pool thread while it waits: a completion only marks its record
// ready, and the flusher reports each record of a group once the group's files are done.
#include "persistence/wal_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "persistence/dir_files.h"
#include "quorl/src/primitives/canonical_json.h"
#include "runtime/runtime.h"

namespace vessik::persistence {
namespace {

// The hint is a few dozen bytes; a larger file under its name is damage, passed over unread.
constexpr size_t kMaxMetadataBytes = 256;
// Lines longer than replay reads are damage here too.
constexpr uint64_t kMaxTailLineBytes = uint64_t{256} << 20;
constexpr size_t kTailBlockBytes = 64 << 10;

// The offset of the last line feed before `end` in fd, or -1 when there is none (or a read fails).
int64_t last_line_feed_before(int fd, uint64_t end) {
  char block[kTailBlockBytes];
  while (end > 0) {
    const uint64_t from = end > sizeof block ? end - sizeof block : 0;
    const size_t len = static_cast<size_t>(end - from);
    if (::pread(fd, block, len, static_cast<off_t>(from)) != static_cast<ssize_t>(len)) return -1;
    if (const void* at = ::memrchr(block, '\n', len))
      return static_cast<int64_t>(from) + (static_cast<const char*>(at) - block);
    end = from;
  }
  return -1;
}

// The sequence number of the last entry in a segment that reads back whole, if any; every
// non-blank line after it (cut short or damaged) is counted in `passed`. Reads the segment from its
// end, a line at a time, so memory holds one line of at most kMaxTailLineBytes whatever the size.
std::optional<uint64_t> last_seq_in(const fs::path& segment, uint64_t& passed) {
  auto file = open_regular_file(segment, O_RDONLY, "");
  if (!file) return std::nullopt;
  const int fd = file->fd.get();
  uint64_t end = file->size;  // the current line ends here (exclusive)
  std::string line;
  while (end > 0) {
    const int64_t feed = last_line_feed_before(fd, end);
    const uint64_t start = feed < 0 ? 0 : static_cast<uint64_t>(feed) + 1;
    if (end - start > kMaxTailLineBytes) {
      ++passed;
    } else if (end > start) {
      line.resize(static_cast<size_t>(end - start));
      if (::pread(fd, line.data(), line.size(), static_cast<off_t>(start)) != static_cast<ssize_t>(line.size())) {
        return std::nullopt;
      }
      std::string_view text = line;
      if (text.back() == '\r') text.remove_suffix(1);
      auto entry = parse_log_entry(text);
      if (entry && verify_entry_checksum(*entry)) return entry->seq;
      if (!trim_white_space(text).empty()) ++passed;
    }
    if (feed < 0) break;
    end = static_cast<uint64_t>(feed);
  }
  return std::nullopt;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// ---- Ticket ----

WriteAheadLog::Ticket& WriteAheadLog::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    wal_ = std::move(other.wal_);
    record_ = std::move(other.record_);
  }
  return *this;
}

WriteAheadLog::Ticket::~Ticket() { release(); }

void WriteAheadLog::Ticket::release() {
  if (wal_ && record_) wal_->abandon(record_);
  wal_.reset();
  record_.reset();
}

uint64_t WriteAheadLog::Ticket::seq() const { return record_ ? record_->first_seq : 0; }

// ---- opening ----

WriteAheadLog::WriteAheadLog(fs::path db_dir, std::shared_ptr<LockFile> lock, WalMetadata start)
    : db_dir_(std::move(db_dir)),
      wal_dir_(db_dir_ / "wal"),
      values_(db_dir_ / "values"),
      lock_(std::move(lock)),
      last_seq_(start.last_seq),
      segment_(start.current_segment) {}

std::shared_ptr<WriteAheadLog> WriteAheadLog::open(fs::path db_dir, std::shared_ptr<LockFile> lock) {
  const fs::path wal_dir = db_dir / "wal";
  WalMetadata hint{0, 1};
  // Anything but a small regular file under the hint's name is a hint that does not read.
  if (auto text = read_small_file(wal_dir / "metadata.json", kMaxMetadataBytes, ""); text && *text) {
    if (auto meta = parse_wal_metadata(**text)) hint = *meta;
  }
  // Only regular files count: a link, a FIFO or a directory under a segment's name holds no log,
  // and one planted under a high number must not send appends there nor use the numbers up.
  std::error_code ec;
  std::vector<uint32_t> segments;
  for (fs::directory_iterator it(wal_dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto n = segment_number(it->path().filename().string());
    std::error_code type_ec;
    if (n && it->symlink_status(type_ec).type() == fs::file_type::regular) segments.push_back(*n);
  }
  std::sort(segments.begin(), segments.end(), std::greater<>());
  // The newest segment that holds a whole entry gives the last sequence number, whatever segment
  // the hint names: a newer segment may still be empty (a rotation cut short), and a hint may be
  // stale or lost, and neither may send numbering back to an earlier one.
  uint64_t last_seq = 0, passed = 0;
  for (uint32_t n : segments) {
    if (auto seq = last_seq_in(wal_dir / segment_file_name(n), passed)) {
      last_seq = *seq;
      break;
    }
  }
  // The hint may run ahead of that by the damaged lines after it and by the one entry a rotation
  // names before writing it; no further, so a hint from elsewhere cannot wrap sequence numbers or
  // use up segment numbers.
  const uint64_t newest = segments.empty() ? 0 : segments.front();
  WalMetadata start;
  start.last_seq = std::max(last_seq, std::min(hint.last_seq, saturating_add(last_seq, passed + 1)));
  start.current_segment =
      static_cast<uint32_t>(std::max<uint64_t>({1, newest, std::min<uint64_t>(hint.current_segment, newest + 1)}));
  // Under the directory's lock and before any write, so no writer's temporary is in use.
  remove_stale_temporaries(db_dir / "values");
  (void)clear_name(wal_dir / "metadata.tmp", "");
  return std::shared_ptr<WriteAheadLog>(new WriteAheadLog(std::move(db_dir), std::move(lock), start));
}

WriteAheadLog::~WriteAheadLog() { close_segment(); }

void WriteAheadLog::owner_released() {
  std::shared_ptr<LockFile> lock;
  {
    MutexLock guard(mu_);
    lock = std::move(lock_);
  }
  if (lock) lock->owner_released();
}

WalMetadata WriteAheadLog::position() const {
  MutexLock lock(mu_);
  return WalMetadata{last_seq_, segment_};
}

// ---- reserving ----

Result<std::string> WriteAheadLog::build_line(const BatchEntry& entry, uint64_t seq) {
  const VersionedValue& v = *entry.version;
  LogEntry e;
  e.ns = entry.ns;
  e.key = entry.key;
  e.value_hash = v.distinction_id;
  e.prev_hash = v.previous_version;
  e.timestamp = v.timestamp;
  e.seq = seq;
  // A replica keeps the write id and clock it was written with; a local write's id follows from
  // the members above, and outside a cluster its clock is empty.
  if (v.write_id != make_write_id(v.distinction_id, v.timestamp)) e.write_id = v.write_id;
  if (!v.vector_clock.clocks.empty()) e.clock = v.vector_clock;
  if (entry.superseded_by) e.superseded_by = *entry.superseded_by;
  e.checksum = compute_entry_checksum(e);
  auto line = entry_line(e);
  if (!line) return line;
  line->push_back('\n');
  return line;
}

Result<WriteAheadLog::Ticket> WriteAheadLog::reserve(std::string_view ns, std::string_view key,
                                                     const VersionedValue& version, const std::string* superseded_by,
                                                     std::string_view text) {
  BatchEntry one{ns, key, &version, superseded_by, text};
  auto ticket = reserve_batch(std::span<const BatchEntry>(&one, 1));
  if (ticket && ticket->record_) ticket->record_->batch = false;
  return ticket;
}

Result<WriteAheadLog::Ticket> WriteAheadLog::reserve_batch(std::span<const BatchEntry> entries) {
  auto record = std::make_shared<Record>();
  record->batch = true;
  if (entries.empty()) {
    record->state = Record::State::kDropped;
    record->empty = true;
    return Ticket(shared_from_this(), std::move(record));
  }
  // A batch often repeats a value: one store per distinct content.
  std::unordered_set<std::string_view> seen;
  for (const auto& e : entries) {
    const std::string& hash = e.version->distinction_id;
    if (hash.size() < 4) return fail(DatabaseError::storage("Value hash too short"));
    if (!seen.insert(hash).second) continue;
    if (!e.text.empty()) {
      record->values.emplace_back(hash, e.text);
    } else {
      record->values.emplace_back(hash, e.version->value ? quorl::canonical_json(*e.version->value) : "null");
    }
  }
  // Taking the numbers and the queue place under one hold keeps sequence order equal to file order.
  MutexLock lock(mu_);
  uint64_t seq = last_seq_;
  for (const auto& e : entries) {
    auto line = build_line(e, ++seq);
    if (!line) return fail(std::move(line).error());
    record->text += *line;
    record->write_ids.push_back(e.version->write_id);
  }
  record->first_seq = last_seq_ + 1;
  record->last_seq = seq;
  record->lock = lock_;
  last_seq_ = seq;
  queue_.push_back(record);
  return Ticket(shared_from_this(), std::move(record));
}

void WriteAheadLog::abandon(const std::shared_ptr<Record>& record) {
  MutexLock lock(mu_);
  if (record->state == Record::State::kPending) {
    record->state = Record::State::kDropped;
    record->lock.reset();
    kick_locked();
  }
}

// ---- completing ----

bool WriteAheadLog::head_ready_locked() {
  while (!queue_.empty() && queue_.front()->state == Record::State::kDropped) queue_.pop_front();
  return !queue_.empty() && queue_.front()->state == Record::State::kReady;
}

void WriteAheadLog::kick_locked() {
  if (flushing_ || !head_ready_locked()) return;
  flushing_ = true;
  asio::post(runtime::Runtime::get().blocking_executor(), [self = shared_from_this()] { self->flush_job(); });
}

void WriteAheadLog::flush_job() {
  MutexLock lock(mu_);
  for (;;) {
    std::vector<std::shared_ptr<Record>> group;
    while (head_ready_locked()) {
      group.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (group.empty()) break;
    lock.unlock();
    auto results = write_group(group);
    // The completers are told outside the lock, and before the hint is rewritten: it is never
    // synced, so nothing a caller waits for depends on it.
    for (size_t i = 0; i < group.size(); ++i) report(group[i], std::move(results[i]));
    if (hint_) (void)write_metadata(*std::exchange(hint_, std::nullopt));
    lock.lock();
  }
  flushing_ = false;
}

void WriteAheadLog::report(const std::shared_ptr<Record>& record, Result<Unit> result) {
  auto done = std::move(record->done);
  // Every write of the record is done; whoever reads the lock file once told sees it released if
  // this was the directory's last holder.
  record->lock.reset();
  if (!done) return;
  // A completion that throws must not stop the flusher: every later append would wait for good.
  try {
    done(std::move(result));
  } catch (...) {}
}

asio::awaitable<Result<Unit>> WriteAheadLog::complete_async(Ticket ticket) {
  if (!ticket.record_) co_return fail(DatabaseError::storage("Failed to write WAL: no reserved entry"));
  if (ticket.record_->empty) co_return Unit{};
  auto self = shared_from_this();
  auto completing = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Unit>)>(
      [self](auto handler, Ticket ticket) {
        // Posted to the awaiting coroutine's executor, never resumed on the flusher's thread.
        auto parked = std::make_shared<runtime::ParkedHandler<Result<Unit>>>(std::move(handler));
        self->complete_then(std::move(ticket), [parked](Result<Unit> result) { parked->post(std::move(result)); });
      },
      asio::use_awaitable, std::move(ticket));
  co_return co_await std::move(completing);
}

void WriteAheadLog::complete_then(Ticket ticket, Completion done) {
  std::shared_ptr<Record> record = ticket.record_;
  if (!record) return done(fail(DatabaseError::storage("Failed to write WAL: no reserved entry")));
  ticket.wal_.reset();  // from here the record is ours to finish
  if (record->empty) return done(Unit{});
  record->done = std::move(done);
  MutexLock lock(mu_);
  record->state = Record::State::kReady;
  kick_locked();
}

std::vector<Result<Unit>> WriteAheadLog::write_group(const std::vector<std::shared_ptr<Record>>& group) {
  std::vector<Result<Unit>> results(group.size(), Unit{});
  // The group's values first, each distinct content once: a line becomes durable only after the
  // value it names, so no line of the log ever replays as a missing value.
  std::vector<ValueStore::Pending> pending;
  std::unordered_map<std::string_view, size_t> slot;
  std::vector<std::vector<size_t>> needs(group.size());
  for (size_t r = 0; r < group.size(); ++r) {
    for (const auto& [hash, text] : group[r]->values) {
      auto [at, added] = slot.try_emplace(hash, pending.size());
      if (added) pending.push_back({hash, text});
      needs[r].push_back(at->second);
    }
  }
  std::vector<bool> created;
  auto stored = values_.store_group(pending, &created);
  std::vector<size_t> logged;
  for (size_t r = 0; r < group.size(); ++r) {
    for (size_t s : needs[r]) {
      if (!stored[s]) {
        results[r] = fail(stored[s].error());
        break;
      }
    }
    // A record whose value failed leaves no line: its sequence number becomes a gap.
    if (results[r]) {
      relink(*group[r]);
      logged.push_back(r);
    } else {
      mark_unlogged(*group[r]);
    }
  }
  if (!logged.empty()) append_lines(group, logged, results);
  for (size_t r : logged) {
    if (!results[r]) mark_unlogged(*group[r]);
  }
  // A file this group made that no durable line names would stay unused for good, and on a full
  // disk keep it full.
  std::vector<bool> named(pending.size(), false);
  for (size_t r = 0; r < group.size(); ++r) {
    if (!results[r]) continue;
    for (size_t s : needs[r]) named[s] = true;
  }
  std::vector<std::string_view> unnamed;
  for (size_t s = 0; s < pending.size(); ++s) {
    if (created[s] && !named[s]) unnamed.push_back(pending[s].hash);
  }
  values_.remove(unnamed);
  return results;
}

namespace {

// Calls f(line) for each line of `text` (every line ends in a line feed, not passed on).
template <class F>
void for_each_line(std::string_view text, F&& f) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(at, end - at));
    at = end + 1;
  }
}

}  // namespace

void WriteAheadLog::mark_unlogged(const Record& record) {
  size_t i = 0;
  for_each_line(record.text, [&](std::string_view line) {
    auto entry = parse_log_entry(line);
    if (!entry || i >= record.write_ids.size()) return;
    std::optional<std::string> prev = std::move(entry->prev_hash);
    if (prev) {
      if (auto it = unlogged_.find(*prev); it != unlogged_.end()) prev = it->second;
    }
    unlogged_[record.write_ids[i++]] = std::move(prev);
  });
}

void WriteAheadLog::relink(Record& record) {
  if (unlogged_.empty()) return;
  std::string text;
  bool changed = false;
  for_each_line(record.text, [&](std::string_view line) {
    auto entry = parse_log_entry(line);
    auto it = entry && entry->prev_hash ? unlogged_.find(*entry->prev_hash) : unlogged_.end();
    if (it != unlogged_.end()) {
      entry->prev_hash = it->second;
      entry->checksum = compute_entry_checksum(*entry);
      if (auto relinked = entry_line(*entry)) {
        text += *relinked;
        text += '\n';
        changed = true;
        return;
      }
    }
    text += line;
    text += '\n';
  });
  if (changed) record.text = std::move(text);
}

void WriteAheadLog::append_lines(const std::vector<std::shared_ptr<Record>>& group, const std::vector<size_t>& logged,
                                 std::vector<Result<Unit>>& results) {
  auto finish = [&](size_t from, size_t to, const Result<Unit>& result) {
    for (size_t i = from; i < to; ++i) results[logged[i]] = result;
  };
  // An open segment is in the directory already. A file or a FIFO under the folder's name would
  // refuse every append; a link there is followed.
  if (!fd_) {
    auto room = clear_for_directory(wal_dir_, "Failed to create WAL dir: ");
    if (!room) return finish(0, logged.size(), room);
    auto dirs = create_directories_durable(wal_dir_, "Failed to create WAL dir: ");
    if (!dirs) return finish(0, logged.size(), dirs);
  }

  std::string buffer;
  size_t chunk_start = 0;
  for (size_t i = 0; i < logged.size(); ++i) {
    const Record& r = *group[logged[i]];
    if (!fd_) {
      auto opened = open_segment(r.last_seq);
      if (!opened) return finish(i, logged.size(), opened);
    }
    uint64_t pending = size_ + buffer.size();
    bool rotate = r.batch ? pending + r.text.size() > kSegmentRotateBytes : pending > kSegmentRotateBytes;
    if (rotate && pending > 0) {
      if (!buffer.empty()) {
        auto written = write_and_sync(buffer);
        if (!written) return finish(chunk_start, logged.size(), written);
        chunk_start = i;
      }
      if (segment_ == UINT32_MAX)
        return finish(i, logged.size(), fail(DatabaseError::storage("Failed to open WAL: segment numbers exhausted")));
      close_segment();
      ++segment_;
      auto meta = write_metadata(WalMetadata{r.last_seq, segment_});
      if (!meta) return finish(i, logged.size(), meta);
      auto opened = open_segment(r.last_seq);
      if (!opened) return finish(i, logged.size(), opened);
    }
    buffer += r.text;
  }
  auto written = write_and_sync(buffer);
  // The hint only speeds up the opening, which checks the newest segment anyway: once the lines are
  // durable, failing to rewrite it must not report those writes as failed, nor delay them.
  if (written) hint_ = WalMetadata{group[logged.back()]->last_seq, segment_};
  finish(chunk_start, logged.size(), written);
}

Result<Unit> WriteAheadLog::open_segment(uint64_t next_seq) {
  fs::path path = wal_dir_ / segment_file_name(segment_);
  bool existed = entry_exists(path);
  // Never through a link; a FIFO planted as the segment would take a few lines and then block
  // every append. What stands under the name and is not a regular file holds no log of ours and
  // is left as it is (a link's target may be someone's data): the log moves on to the next number
  // as a rotation does, so replay, which passes over such a name, still reads the lines in order.
  std::string other;
  auto file = open_regular_or_other(path, O_RDWR | O_APPEND | O_CREAT, "Failed to open WAL: ", other);
  while (file && !*file) {
    if (segment_ == UINT32_MAX) return fail(DatabaseError::storage("Failed to open WAL: segment numbers exhausted"));
    ++segment_;
    auto meta = write_metadata(WalMetadata{next_seq, segment_});
    if (!meta) return meta;
    path = wal_dir_ / segment_file_name(segment_);
    existed = entry_exists(path);
    file = open_regular_or_other(path, O_RDWR | O_APPEND | O_CREAT, "Failed to open WAL: ", other);
  }
  if (!file) return fail(std::move(file).error());
  UniqueFd fd = std::move((*file)->fd);
  size_ = (*file)->size;
  need_line_feed_ = false;
  if (size_ > 0) {
    char last = 0;
    if (::pread(fd.get(), &last, 1, static_cast<off_t>(size_ - 1)) != 1) {
      return fail(storage_os_error("Failed to read segment metadata: ", errno));
    }
    // A torn tail from a crash or a full disk: keep the fragment one bad line of its own.
    need_line_feed_ = last != '\n';
  }
  fd_ = std::move(fd);
  segment_new_ = !existed;
  return Unit{};
}

// A failed write or sync leaves the segment cut back to where this write began, so no whole line of
// a write whose callers get an error can be replayed later (shrinking a file needs no free space).
// Reopening the segment re-checks its tail before the next write.
void WriteAheadLog::cut_back(uint64_t length) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(length)) == 0) (void)sync_data(fd_.get());
  close_segment();
}

Result<Unit> WriteAheadLog::write_and_sync(std::string& buffer) {
  const uint64_t before = size_;
  if (need_line_feed_) buffer.insert(buffer.begin(), '\n');
  const size_t length = buffer.size();
  int err = write_all(fd_.get(), buffer.data(), length);
  buffer.clear();
  if (err != 0) {
    cut_back(before);
    return fail(storage_os_error("Failed to write WAL: ", err));
  }
  syncs_.fetch_add(1, std::memory_order_relaxed);
  if ((err = sync_data(fd_.get())) != 0) {
    cut_back(before);
    return fail(storage_os_error("Failed to sync WAL: ", err));
  }
  size_ = before + length;
  need_line_feed_ = false;
  if (segment_new_) {
    // A new segment is only durable once the directory entry naming it is.
    auto synced = sync_directory(wal_dir_);
    if (!synced) return fail(DatabaseError::storage("Failed to sync WAL: " + synced.error().text()));
    segment_new_ = false;
  }
  return Unit{};
}

// The hint is rewritten in place rather than through "metadata.tmp" and a rename: a rename per
// group made every following log sync commit a new inode and a freed one, which tripled the cost
// of an append. A crash can at worst leave a hint that does not parse, which the opening ignores.
// The file stays open from one group to the next (one write per group instead of five calls).
// What stands under the name and is not a regular file (a link, a FIFO, a directory) is replaced
// when the file is opened, so nothing is written through a link and a FIFO never holds the flusher.
Result<Unit> WriteAheadLog::write_metadata(const WalMetadata& m) {
  std::string text = metadata_text(m);
  if (!hint_fd_) {
    auto file = open_or_replace(wal_dir_ / "metadata.json", O_WRONLY | O_CREAT, "Failed to write metadata: ");
    if (!file) return fail(std::move(file).error());
    hint_fd_ = std::move(file->fd);
    hint_size_ = file->size;
  }
  if (int err = rewrite_in_place(hint_fd_.get(), text, hint_size_, /*sync=*/false)) {
    hint_fd_.reset();
    return fail(storage_os_error("Failed to write metadata: ", err));
  }
  return Unit{};
}

void WriteAheadLog::close_segment() {
  fd_.reset();
  size_ = 0;
}

}  // namespace vessik::persistence
