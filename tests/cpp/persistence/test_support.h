// Helpers shared by the persistence tests: scratch directories, versions, stderr capture, and
// appends that wait (with a deadline) on the log's asynchronous completion.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/hex.h"
#include "quorl/src/primitives/siphash.h"
#include "persistence/wal_writer.h"
#include "runtime/run_sync.h"
#include "types/records.h"

namespace vessik::persistence::testing {

namespace fs = std::filesystem;

inline fs::path scratch_dir(const std::string& name) {
  static std::atomic<int> counter{0};
  fs::path p = fs::temp_directory_path() /
               ("vessik_wal_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + name);
  fs::remove_all(p);
  return p;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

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

// Captures what is written to file descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    path_ = scratch_dir("stderr");
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      ::close(fd_);
      saved_ = -1;
    }
    std::string text = read_file(path_);
    fs::remove(path_);
    return text;
  }
  ~StderrCapture() { finish(); }

 private:
  fs::path path_;
  int fd_ = -1;
  int saved_ = -1;
};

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

}  // namespace vessik::persistence::testing
