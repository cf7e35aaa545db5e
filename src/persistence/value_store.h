// Content-addressed value files: "values"/D2/REST holds the canonical JSON text of the value whose
// distinction is D2+REST. A file is written once under REST.tmp, synced, renamed into place and
// its directory synced, so a value file that exists is complete and, once a store reports
// success, durable. Concurrent stores of one hash share the first writer's work and its result.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorl/src/primitives/json.h"
#include "types/database_error.h"

namespace vessik::persistence {

// A value hash names a file only when it is 4 or more lowercase hexadecimal digits; anything
// else could name an arbitrary path.
bool is_valid_value_hash(std::string_view hash);

// values_dir/D2/REST for a valid hash.
std::filesystem::path value_file_path(const std::filesystem::path& values_dir, std::string_view hash);

class ValueStore {
 public:
  using Done = std::function<void(const Result<Unit>&)>;

  explicit ValueStore(std::filesystem::path values_dir) : values_dir_(std::move(values_dir)) {}

  // Makes the value file of `hash` exist and be durable, then calls `done` exactly once. When
  // this call writes the file it blocks for the write and calls `done` itself; when another
  // store of the same hash is writing it, `done` is handed to that writer and this call returns
  // at once. Existing content is not compared.
  void store(std::string_view hash, const quorl::Json& value, Done done);

  // True when this store has recently seen the value file of `hash` durable: a store of it would
  // touch no file. Memory only, so callers may ask from any thread.
  bool known_durable(const std::string& hash);

  const std::filesystem::path& values_dir() const { return values_dir_; }

 private:
  Result<Unit> write_new(std::string_view hash, const quorl::Json& value);
  void remember_locked(std::string_view hash);

  std::filesystem::path values_dir_;
  std::mutex mu_;
  // Hashes being written, with the stores waiting for them. An entry leaves only once the file
  // and its directory entry are durable, so nobody acknowledges on a rename not yet synced.
  std::unordered_map<std::string, std::vector<Done>> in_flight_;
  // Bounded: emptied when full, after which existence tests on disk refill it.
  static constexpr size_t kKnownMax = 4096;
  std::unordered_set<std::string> known_;
};

}  // namespace vessik::persistence
