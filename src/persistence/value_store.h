// Content-addressed value files: "values"/D2/REST holds the canonical JSON text of the value whose
// distinction is D2+REST. A file is written once under REST.tmp, synced, renamed into place and
// its directory synced, so a value file that exists is complete and, once a store reports
// success, durable. Values are stored a group at a time: the files of a group are written and
// synced side by side, and each directory they land in is synced once for the whole group.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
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
  struct Pending {
    std::string_view hash;
    const quorl::Json* value;  // null stands for JSON null
  };

  explicit ValueStore(std::filesystem::path values_dir) : values_dir_(std::move(values_dir)) {}

  // Makes the value file of every pending hash (all distinct) exist and be durable, and returns
  // one result per hash: a failure fails only the hashes it touches. Blocks for the file work,
  // spreading it over the runtime's blocking pool. Calls must not overlap (the log's single
  // flusher makes them), so one hash is never written twice at once. Existing content is not
  // compared.
  std::vector<Result<Unit>> store_group(std::span<const Pending> values);

  const std::filesystem::path& values_dir() const { return values_dir_; }

 private:
  struct Dir;
  // Creates the D2 directory if missing; true when this call created it (or another may have
  // without syncing its parent yet).
  Result<bool> ensure_dir(const std::filesystem::path& dir);
  // The new files values[which[...]] written, synced and renamed into place; failures go to
  // their results.
  void write_files(std::span<const Pending> values, std::span<const size_t> which, std::vector<Result<Unit>>& results);
  void remember(std::string_view hash);

  std::filesystem::path values_dir_;
  // Hashes whose files this process has seen durable; bounded: emptied when full, after which
  // existence tests on disk refill it.
  static constexpr size_t kKnownMax = 4096;
  // New files of a group held open at once (a batch's values go in slices of this many).
  static constexpr size_t kOpenMax = 256;
  std::unordered_set<std::string> known_;
};

}  // namespace vessik::persistence
