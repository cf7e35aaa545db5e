// Content-addressed value files: "values"/D2/REST holds the canonical JSON text of the value whose
// distinction is D2+REST. A file is written under REST.tmp (created anew, never through a link),
// synced, renamed into place (replacing whatever stands there) and its directory synced, so once a store reports
// success the value file is a complete, durable regular file. The D2 folders are the store's own and
// never a link: each is opened without following one (what stands under its name and is no
// directory is cleared and the folder made anew), and every file in it is examined, created,
// renamed and removed through the folder so opened. A file found under the name that this process has not
// made durable itself is compared with the value first and rewritten when it differs. Values are
// stored a group at a time: the files of a group are written and synced side by side, and each
// directory they land in is synced once for the whole group. A group that fits in kOpenMax
// descriptors keeps its folders open throughout; a larger one opens a folder for each step (by a
// pool thread, or a window at a time for files synced one by one) and checks that it is the same
// directory, so what it holds open stays bounded whatever its size.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "persistence/unique_fd.h"
#include "quorl/src/primitives/json.h"
#include "types/database_error.h"

namespace vessik::persistence {

// A value hash names a file only when it is 4 or more lowercase hexadecimal digits; anything
// else could name an arbitrary path.
bool is_valid_value_hash(std::string_view hash);

// values_dir/D2/REST for a valid hash.
std::filesystem::path value_file_path(const std::filesystem::path& values_dir, std::string_view hash);

// How a group's new value files are made durable: by a sync per file and per directory, or by two
// syncs of the whole file system (one before the renames, one after). Each per-file sync of a new
// file commits the journal, so a group of thousands pays that thousands of times; a file-system
// sync costs about the same whatever the group's size, but it also writes out whatever else is
// dirty on the file system, so it costs far more while another process keeps the file system busy.
// So the choice is made by measurement: the file-system syncs when their measured cost is below the
// group's files at the measured per-file cost, and never for fewer than kFloor files.
class GroupSyncChoice {
 public:
  static constexpr size_t kFloor = 64;
  // Groups this large or larger teach the per-file cost (smaller ones mostly show one sync's latency).
  static constexpr size_t kMeasureMin = 16;
  // Until measured: about what they cost on a quiet ext4 on a virtual disk.
  static constexpr double kSeedPerFileSeconds = 300e-6;
  static constexpr double kSeedSyncFsSeconds = 30e-3;
  // The weight of a new measurement in the running estimates.
  static constexpr double kLearn = 0.3;
  // Each group that could have taken the file-system syncs but did not lowers their estimate by this
  // factor, so a cost measured while the file system was busy is put to the test again later.
  static constexpr double kForget = 0.9;

  bool use_syncfs(size_t new_files);
  void per_file_took(double seconds, size_t files);
  void syncfs_took(double seconds);  // both syncs of a group

 private:
  double per_file_seconds_ = kSeedPerFileSeconds;
  double syncfs_seconds_ = kSeedSyncFsSeconds;
};

class ValueStore {
 public:
  struct Pending {
    std::string_view hash;
    std::string_view text;  // the value's canonical text, the one its hash was folded from
  };

  // The file-system sync a large group uses; replaced only by tests, to make it fail.
  using SyncFs = int (*)(int fd);
  // Descriptors a group holds at once for its folders and the new files being written in them one
  // sync each (its other steps hold two per pool thread at work): the folders are opened a window
  // at a time and a window's files go in slices, so a batch of any size needs no more than this,
  // and a process at the common limit of 1,024 with some 800 descriptors in use elsewhere can
  // still store one. Files synced side by side share journal commits: a slice of 192 costs some
  // 5% over one of 256, a slice of 128 some 25%.
  static constexpr size_t kOpenMax = 192;

  explicit ValueStore(std::filesystem::path values_dir, SyncFs syncfs = &::syncfs, size_t open_max = kOpenMax)
      : values_dir_(std::move(values_dir)), syncfs_(syncfs), open_max_(std::max<size_t>(2, open_max)) {}

  // Makes the value file of every pending hash (all distinct) exist and be durable, and returns
  // one result per hash: a failure fails only the hashes it touches. Blocks for the file work,
  // spreading it over the runtime's blocking pool. Calls must not overlap (the log's single
  // flusher makes them), so one hash is never written twice at once. When `created` is given,
  // it tells for each hash whether nothing stood under its name before this call (a failed hash
  // may still have left its file there).
  std::vector<Result<Unit>> store_group(std::span<const Pending> values, std::vector<bool>* created = nullptr);

  // Removes the value files of `hashes`: files a failed write created that no log line names.
  void remove(std::span<const std::string_view> hashes);

  const std::filesystem::path& values_dir() const { return values_dir_; }

 private:
  struct Dir;
  struct Group;
  // The D2 folder `name`, open (see above), made if missing; `created` is true when this call
  // made it or had to look further than the folder (another may have made it without syncing its
  // parent yet).
  Result<UniqueFd> open_folder(const std::string& name, bool& created);
  // The folder of `d` open again: the same directory as at its first opening, or a failure whose
  // text starts with `prefix` (its files may have gone with a folder put in its place).
  Result<UniqueFd> reopen_folder(const Dir& d, std::string_view prefix) const;
  // Every folder of the group opened a first time (a failure fails its values), and kept open
  // when the group keeps its folders open.
  void open_folders(Group& group);
  // work(folder, its descriptor) for each folder with values not failed yet, side by side, each
  // folder taken by one pool thread, which opens it again (a failure fails its values) unless it
  // is kept open: a step holds two descriptors per pool thread at most, its folder and a file.
  void for_each_folder(Group& group, std::string_view prefix, const std::function<void(Dir&, int)>& work);
  // The folders of `window` open, each value's descriptor in group.folder; one that cannot be fails
  // its members. close_window lets them go again unless the group keeps them open.
  void open_window(Group& group, std::span<Dir> window, std::string_view prefix);
  void close_window(Group& group, std::span<Dir> window);
  // What stands under each value's name; the values to write are set in group.write, the ones
  // whose name held nothing in group.fresh.
  void examine_all(Group& group);
  // The values to write, written a window at a time with a sync per file; then each folder that
  // received one synced.
  void write_per_file(Group& group);
  void sync_folders(Group& group);
  // The new files values[which[...]] written, synced and renamed into place, each in the folder
  // open as folder[its index]; failures go to their results.
  void write_files(std::span<const Pending> values, std::span<const size_t> which, std::span<const int> folder,
                   std::vector<Result<Unit>>& results);
  // The same for a large group, made durable by file-system syncs instead of one sync per file;
  // false when the syncs could not start (the caller then syncs file by file).
  bool write_files_by_syncfs(Group& group);
  void remember(std::string_view hash);
  enum class OnDisk { kAbsent, kSame, kDifferent };
  // What stands under the value's name in its folder: nothing, a regular file holding exactly its
  // text, or anything else (a damaged file, a link, a special file), which is then replaced.
  OnDisk examine(const Pending& p, int folder) const;
  // The value's text written to its temporary file, left open; on failure none is left and
  // `result` holds the error.
  UniqueFd write_temporary(const Pending& p, int folder, Result<Unit>& result);
  void discard_temporary(std::string_view hash, int folder, DatabaseError error, Result<Unit>& result);
  void rename_into_place(std::string_view hash, int folder, Result<Unit>& result);

  std::filesystem::path values_dir_;
  // Hashes whose files this process has made durable or found whole; bounded: emptied when full,
  // after which files found on disk are compared again.
  static constexpr size_t kKnownMax = 4096;
  SyncFs syncfs_;
  // kOpenMax, smaller only in tests (so that a small group takes several windows).
  size_t open_max_;
  GroupSyncChoice choice_;
  std::unordered_set<std::string> known_;
};

// Clears whatever stands under a temporary's name ("*.tmp") in the D2 directories of values_dir:
// files that writers which crashed or failed left, and anything planted (a directory too, moved
// aside when not empty). Only for the opening, under the directory's lock, before any write.
void remove_stale_temporaries(const std::filesystem::path& values_dir);

}  // namespace vessik::persistence
