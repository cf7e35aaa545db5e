// Replay streams each segment through an 8 KiB buffer, one line at a time; a line longer than
// kMaxLineBytes is skipped with a warning rather than held, so a damaged segment cannot exhaust
// memory. Values read from value files are kept by hash in a bounded cache: value files are never
// rewritten, and the restored versions share the (immutable) value anyway.
#include "persistence/wal_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <cerrno>
#include <vector>

#include "persistence/file_util.h"
#include "persistence/unique_fd.h"
#include "persistence/value_store.h"
#include "persistence/wal_format.h"

namespace vessik::persistence {
namespace {

constexpr size_t kMaxLineBytes = size_t{256} << 20;
constexpr size_t kValueCacheEntries = 16384;

using ValueCache = std::unordered_map<std::string, quorl::JsonPtr>;

void warn(const std::string& text) {
  // Straight to descriptor 2, unbuffered, one write per line, so it interleaves with nothing.
  std::string line = "Warning: " + text + "\n";
  (void)write_all(2, line.data(), line.size());
}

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

Result<Unit> replay_segment(const fs::path& path, const fs::path& values_dir, const ReplaySink& sink,
                            ReplayStats& stats, ValueCache& cache) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(storage_os_error("Failed to open segment: ", errno));
  LineReader reader(fd.get());
  std::string line;
  int err = 0;
  bool too_long = false;
  Result<Unit> outcome = Unit{};
  while (reader.next(line, err, too_long)) {
    if (too_long) {
      warn("Failed to parse WAL entry: line longer than " + std::to_string(kMaxLineBytes) + " bytes");
      ++stats.warnings;
      continue;
    }
    // A line that is not UTF-8 is damage like any other unreadable line, not a reason to refuse
    // the whole database.
    if (!is_valid_utf8(line)) {
      warn("Failed to parse WAL entry: stream did not contain valid UTF-8");
      ++stats.warnings;
      continue;
    }
    if (trim_white_space(line).empty()) continue;
    auto entry = parse_log_entry(line);
    if (!entry) {
      warn("Failed to parse WAL entry: " + entry.error().text());
      ++stats.warnings;
      continue;
    }
    if (!verify_entry_checksum(*entry)) {
      warn("Checksum mismatch for entry seq=" + std::to_string(entry->seq) + ", possible corruption");
      ++stats.warnings;
      continue;
    }
    if (entry->op != "put") continue;
    quorl::JsonPtr value;
    if (auto hit = cache.find(entry->value_hash); hit != cache.end()) {
      value = hit->second;
    } else {
      // Only a hexadecimal hash names a value file; any other text could name an arbitrary path.
      fs::path value_path;
      if (is_valid_value_hash(entry->value_hash)) value_path = value_file_path(values_dir, entry->value_hash);
      if (value_path.empty() || !entry_exists(value_path)) {
        warn("Value not found for hash " + entry->value_hash);
        ++stats.warnings;
        continue;
      }
      auto text = read_whole_file(value_path, "Failed to read value: ");
      if (!text) {
        outcome = fail(std::move(text).error());
        break;
      }
      auto parsed = parse_value_text(*text);
      if (!parsed) {
        outcome = fail(std::move(parsed).error());
        break;
      }
      value = std::make_shared<const Json>(std::move(*parsed));
      if (cache.size() >= kValueCacheEntries) cache.clear();
      cache.emplace(entry->value_hash, value);
    }
    VersionedValue v;
    v.value = std::move(value);
    v.timestamp = entry->timestamp;
    v.write_id = entry->value_hash + "_" + std::to_string(entry->timestamp.unix_nanos().value_or(0));
    v.distinction_id = std::move(entry->value_hash);
    v.previous_version = std::move(entry->prev_hash);
    sink(entry->ns, entry->key, std::move(v));
    ++stats.restored;
  }
  if (outcome && err != 0) outcome = fail(storage_os_error("Failed to read line: ", err));
  return outcome;
}

}  // namespace

Result<ReplayStats> replay_log(const fs::path& db_dir, const ReplaySink& sink) {
  const fs::path wal_dir = db_dir / "wal";
  const fs::path values_dir = db_dir / "values";
  ReplayStats stats;
  if (!entry_exists(wal_dir)) return stats;
  std::error_code ec;
  fs::directory_iterator it(wal_dir, ec);
  if (ec) return fail(storage_os_error("Failed to read WAL dir: ", ec.value()));
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(storage_os_error("Failed to read WAL entry: ", ec.value()));
    std::string name = it->path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".wal") == 0 && is_valid_utf8(name)) {
      names.push_back(std::move(name));
    }
  }
  if (ec) return fail(storage_os_error("Failed to read WAL entry: ", ec.value()));
  std::sort(names.begin(), names.end(), segment_name_less);
  ValueCache cache;
  for (const auto& name : names) {
    auto done = replay_segment(wal_dir / name, values_dir, sink, stats, cache);
    if (!done) return fail(std::move(done).error());
  }
  return stats;
}

}  // namespace vessik::persistence
