// Value files, stored a group at a time. The order within a group: what stands under each name not
// known durable examined, then every missing or differing file written, synced and renamed (side
// by side on the blocking pool), then the parent of any new D2 directory synced,
// then each D2 directory that received a file synced once (side by side too); a large group takes
// file-system syncs instead (write_files_by_syncfs). A large group's steps take a folder per pool
// thread, or a window of folders at a time, and let them go (see kOpenMax). Syncs issued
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
  UniqueFd fd;  // open while its files are at work (for the whole group when it keeps them open)
  dev_t dev = 0;
  ino_t ino = 0;
};

// One store_group call: its values, their results, and the folders they land in, in windows.
struct ValueStore::Group {
  std::span<const Pending> values;
  std::vector<Result<Unit>> results;
  std::vector<Dir> dirs;
  // Folders open together while their files are written one sync each, every file held open
  // until its sync. A group of one such window keeps its folders open throughout; otherwise each
  // step opens a folder for its values and lets it go (see for_each_folder).
  std::vector<std::span<Dir>> file_windows;
  bool keep_open = false;
  std::vector<int> folder;  // each value's folder while its window is open, else -1
  // Per value, written side by side (so not a packed vector<bool>).
  std::vector<char> write;  // what stands under its name is to be replaced
  std::vector<char> fresh;  // nothing stood under its name
  bool any_created = false;

  bool live(size_t i) const { return static_cast<bool>(results[i]); }
  // The window's values not failed yet (only those to write when `writing`), in the group's order:
  // as their hashes are, the values that pool threads take side by side then lie in different
  // folders, whose entries each allow one change at a time.
  std::vector<size_t> members_in(std::span<const Dir> window, bool writing) const {
    std::vector<size_t> out;
    for (const Dir& d : window) {
      for (size_t i : d.members) {
        if (live(i) && (!writing || write[i])) out.push_back(i);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  bool any_live(const Dir& d) const {
    return std::any_of(d.members.begin(), d.members.end(), [&](size_t i) { return live(i); });
  }
};

namespace {

// File work of a group runs on every pool thread but the caller's own.
size_t pool_helpers() { return std::max<size_t>(1, runtime::Runtime::get().blocking_thread_count()) - 1; }

// A value's file and its temporary, as names in its D2 folder.
std::string file_name(std::string_view hash) { return std::string(hash.substr(2)); }
std::string temporary_name(std::string_view hash) { return file_name(hash) + ".tmp"; }

constexpr std::string_view kCreateDirText = "Failed to create value dir: ";
constexpr std::string_view kWriteText = "Failed to write value: ";
constexpr std::string_view kRenameText = "Failed to rename value: ";
constexpr std::string_view kSyncDirText = "Failed to sync value dir: ";
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Runs of consecutive folders that need at most `budget` descriptors together, one for each folder
// and one for each of its values; a folder that needs more has a run of its own.
template <class Dir>
std::vector<std::span<Dir>> windows_of(std::span<Dir> dirs, size_t budget) {
  std::vector<std::span<Dir>> windows;
  size_t begin = 0, used = 0;
  for (size_t d = 0; d < dirs.size(); ++d) {
    const size_t cost = 1 + dirs[d].members.size();
    if (d > begin && used + cost > budget) {
      windows.push_back(dirs.subspan(begin, d - begin));
      begin = d;
      used = 0;
    }
    used += cost;
  }
  if (begin < dirs.size()) windows.push_back(dirs.subspan(begin));
  return windows;
}

}  // namespace

std::vector<Result<Unit>> ValueStore::store_group(std::span<const Pending> values, std::vector<bool>* created) {
  Group g;
  g.values = values;
  g.results.assign(values.size(), Unit{});
  g.folder.assign(values.size(), -1);
  g.write.assign(values.size(), false);
  g.fresh.assign(values.size(), false);
  if (created) created->assign(values.size(), false);
  std::unordered_map<std::string_view, size_t> dir_index;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string_view hash = values[i].hash;
    if (hash.size() < 4) {
      g.results[i] = fail(DatabaseError::storage("Value hash too short"));
      continue;
    }
    if (!quorl::is_lower_hex(hash)) {
      g.results[i] = fail(DatabaseError::storage("Value hash is not lowercase hexadecimal"));
      continue;
    }
    if (known_.count(std::string(hash)) > 0) continue;
    auto [at, added] = dir_index.try_emplace(hash.substr(0, 2), g.dirs.size());
    if (added) g.dirs.push_back(Dir{std::string(hash.substr(0, 2)), {}, false, {}, 0, 0});
    g.dirs[at->second].members.push_back(i);
  }
  if (g.dirs.empty()) return std::move(g.results);
  g.file_windows = windows_of(std::span<Dir>(g.dirs), open_max_);
  g.keep_open = g.file_windows.size() == 1;

  open_folders(g);
  examine_all(g);
  size_t to_write = 0;
  for (size_t i = 0; i < values.size(); ++i) to_write += g.write[i] ? 1 : 0;
  const bool by_syncfs = choice_.use_syncfs(to_write) && write_files_by_syncfs(g);
  if (!by_syncfs) {
    const auto per_file_start = std::chrono::steady_clock::now();
    write_per_file(g);
    choice_.per_file_took(std::chrono::duration<double>(std::chrono::steady_clock::now() - per_file_start).count(),
                          to_write);
  }
  // The second file-system sync made every new entry durable, the parents of new directories too.
  if (g.any_created && !by_syncfs) {
    // After the content syncs, when the journal has usually committed the new entries already.
    auto synced = sync_directory(values_dir_);
    if (!synced) {
      auto error = fail(DatabaseError::storage(std::string(kCreateDirText) + synced.error().text()));
      for (Dir& d : g.dirs) {
        if (!d.created) continue;
        for (size_t i : d.members) g.results[i] = error;
      }
    }
  }
  if (!by_syncfs) sync_folders(g);
  for (size_t i = 0; i < values.size(); ++i) {
    if (g.results[i]) remember(values[i].hash);
  }
  if (created) created->assign(g.fresh.begin(), g.fresh.end());
  return std::move(g.results);
}

// A file found whole on disk but not seen durable here may be the rename of a writer that died (or
// failed) before its directory sync: it is not rewritten, but its directory is still synced.
// Anything else under the name (cut short by a crash, edited, a link) is replaced. The folders are
// opened first: every file of a value is then looked at and made through the folder opened, so
// nothing is written through a link planted where a folder belongs.
void ValueStore::examine_all(Group& g) {
  for_each_folder(g, kWriteText, [&](Dir& d, int folder) {
    for (size_t i : d.members) {
      const OnDisk found = examine(g.values[i], folder);
      g.write[i] = found != OnDisk::kSame;
      g.fresh[i] = found == OnDisk::kAbsent;
    }
  });
}

void ValueStore::write_per_file(Group& g) {
  for (std::span<Dir> window : g.file_windows) {
    open_window(g, window, kWriteText);
    const std::vector<size_t> which = g.members_in(window, true);
    // A folder alone in its window may hold more new files than the window has room for.
    const size_t slice = open_max_ - std::min(open_max_ - 1, window.size());
    for (size_t from = 0; from < which.size(); from += slice) {
      const size_t count = std::min(slice, which.size() - from);
      write_files(g.values, std::span<const size_t>(which).subspan(from, count), g.folder, g.results);
    }
    close_window(g, window);
  }
}

void ValueStore::sync_folders(Group& g) {
  for_each_folder(g, kSyncDirText, [&](Dir& d, int folder) {
    const int err = sync_file(folder);
    if (err == 0) return;
    auto error =
        fail(DatabaseError::storage(std::string(kSyncDirText) + "Failed to sync directory: " + os_error_text(err)));
    for (size_t i : d.members) {
      if (g.live(i)) g.results[i] = error;
    }
  });
}

// First, one at a time, as they may be made (and a new store's 256 with the first).
void ValueStore::open_folders(Group& g) {
  for (Dir& d : g.dirs) {
    auto opened = open_folder(d.name, d.created);
    struct stat st{};
    if (opened && !g.keep_open && ::fstat(opened->get(), &st) != 0) {
      const int err = errno;
      opened = fail(storage_os_error(kCreateDirText, err));
    }
    if (!opened) {
      for (size_t i : d.members) g.results[i] = fail(opened.error());
      continue;
    }
    g.any_created |= d.created;
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    if (g.keep_open) d.fd = std::move(*opened);
  }
}

void ValueStore::for_each_folder(Group& g, std::string_view prefix, const std::function<void(Dir&, int)>& work) {
  std::vector<Dir*> dirs;
  for (Dir& d : g.dirs) {
    if (g.any_live(d)) dirs.push_back(&d);
  }
  runtime::parallel_for(dirs.size(), pool_helpers(), [&](size_t k) {
    Dir& d = *dirs[k];
    if (d.fd) return work(d, d.fd.get());
    auto opened = reopen_folder(d, prefix);
    if (!opened) {
      for (size_t i : d.members) {
        if (g.live(i)) g.results[i] = fail(opened.error());
      }
      return;
    }
    work(d, opened->get());
  });
}

void ValueStore::open_window(Group& g, std::span<Dir> window, std::string_view prefix) {
  for (Dir& d : window) {
    if (!d.fd && g.any_live(d)) {
      auto opened = reopen_folder(d, prefix);
      if (!opened) {
        for (size_t i : d.members) {
          if (g.live(i)) g.results[i] = fail(opened.error());
        }
        continue;
      }
      d.fd = std::move(*opened);
    }
    for (size_t i : d.members) g.folder[i] = d.fd.get();
  }
}

void ValueStore::close_window(Group& g, std::span<Dir> window) {
  if (g.keep_open) return;
  for (Dir& d : window) {
    d.fd.reset();
    for (size_t i : d.members) g.folder[i] = -1;
  }
}

Result<UniqueFd> ValueStore::reopen_folder(const Dir& d, std::string_view prefix) const {
  const fs::path dir = values_dir_ / d.name;
  UniqueFd fd(::open(dir.c_str(), kFolderFlags));
  struct stat st;
  const int err = !fd || ::fstat(fd.get(), &st) != 0 ? errno : 0;
  if (err != 0) return fail(storage_os_error(std::string(prefix) + dir.string() + ": ", err));
  if (st.st_dev != d.dev || st.st_ino != d.ino)
    return fail(
        DatabaseError::storage(std::string(prefix) + dir.string() + " was replaced while its values were written"));
  return fd;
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
  UniqueFd fd(::open(dir.c_str(), kFolderFlags));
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
bool ValueStore::write_files_by_syncfs(Group& g) {
  UniqueFd root(::open(values_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return false;
  for_each_folder(g, kWriteText, [&](Dir& d, int folder) {
    for (size_t i : d.members) {
      if (g.live(i) && g.write[i]) (void)write_temporary(g.values[i], folder, g.results[i]);
    }
  });
  // Only the syncs are timed: writing and renaming the files costs the same on either path.
  std::chrono::duration<double> synced{0};
  auto timed_syncfs = [&] {
    const auto start = std::chrono::steady_clock::now();
    const int err = syncfs_(root.get()) != 0 ? errno : 0;
    synced += std::chrono::steady_clock::now() - start;
    return err;
  };
  const int first_err = timed_syncfs();
  const DatabaseError unsynced = storage_os_error(kWriteText, first_err);
  for_each_folder(g, kRenameText, [&](Dir& d, int folder) {
    for (size_t i : d.members) {
      if (!g.live(i) || !g.write[i]) continue;
      if (first_err != 0) {
        discard_temporary(g.values[i].hash, folder, unsynced, g.results[i]);
      } else {
        rename_into_place(g.values[i].hash, folder, g.results[i]);
      }
    }
  });
  const int second_err = timed_syncfs();
  choice_.syncfs_took(synced.count());
  if (second_err != 0) {
    // Stands for every directory sync of the group, those of files found on disk included.
    const DatabaseError error = storage_os_error(kSyncDirText, second_err);
    for (size_t i = 0; i < g.values.size(); ++i) {
      if (g.results[i] && known_.count(std::string(g.values[i].hash)) == 0) g.results[i] = fail(error);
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
