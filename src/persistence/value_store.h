// Content-addressed value files: "values"/D2/REST holds the canonical JSON text of the value whose
// distinction is D2+REST. A file is written once under REST.tmp, synced, renamed into place and
// its directory synced, so a value file that exists is complete and, once store() returns,
// durable. Concurrent stores of one hash share the first writer's work.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
  explicit ValueStore(std::filesystem::path values_dir) : values_dir_(std::move(values_dir)) {}

  // Makes the value file of `hash` exist and be durable. Existing content is not compared.
  Result<Unit> store(std::string_view hash, const quorl::Json& value);

  const std::filesystem::path& values_dir() const { return values_dir_; }

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<Unit> result;
  };

  Result<Unit> write_new(std::string_view hash, const quorl::Json& value);

  std::filesystem::path values_dir_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> in_flight_;
};

}  // namespace vessik::persistence
