// Value files, stored a group at a time. The order within a group: what stands under each name not
// known durable examined, then every missing or differing file written, synced and renamed (side
// by side on the blocking pool), then the parent of any new D2 directory synced,
// then each D2 directory that received a file synced once (side by side too); a large group takes
// file-system syncs instead (write_files_by_syncfs). Syncs issued
// together share the file system's journal commits, so a group costs far less than its values
// stored one by one. The store's state (the hashes known durable) belongs to its one caller.
#include "persistence/value_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_map>

#include "persistence/dir_files.h"
#include "persistence/unique_fd.h"
#include "quorl/src/primitives/hex.h"
#include "runtime/parallel_for.h"
#include "runtime/runtime.h"

namespace vessik::persistence {

bool is_valid_value_hash(std::string_view hash) { return hash.size() >= 4 && quorl::is_lower_hex(hash); }

std::filesystem::path value_file_path(const std::filesystem::path& values_dir, std::string_view hash) {
  return values_dir / std::string(hash.substr(0, 2)) / std::string(hash.substr(2));
}

// A D2 directory touched by a group, with the group's values whose durability waits for its sync.
struct ValueStore::Dir {
  std::string name;
  std::vector<size_t> members;
  bool created = false;
  UniqueFd fd;
};

namespace {

// File work of a group runs on every pool thread but the caller's own.
size_t pool_helpers() { return std::max<size_t>(1, runtime::Runtime::get().blocking_thread_count()) - 1; }

// A value's file and its temporary, as names in its D2 folder.
std::string file_name(std::string_view hash) { return std::string(hash.substr(2)); }
std::string temporary_name(std::string_view hash) { return file_name(hash) + ".tmp"; }

constexpr std::string_view kCreateDirText = "Failed to create value dir: ";

}  // namespace

std::vector<Result<Unit>> ValueStore::store_group(std::span<const Pending> values, std::vector<bool>* created) {
  std::vector<Result<Unit>> results(values.size(), Unit{});
  if (created) created->assign(values.size(), false);
  std::vector<Dir> dirs;
  std::unordered_map<std::string_view, size_t> dir_index;
  std::vector<size_t> unknown;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string_view hash = values[i].hash;
    if (hash.size() < 4) {
      results[i] = fail(DatabaseError::storage("Value hash too short"));
      continue;
    }
    if (!quorl::is_lower_hex(hash)) {
      results[i] = fail(DatabaseError::storage("Value hash is not lowercase hexadecimal"));
      continue;
    }
    if (known_.count(std::string(hash)) > 0) continue;
    auto [at, added] = dir_index.try_emplace(hash.substr(0, 2), dirs.size());
    if (added) dirs.push_back(Dir{std::string(hash.substr(0, 2)), {}, false, {}});
    dirs[at->second].members.push_back(i);
    unknown.push_back(i);
  }
  if (dirs.empty()) return results;

  // The folders first: every file of a value is then looked at and made through the folder opened,
  // so nothing is written through a link planted where a folder belongs.
  bool any_created = false;
  std::vector<int> folder(values.size(), -1);
  for (Dir& d : dirs) {
    auto opened = open_folder(d.name, d.created);
    if (!opened) {
      for (size_t i : d.members) results[i] = fail(opened.error());
      d.members.clear();
      continue;
    }
    d.fd = std::move(*opened);
    any_created |= d.created;
    for (size_t i : d.members) folder[i] = d.fd.get();
  }
  std::erase_if(unknown, [&](size_t i) { return !results[i]; });

  // A file found whole on disk but not seen durable here may be the rename of a writer that died
  // (or failed) before its directory sync: it is not rewritten, but its directory is still synced.
  // Anything else under the name (cut short by a crash, edited, a link) is replaced.
  std::vector<OnDisk> found(unknown.size());
  runtime::parallel_for(unknown.size(), pool_helpers(),
                        [&](size_t k) { found[k] = examine(values[unknown[k]], folder[unknown[k]]); });
  std::vector<size_t> to_write;
  std::vector<bool> fresh(values.size(), false);
  for (size_t k = 0; k < unknown.size(); ++k) {
    if (found[k] == OnDisk::kSame) continue;
    to_write.push_back(unknown[k]);
    fresh[unknown[k]] = found[k] == OnDisk::kAbsent;
  }

  const bool by_syncfs =
      choice_.use_syncfs(to_write.size()) && write_files_by_syncfs(values, to_write, folder, results);
  const auto per_file_start = std::chrono::steady_clock::now();
  for (size_t from = 0; !by_syncfs && from < to_write.size(); from += kOpenMax) {
    const size_t count = std::min(kOpenMax, to_write.size() - from);
    write_files(values, std::span<const size_t>(to_write).subspan(from, count), folder, results);
  }
  if (!by_syncfs) {
    choice_.per_file_took(std::chrono::duration<double>(std::chrono::steady_clock::now() - per_file_start).count(),
                          to_write.size());
  }
  // The second file-system sync made every new entry durable, the parents of new directories too.
  if (by_syncfs) any_created = false;
  if (any_created) {
    // After the content syncs, when the journal has usually committed the new entries already.
    auto synced = sync_directory(values_dir_);
    if (!synced) {
      auto error = fail(DatabaseError::storage(std::string(kCreateDirText) + synced.error().text()));
      for (Dir& d : dirs) {
        if (!d.created) continue;
        for (size_t i : d.members) results[i] = error;
      }
    }
  }
  for (Dir& d : dirs) std::erase_if(d.members, [&](size_t i) { return !results[i]; });
  std::erase_if(dirs, [&](const Dir& d) { return d.members.empty() || by_syncfs; });
  runtime::parallel_for(dirs.size(), pool_helpers(), [&](size_t k) {
    const int err = sync_file(dirs[k].fd.get());
    if (err == 0) return;
    auto error =
        fail(DatabaseError::storage("Failed to sync value dir: Failed to sync directory: " + os_error_text(err)));
    for (size_t i : dirs[k].members) results[i] = error;
  });
  for (size_t i = 0; i < values.size(); ++i) {
    if (results[i]) remember(values[i].hash);
  }
  if (created) *created = std::move(fresh);
  return results;
}

bool GroupSyncChoice::use_syncfs(size_t new_files) {
  if (new_files < kFloor) return false;
  if (syncfs_seconds_ < per_file_seconds_ * static_cast<double>(new_files)) return true;
  syncfs_seconds_ *= kForget;
  return false;
}

void GroupSyncChoice::per_file_took(double seconds, size_t files) {
  if (files < kMeasureMin) return;
  per_file_seconds_ += kLearn * (seconds / static_cast<double>(files) - per_file_seconds_);
}

void GroupSyncChoice::syncfs_took(double seconds) { syncfs_seconds_ += kLearn * (seconds - syncfs_seconds_); }

void ValueStore::remove(std::span<const std::string_view> hashes) {
  for (std::string_view hash : hashes) {
    known_.erase(std::string(hash));
    // Nothing names the file, so a removal lost to a crash only leaves an unused file behind; and
    // one whose folder is no longer a directory of ours has nothing to remove.
    std::string other;
    auto dir = open_directory_if_present(values_dir_ / std::string(hash.substr(0, 2)), "", other);
    if (dir && *dir) (void)::unlinkat(dir->get(), file_name(hash).c_str(), 0);
  }
}

ValueStore::OnDisk ValueStore::examine(const Pending& p, int folder) const {
  // Not through a link, and not blocking on a FIFO: anything but a regular file is replaced.
  auto file = open_if_present_at(folder, file_name(p.hash), value_file_path(values_dir_, p.hash), O_RDONLY, "");
  if (!file) return OnDisk::kDifferent;
  if (!*file) return OnDisk::kAbsent;
  const std::string_view text = p.text;
  if ((*file)->size != text.size()) return OnDisk::kDifferent;
  std::string held;
  held.reserve(text.size());
  if (read_up_to((*file)->fd.get(), text.size(), held) != 0) return OnDisk::kDifferent;
  return held == text ? OnDisk::kSame : OnDisk::kDifferent;
}

void ValueStore::remember(std::string_view hash) {
  if (known_.size() >= kKnownMax) known_.clear();
  known_.emplace(hash);
}

Result<UniqueFd> ValueStore::open_folder(const std::string& name, bool& created) {
  const fs::path dir = values_dir_ / name;
  created = false;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd) return fd;
  // "values" itself may be a link an operator made on purpose (followed); a file or a FIFO there
  // would fail every new value for good.
  auto room = clear_for_directory(values_dir_, kCreateDirText);
  if (!room) return fail(room.error());
  struct stat st;
  const bool fresh = ::stat(values_dir_.c_str(), &st) != 0;
  auto parent = create_directories_durable(values_dir_, kCreateDirText);
  if (!parent) return fail(parent.error());
  // A new store makes all 256 D2 directories at once, so that the first values of a database do
  // not each pay a directory sync of their own.
  for (int i = 0; fresh && i < 256; ++i) {
    const char sub[3] = {quorl::kHexDigits[i >> 4], quorl::kHexDigits[i & 15], 0};
    if (::mkdir((values_dir_ / sub).c_str(), 0777) != 0 && errno != EEXIST)
      return fail(storage_os_error(kCreateDirText, errno));
  }
  bool made = false;
  auto opened = open_or_make_directory(dir, kCreateDirText, made);
  if (!opened) return fail(opened.error());
  created = true;
  return std::move(*opened);
}

// Writeback of every file is started before any is synced: the blocks are then allocated in one
// journal transaction, which the first sync commits for all, instead of each sync waiting for a
// commit of its own. The writeback starts are issued from one thread, as allocations issued side
// by side contend in the file system and end up in more transactions.
void ValueStore::write_files(std::span<const Pending> values, std::span<const size_t> which,
                             std::span<const int> folder, std::vector<Result<Unit>>& results) {
  std::vector<UniqueFd> fds(which.size());
  runtime::parallel_for(which.size(), pool_helpers(), [&](size_t k) {
    fds[k] = write_temporary(values[which[k]], folder[which[k]], results[which[k]]);
  });
  // Only a hint to start writing: a failure shows again in the sync below.
  for (const UniqueFd& fd : fds) {
    if (fd) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  runtime::parallel_for(which.size(), pool_helpers(), [&](size_t k) {
    if (!fds[k]) return;
    // The content must be on the device before the rename makes it visible under its final name.
    const int err = sync_data(fds[k].get());
    fds[k].reset();
    const Pending& p = values[which[k]];
    if (err != 0) {
      discard_temporary(p.hash, folder[which[k]], storage_os_error("Failed to write value: ", err), results[which[k]]);
    } else {
      rename_into_place(p.hash, folder[which[k]], results[which[k]]);
    }
  });
}

// Order: every file written and closed; one file-system sync, after which their content is on
// the device; the renames; a second sync, after which the new names (and any new directory) are.
// The syncs report the write-back errors of the whole file system since `root` was opened, so a
// failing one fails every file of the group: none of them is known durable.
bool ValueStore::write_files_by_syncfs(std::span<const Pending> values, std::span<const size_t> which,
                                       std::span<const int> folder, std::vector<Result<Unit>>& results) {
  UniqueFd root(::open(values_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return false;
  runtime::parallel_for(which.size(), pool_helpers(), [&](size_t k) {
    (void)write_temporary(values[which[k]], folder[which[k]], results[which[k]]);
  });
  // Only the syncs are timed: writing and renaming the files costs the same on either path.
  std::chrono::duration<double> synced{0};
  auto timed_syncfs = [&] {
    const auto start = std::chrono::steady_clock::now();
    const int err = syncfs_(root.get()) != 0 ? errno : 0;
    synced += std::chrono::steady_clock::now() - start;
    return err;
  };
  if (const int err = timed_syncfs(); err != 0) {
    const DatabaseError error = storage_os_error("Failed to write value: ", err);
    for (size_t i : which) {
      if (results[i]) discard_temporary(values[i].hash, folder[i], error, results[i]);
    }
  }
  runtime::parallel_for(which.size(), pool_helpers(), [&](size_t k) {
    if (results[which[k]]) rename_into_place(values[which[k]].hash, folder[which[k]], results[which[k]]);
  });
  const int second_err = timed_syncfs();
  choice_.syncfs_took(synced.count());
  if (second_err != 0) {
    // Stands for every directory sync of the group, those of files found on disk included.
    const DatabaseError error = storage_os_error("Failed to sync value dir: ", second_err);
    for (size_t i = 0; i < values.size(); ++i) {
      if (results[i] && known_.count(std::string(values[i].hash)) == 0) results[i] = fail(error);
    }
  }
  return true;
}

UniqueFd ValueStore::write_temporary(const Pending& p, int folder, Result<Unit>& result) {
  // Whatever stands under the temporary's name (left by a crash, or planted) is cleared first.
  fs::path shown = value_file_path(values_dir_, p.hash);
  shown += ".tmp";
  auto fd = create_temporary_at(folder, temporary_name(p.hash), shown, "Failed to write value: ");
  if (!fd) {
    result = fail(std::move(fd).error());
    return UniqueFd();
  }
  if (const int err = write_all(fd->get(), p.text.data(), p.text.size()); err != 0) {
    fd->reset();
    discard_temporary(p.hash, folder, storage_os_error("Failed to write value: ", err), result);
    return UniqueFd();
  }
  return std::move(*fd);
}

// A temporary file that will not be renamed is removed, so a failed write leaves nothing behind
// (removing needs no free space).
void ValueStore::discard_temporary(std::string_view hash, int folder, DatabaseError error, Result<Unit>& result) {
  (void)::unlinkat(folder, temporary_name(hash).c_str(), 0);
  result = fail(std::move(error));
}

// Anything standing under the final name (a directory too) is replaced.
void ValueStore::rename_into_place(std::string_view hash, int folder, Result<Unit>& result) {
  auto renamed = rename_into_place_at(folder, temporary_name(hash), file_name(hash), value_file_path(values_dir_, hash),
                                      "Failed to rename value: ");
  if (!renamed) discard_temporary(hash, folder, std::move(renamed).error(), result);
}

void remove_stale_temporaries(const fs::path& values_dir) {
  std::vector<std::string> subdirs;
  std::error_code ec;
  for (fs::directory_iterator it(values_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() == 2 && quorl::is_lower_hex(name)) subdirs.push_back(std::move(name));
  }
  runtime::parallel_for(subdirs.size(), pool_helpers(), [&](size_t k) {
    UniqueFd dir(::open((values_dir / subdirs[k]).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    DIR* listing = ::fdopendir(::dup(dir.get()));
    if (!listing) return;
    while (const dirent* e = ::readdir(listing)) {
      const std::string name = e->d_name;
      // Whatever it is: a directory too, which would otherwise fail every write of its value.
      if (name.size() > 4 && name.ends_with(".tmp"))
        (void)clear_name_at(dir.get(), name, values_dir / subdirs[k] / name);
    }
    ::closedir(listing);
  });
}

}  // namespace vessik::persistence
