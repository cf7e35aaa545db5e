// Value files. A store of a hash that another thread is writing waits for that write to be
// durable instead of seeing the renamed file early and acknowledging before its directory sync.
#include "persistence/value_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "persistence/file_util.h"
#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/hex.h"

namespace vessik::persistence {

bool is_valid_value_hash(std::string_view hash) { return hash.size() >= 4 && quorl::is_lower_hex(hash); }

std::filesystem::path value_file_path(const std::filesystem::path& values_dir, std::string_view hash) {
  return values_dir / std::string(hash.substr(0, 2)) / std::string(hash.substr(2));
}

Result<Unit> ValueStore::store(std::string_view hash, const quorl::Json& value) {
  if (hash.size() < 4) return fail(DatabaseError::storage("Value hash too short"));
  if (!quorl::is_lower_hex(hash)) return fail(DatabaseError::storage("Value hash is not lowercase hexadecimal"));
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    auto it = in_flight_.find(std::string(hash));
    if (it != in_flight_.end()) {
      flight = it->second;
    } else {
      if (entry_exists(value_file_path(values_dir_, hash))) return Unit{};
      flight = std::make_shared<Flight>();
      in_flight_.emplace(std::string(hash), flight);
      leader = true;
    }
  }
  if (!leader) {
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->done; });
    return flight->result;
  }
  Result<Unit> result = write_new(hash, value);
  {
    std::lock_guard lock(mu_);
    in_flight_.erase(std::string(hash));
  }
  {
    std::lock_guard lock(flight->mu);
    flight->result = result;
    flight->done = true;
  }
  flight->cv.notify_all();
  return result;
}

Result<Unit> ValueStore::write_new(std::string_view hash, const quorl::Json& value) {
  const fs::path dir = values_dir_ / std::string(hash.substr(0, 2));
  const fs::path file = dir / std::string(hash.substr(2));
  fs::path tmp = file;
  tmp += ".tmp";
  auto made = create_directories_durable(dir, "Failed to create value dir: ");
  if (!made) return made;
  std::string text = quorl::canonical_json(value);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(storage_os_error("Failed to write value: ", errno));
  int err = write_all(fd, text.data(), text.size());
  // The content must be on the device before the rename makes it visible under its final name.
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) return fail(storage_os_error("Failed to write value: ", err));
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(storage_os_error("Failed to rename value: ", errno));
  auto synced = sync_directory(dir);
  if (!synced) return fail(DatabaseError::storage("Failed to sync value dir: " + synced.error().text()));
  return Unit{};
}

}  // namespace vessik::persistence
