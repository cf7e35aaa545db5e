// Value files. A store of a hash that another thread is writing joins that write instead of
// seeing the renamed file early and acknowledging before its directory sync.
#include "persistence/value_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "persistence/file_util.h"
#include "persistence/unique_fd.h"
#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/hex.h"

namespace vessik::persistence {

bool is_valid_value_hash(std::string_view hash) { return hash.size() >= 4 && quorl::is_lower_hex(hash); }

std::filesystem::path value_file_path(const std::filesystem::path& values_dir, std::string_view hash) {
  return values_dir / std::string(hash.substr(0, 2)) / std::string(hash.substr(2));
}

void ValueStore::store(std::string_view hash, const quorl::Json& value, Done done) {
  if (hash.size() < 4) return done(fail(DatabaseError::storage("Value hash too short")));
  if (!quorl::is_lower_hex(hash)) return done(fail(DatabaseError::storage("Value hash is not lowercase hexadecimal")));
  bool exists = false;
  {
    std::lock_guard lock(mu_);
    auto it = in_flight_.find(std::string(hash));
    if (it != in_flight_.end()) {
      it->second.push_back(std::move(done));
      return;
    }
    exists = known_.count(std::string(hash)) > 0 || entry_exists(value_file_path(values_dir_, hash));
    if (exists)
      remember_locked(hash);
    else
      in_flight_.emplace(std::string(hash), std::vector<Done>{});
  }
  if (exists) return done(Unit{});
  Result<Unit> result = write_new(hash, value);
  std::vector<Done> waiters;
  {
    std::lock_guard lock(mu_);
    auto it = in_flight_.find(std::string(hash));
    waiters = std::move(it->second);
    in_flight_.erase(it);
    if (result) remember_locked(hash);
  }
  for (auto& w : waiters) w(result);
  done(result);
}

bool ValueStore::known_durable(const std::string& hash) {
  std::lock_guard lock(mu_);
  return known_.count(hash) > 0;
}

void ValueStore::remember_locked(std::string_view hash) {
  if (known_.size() >= kKnownMax) known_.clear();
  known_.emplace(hash);
}

Result<Unit> ValueStore::write_new(std::string_view hash, const quorl::Json& value) {
  const fs::path dir = values_dir_ / std::string(hash.substr(0, 2));
  const fs::path file = dir / std::string(hash.substr(2));
  fs::path tmp = file;
  tmp += ".tmp";
  // A new D2 directory is made without waiting for its own sync: the sync of the parent runs after
  // the content's, when the journal has usually committed both, so it rarely costs a commit more.
  bool new_dir = false;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const bool fresh = ::stat(values_dir_.c_str(), &st) != 0;
    auto parent = create_directories_durable(values_dir_, "Failed to create value dir: ");
    if (!parent) return parent;
    // A new store makes all 256 D2 directories at once, so that the first values of a database do
    // not each pay a directory sync of their own.
    for (int i = 0; fresh && i < 256; ++i) {
      const char name[3] = {quorl::kHexDigits[i >> 4], quorl::kHexDigits[i & 15], 0};
      const fs::path sub = values_dir_ / name;
      if (::mkdir(sub.c_str(), 0777) != 0 && errno != EEXIST) return fail(storage_os_error("Failed to create value dir: ", errno));
    }
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return fail(storage_os_error("Failed to create value dir: ", errno));
    if (::stat(dir.c_str(), &st) != 0) return fail(storage_os_error("Failed to create value dir: ", errno));
    if (!S_ISDIR(st.st_mode)) return fail(storage_os_error("Failed to create value dir: ", ENOTDIR));
    // Also after losing a race to another creator: its parent sync may not have happened yet.
    new_dir = true;
  }
  std::string text = quorl::canonical_json(value);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(storage_os_error("Failed to write value: ", errno));
  int err = write_all(fd.get(), text.data(), text.size());
  // The content must be on the device before the rename makes it visible under its final name.
  if (err == 0 && ::fdatasync(fd.get()) != 0) err = errno;
  fd.reset();
  if (err != 0) return fail(storage_os_error("Failed to write value: ", err));
  if (new_dir) {
    auto synced = sync_directory(values_dir_);
    if (!synced) return fail(DatabaseError::storage("Failed to create value dir: " + synced.error().text()));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(storage_os_error("Failed to rename value: ", errno));
  auto synced = sync_directory(dir);
  if (!synced) return fail(DatabaseError::storage("Failed to sync value dir: " + synced.error().text()));
  return Unit{};
}

}  // namespace vessik::persistence
