// Replay reads each segment through an 8 KiB buffer; a line longer than kMaxLineBytes is skipped
// with a warning rather than held, so a damaged segment cannot exhaust memory. Lines are read in
// chunks: the value files a chunk names for the first time are read and folded in parallel, each
// once (the store shares one value per content anyway), then the chunk's entries are restored in
// log order.
#include "persistence/wal_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "persistence/dir_files.h"
#include "persistence/unique_fd.h"
#include "persistence/value_store.h"
#include "persistence/wal_format.h"
#include "quorl/src/primitives/hex.h"
#include "quorl/src/primitives/utf8.h"
#include "types/log.h"

namespace vessik::persistence {
namespace {

constexpr size_t kMaxLineBytes = size_t{256} << 20;
constexpr uint64_t kWarningsShownPerSegment = 100;
constexpr size_t kChunkRecords = 4096;
// Far beyond any value the put path can fold in reasonable time (one hash per byte of its text),
// and a bound on what one planted file can make the opening allocate.
constexpr uint64_t kMaxValueFileBytes = uint64_t{1} << 30;

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Next line without its line feed (and one carriage return before it). Returns false at the
  // end; `err` is set on a read failure; `too_long` when the line passed the bound.
  bool next(std::string& line, int& err, bool& too_long) {
    line.clear();
    too_long = false;
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = errno;
          return false;
        }
        if (n == 0) {
          if (!any) return false;
          break;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      any = true;
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      size_t take = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
      if (!too_long) {
        if (line.size() + take > kMaxLineBytes) {
          too_long = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(start, take);
        }
      }
      pos_ += take;
      if (nl) {
        ++pos_;
        break;
      }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Warnings of one segment, each naming the segment's path and the line: the first
// kWarningsShownPerSegment go out one by one, the rest only as a count when the segment ends, so a
// long run of garbage cannot flood the program's log.
class SegmentWarnings {
 public:
  SegmentWarnings(std::string name, std::string path, ReplayStats& stats)
      : name_(std::move(name)), path_(std::move(path)), stats_(stats) {}
  void add(const std::string& text, uint64_t line) {
    ++stats_.warnings;
    if (++count_ <= kWarningsShownPerSegment) {
      log::warn_visibly(log::Target::kStorage, text, {{"file", path_}, {"line", std::to_string(line)}});
    }
  }
  ~SegmentWarnings() {
    if (count_ > kWarningsShownPerSegment) {
      log::warn_visibly(
          log::Target::kStorage,
          std::to_string(count_ - kWarningsShownPerSegment) + " more warnings for segment " + name_ + " not shown",
          {{"file", path_}});
    }
  }

 private:
  std::string name_;
  std::string path_;
  ReplayStats& stats_;
  uint64_t count_ = 0;
};

// Reads a segment's lines into records and hands them on in chunks of kChunkRecords, so memory
// holds one chunk beyond what the store keeps. Only a file that cannot be read fails.
using ChunkFn = std::function<Result<Unit>(std::vector<LineRecord>&)>;
Result<Unit> read_segment(const RegularFile& file, const ChunkFn& chunk) {
  LineReader reader(file.fd.get());
  std::vector<LineRecord> records;
  std::string line;
  int err = 0;
  bool too_long = false;
  uint64_t number = 0;
  while (reader.next(line, err, too_long)) {
    ++number;
    if (too_long) {
      records.push_back({std::nullopt,
                         "Failed to parse WAL entry: line longer than " + std::to_string(kMaxLineBytes) + " bytes",
                         number});
    } else if (LineRecord record = read_log_line(line); record.entry || !record.warning.empty()) {
      record.line = number;
      records.push_back(std::move(record));
    }
    if (records.size() == kChunkRecords) {
      auto done = chunk(records);
      if (!done) return done;
      records.clear();
    }
  }
  if (err != 0) return fail(storage_os_error("Failed to read line: ", err));
  return chunk(records);
}

// What a value file held, checked against its name.
struct ValueSlot {
  enum class State { kMissing, kDamaged, kGood } state = State::kMissing;
  quorl::JsonPtr value;
  std::string detail;  // kDamaged: why
};

// A value's D2 folder as the replay finds it: open, absent, or something else under its name.
struct Folder {
  UniqueFd fd;
  std::string other;  // what stands there when it is no directory
};

// A value's folder or file that cannot be read is named in the failure of the opening.
std::string read_value_prefix(const fs::path& path) { return "Failed to read value: " + path.string() + ": "; }

// The folder is opened without following a link, as the writes open it: a value reached only
// through a link planted there is no value of this database, and the next write under that folder
// replaces the link.
Result<Folder> open_folder(const fs::path& dir) {
  Folder f;
  auto fd = open_directory_if_present(dir, read_value_prefix(dir), f.other);
  if (!fd) return fail(std::move(fd).error());
  f.fd = std::move(*fd);
  return f;
}

// Reads, parses and folds one value file of `folder`. Only a file that exists but cannot be read
// is an error; anything but a regular file under its name (a link, a FIFO, a directory) is damage,
// replaced when the value is written again.
Result<ValueSlot> load_value(const fs::path& values_dir, const Folder& folder, const std::string& hash,
                             const ValueFold& fold) {
  ValueSlot slot;
  // Only a hexadecimal hash names a value file; any other text could name an arbitrary path.
  if (!is_valid_value_hash(hash)) return slot;
  const fs::path path = value_file_path(values_dir, hash);
  if (!folder.fd) {
    if (folder.other == "a symbolic link") {
      slot.state = ValueSlot::State::kDamaged;
      slot.detail = "Value file " + path.string() + " is out of reach: its folder " + path.parent_path().string() +
                    " is a symbolic link, which is never followed";
    }
    return slot;
  }
  const std::string name = hash.substr(2);
  struct stat st;
  if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A folder that may not be searched hides whether the file is there: not a missing value.
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return slot;
    return fail(storage_os_error(read_value_prefix(path), err));
  }
  std::string other;
  auto file = open_regular_or_other_at(folder.fd.get(), name, path, O_RDONLY, read_value_prefix(path), other);
  if (!file) return fail(std::move(file).error());
  slot.state = ValueSlot::State::kDamaged;
  if (!*file) {
    slot.detail =
        "Value file " + path.string() + " is damaged: " + other + " stands under its name, not a regular file";
    return slot;
  }
  auto text = read_whole_file(**file, path, "Failed to read value: ", kMaxValueFileBytes);
  if (!text) return fail(std::move(text).error());
  auto parsed = parse_value_text(*text);
  if (!parsed) {
    slot.detail = "Value file " + path.string() + " is damaged: " + parsed.error().text();
    return slot;
  }
  // A file whose content does not fold to its name was changed after it was written.
  if (fold && fold(*parsed) != hash) {
    slot.detail = "Value file " + path.string() + " is damaged: its content does not match its name";
    return slot;
  }
  slot.state = ValueSlot::State::kGood;
  slot.value = std::make_shared<const Json>(std::move(*parsed));
  return slot;
}

// Loads every named value file once, folding them on several threads: the fold of a value costs
// one hash per byte of its text, which would otherwise dominate an opening. A thread takes a whole
// folder's values at a time, so each folder is opened once per chunk.
Result<std::unordered_map<std::string, ValueSlot>> load_values(const fs::path& values_dir,
                                                               const std::vector<std::string>& hashes,
                                                               const ValueFold& fold) {
  std::vector<std::optional<Result<ValueSlot>>> loaded(hashes.size());
  std::unordered_map<std::string_view, std::vector<size_t>> by_folder;
  for (size_t i = 0; i < hashes.size(); ++i) by_folder[std::string_view(hashes[i]).substr(0, 2)].push_back(i);
  std::vector<std::pair<std::string_view, std::vector<size_t>>> folders(by_folder.begin(), by_folder.end());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t g = next++; g < folders.size(); g = next++) {
      const auto& [name, members] = folders[g];
      // Only a valid hash names a folder; load_value reports the others missing.
      Result<Folder> folder = name.size() == 2 && quorl::is_lower_hex(name)
                                  ? open_folder(values_dir / std::string(name))
                                  : Result<Folder>(Folder{});
      for (size_t i : members) {
        if (!folder) {
          loaded[i].emplace(fail(folder.error()));
        } else {
          loaded[i].emplace(load_value(values_dir, *folder, hashes[i], fold));
        }
      }
    }
  };
  const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), (hashes.size() + 63) / 64);
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  std::unordered_map<std::string, ValueSlot> slots;
  slots.reserve(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (!*loaded[i]) return fail(std::move(*loaded[i]).error());
    slots.emplace(hashes[i], std::move(**loaded[i]));
  }
  return slots;
}

}  // namespace

LineRecord read_log_line(std::string_view line) {
  // A line that is not UTF-8 is damage like any other unreadable line, not a reason to refuse the
  // whole database.
  if (!quorl::is_valid_utf8(line))
    return {std::nullopt, "Failed to parse WAL entry: stream did not contain valid UTF-8"};
  if (trim_white_space(line).empty()) return {};
  auto entry = parse_log_entry(line);
  if (!entry) return {std::nullopt, "Failed to parse WAL entry: " + entry.error().text()};
  if (!verify_entry_checksum(*entry)) {
    return {std::nullopt, "Checksum mismatch for entry seq=" + std::to_string(entry->seq) + ", possible corruption"};
  }
  if (entry->op != "put") return {};
  return {std::move(*entry), {}};
}

VersionedValue restored_version(LogEntry entry, quorl::JsonPtr value) {
  VersionedValue v;
  v.value = std::move(value);
  v.timestamp = entry.timestamp;
  v.write_id = entry.write_id ? std::move(*entry.write_id) : make_write_id(entry.value_hash, entry.timestamp);
  v.distinction_id = std::move(entry.value_hash);
  v.previous_version = std::move(entry.prev_hash);
  if (entry.clock) v.vector_clock = std::move(*entry.clock);
  return v;
}

Result<ReplayStats> replay_log(const fs::path& db_dir, const ReplaySink& sink, const ValueFold& fold,
                               const SupersededSink& superseded) {
  const fs::path wal_dir = db_dir / "wal";
  const fs::path values_dir = db_dir / "values";
  ReplayStats stats;
  if (!entry_exists(wal_dir)) return stats;
  // A file or a FIFO under the log folder's name holds no log; the first write clears it. A link is
  // followed: an operator may keep the log on another disk.
  std::string other;
  if (auto dir = open_directory_if_present(wal_dir, "Failed to read WAL dir: ", other);
      dir && !*dir && !other.empty() && other != "a symbolic link") {
    ++stats.warnings;
    log::warn_visibly(log::Target::kStorage, "Log folder skipped: " + other + " stands under its name, not a directory",
                      {{"file", wal_dir.string()}});
    return stats;
  }
  std::error_code ec;
  fs::directory_iterator it(wal_dir, ec);
  if (ec) return fail(storage_os_error("Failed to read WAL dir: ", ec.value()));
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(storage_os_error("Failed to read WAL entry: ", ec.value()));
    std::string name = it->path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".wal") == 0 && quorl::is_valid_utf8(name)) {
      names.push_back(std::move(name));
    }
  }
  if (ec) return fail(storage_os_error("Failed to read WAL entry: ", ec.value()));
  std::sort(names.begin(), names.end(), segment_name_less);

  std::unordered_map<std::string, ValueSlot> slots;
  // Each key's restored versions are linked in log order: a version whose logged predecessor was
  // not restored (its value file damaged, or its append failed after the store step) follows the
  // key's last restored version instead, so history reaches every version that came back; the
  // key's first restored version follows none, so no version that no line restored is linked in.
  std::unordered_map<FullKey, std::string, FullKeyHash> last_restored;
  for (const auto& name : names) {
    SegmentWarnings warnings(name, (wal_dir / name).string(), stats);
    auto restore_chunk = [&](std::vector<LineRecord>& records) -> Result<Unit> {
      std::vector<std::string> hashes;
      for (const auto& r : records) {
        if (r.entry && slots.try_emplace(r.entry->value_hash).second) hashes.push_back(r.entry->value_hash);
      }
      auto loaded = load_values(values_dir, hashes, fold);
      if (!loaded) return fail(std::move(loaded).error());
      for (auto& [hash, slot] : *loaded) slots[hash] = std::move(slot);

      for (auto& record : records) {
        if (!record.entry) {
          warnings.add(record.warning, record.line);
          continue;
        }
        const ValueSlot& slot = slots.at(record.entry->value_hash);
        if (slot.state == ValueSlot::State::kMissing) {
          warnings.add("Value not found for hash " + record.entry->value_hash, record.line);
          continue;
        }
        if (slot.state == ValueSlot::State::kDamaged) {
          warnings.add(slot.detail + "; entry seq=" + std::to_string(record.entry->seq) + " skipped", record.line);
          continue;
        }
        if (record.entry->superseded_by) {
          // History only, unless the store judges otherwise: the version it lost to was never logged.
          std::string later = std::move(*record.entry->superseded_by);
          FullKey key{record.entry->ns, record.entry->key};
          VersionedValue v = restored_version(std::move(*record.entry), slot.value);
          std::string id = v.write_id;
          if (superseded && superseded(key.ns, key.key, std::move(v), later))
            last_restored[std::move(key)] = std::move(id);
          ++stats.restored;
          continue;
        }
        auto [last, first] =
            last_restored.try_emplace(FullKey{std::move(record.entry->ns), std::move(record.entry->key)});
        VersionedValue v = restored_version(std::move(*record.entry), slot.value);
        if (first) {
          v.previous_version.reset();
        } else if (v.previous_version != last->second) {
          v.previous_version = last->second;
        }
        last->second = v.write_id;
        sink(last->first.ns, last->first.key, std::move(v));
        ++stats.restored;
      }
      return Unit{};
    };
    // Only a regular file under a segment's name is a segment: a link (its target is no file of
    // ours), a FIFO (it would block the opening) or a directory holds no log of this database, and
    // the log never writes there either. It is passed over, unread, with a warning.
    std::string other;
    auto file = open_regular_or_other(wal_dir / name, O_RDONLY, "Failed to open segment: ", other);
    if (!file) return fail(std::move(file).error());
    if (!*file) {
      ++stats.warnings;
      log::warn_visibly(log::Target::kStorage,
                        "Segment skipped: " + other + " stands under its name, not a regular file",
                        {{"file", (wal_dir / name).string()}});
      continue;
    }
    auto done = read_segment(**file, restore_chunk);
    if (!done) return fail(std::move(done).error());
  }
  return stats;
}

}  // namespace vessik::persistence
