// Lock file: flock for exclusion, the file's words for the clean/unclean report. The file is
// rewritten in place (truncate + write at offset 0) and never replaced, so the flock always sits
// on the inode that the next opener will open. The directory's flock is taken before ".lock" is
// looked at, and let go after it: an opening refused by a live holder changes nothing under the
// name, whatever someone left there.
#include "persistence/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "persistence/dir_files.h"
#include "quorl/src/primitives/utf8.h"
#include "types/log.h"
#include "types/thread_annotations.h"

namespace vessik::persistence {
namespace {

// Locks fd exclusively without waiting. Returns 0, or the errno (EWOULDBLOCK: held elsewhere).
int try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// True when `path` still names the inode open as fd: a lock taken on a file that was removed or
// replaced meanwhile excludes nobody.
bool still_linked(int fd, const fs::path& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file holds one word; anything longer is not ours and only needs the unclean path, so no more
// than this is ever read.
constexpr size_t kMaxLockBytes = 256;

// Replaces the content with `word` in place and syncs it; returns 0 or the errno.
int rewrite(int fd, std::string_view word) {
  uint64_t size = UINT64_MAX;  // whatever it held is cut off
  return rewrite_in_place(fd, word, size, /*sync=*/true);
}

// The database directories this process holds, by inode, and whether their owner has been
// released. An opening that finds the flock taken by a released owner of this process waits for the straggling
// work to drop it. One held by a live owner of this process gets a short grace: the last reference
// to an object is often on its way out (an asyncio future holds its result until the callback that
// resumed the awaiting task returns), and an opening right after dropping one must not be refused
// for that. A holder in another process refuses the opening at once.
using InodeKey = std::pair<dev_t, ino_t>;
// Built on first use: a database may be opened from another file's static initializer, before
// this file's globals would have been constructed. Never destroyed: a lock file is often released
// on a runtime thread, and at exit a function-local static built after the runtime is destroyed
// before the runtime's workers are stopped, so the table would be freed under a worker's feet.
struct HeldLocks {
  Mutex mu;
  std::condition_variable_any cv;
  std::map<InodeKey, bool> held GUARDED_BY(mu);  // inode -> owner released
};
HeldLocks& held_locks() {
  static HeldLocks& h = *new HeldLocks();
  return h;
}
constexpr auto kStragglerWait = std::chrono::seconds(30);
constexpr auto kLiveOwnerGrace = std::chrono::seconds(3);

std::optional<InodeKey> inode_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return InodeKey{st.st_dev, st.st_ino};
}

// After EWOULDBLOCK on fd: true when the holder was an owner of this process and has let go within
// its wait (the caller retries); false when the opening must be refused.
bool wait_for_released_owner(int fd) {
  auto key = inode_of(fd);
  if (!key) return false;
  const auto start = std::chrono::steady_clock::now();
  HeldLocks& h = held_locks();
  MutexLock lock(h.mu);
  // An owner of this process unlocks and leaves the table in one step under mu: an inode that is
  // not in the table while its flock is still taken is held by another process (or by an opening
  // of this one that has not finished), and waiting would not free it.
  if (h.held.find(*key) == h.held.end()) return try_lock(fd) == 0;
  // An owner released during its grace gets the stragglers' wait from then on.
  for (;;) {
    auto it = h.held.find(*key);
    if (it == h.held.end()) return true;
    const auto deadline = start + (it->second ? kStragglerWait : kLiveOwnerGrace);
    if (h.cv.wait_until(lock, deadline) != std::cv_status::timeout) continue;
    it = h.held.find(*key);
    if (it == h.held.end()) return true;
    if (!it->second || std::chrono::steady_clock::now() >= start + kStragglerWait) return false;
  }
}

// Opens `path` and takes its flock, the directory's being held already. An empty descriptor means
// "try again": the file vanished or was replaced meanwhile, or something that is no lock file stood
// there and was cleared.
Result<UniqueFd> open_and_lock(const fs::path& path, int flags, std::string_view prefix) {
  // Never through a link, and only a regular file: reading the word of a FIFO would wait for good,
  // and "RUNNING" written into a device is lost.
  std::string other;
  auto file = open_regular_or_other(path, flags, prefix, other);
  if (!file) {
    // Without O_CREAT a lock file removed since it was seen is no failure: the next round makes one.
    if (!(flags & O_CREAT) && !entry_exists(path)) return UniqueFd{};
    return fail(std::move(file).error());
  }
  if (!*file) {
    // Only ever a regular file is made here, so a link, a FIFO or a directory under the name is no
    // holder's lock: it goes (a link, never its target; a full directory moved aside whole), and
    // the next round makes the lock file as a first opening does.
    auto cleared = clear_name(path, prefix);
    if (!cleared) return fail(std::move(cleared).error());
    log::event(log::Target::kStorage, log::Level::kWarn,
               "Something other than a lock file stood under the lock file's name; it was cleared",
               {{"path", path.string()}, {"found", other}});
    return UniqueFd{};
  }
  UniqueFd fd = std::move((*file)->fd);
  if (int err = try_lock(fd.get())) {
    // Held by someone who does not hold the directory: an opening by an older build.
    if (err == EWOULDBLOCK) return fail(DatabaseError::storage(kAlreadyRunningText));
    return fail(storage_os_error(prefix, err));
  }
  if (!still_linked(fd.get(), path)) return UniqueFd{};
  return fd;
}

// The first exclusive lock, on the directory itself, made when missing. Removing or replacing
// ".lock" while its holder lives (as the refusal text invites) leaves a ".lock" that anyone could
// lock, but not the directory; and as the directory is taken first, an opening it refuses has not
// touched ".lock". An empty descriptor means "try again": the holder was a released owner of this
// process that has now let go.
Result<UniqueFd> lock_directory(const fs::path& db_dir) {
  UniqueFd fd(::open(db_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && (errno == ENOENT || errno == ENOTDIR)) {
    // No lock file can stand in a missing directory: this is a first opening.
    auto made = create_directories_durable(db_dir, "Failed to create db directory: ");
    if (!made) return fail(std::move(made).error());
    fd.reset(::open(db_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!fd) return fail(storage_os_error("Failed to lock db directory: ", errno));
  if (int err = try_lock(fd.get())) {
    if (err == EWOULDBLOCK && wait_for_released_owner(fd.get())) return UniqueFd{};
    if (err == EWOULDBLOCK) return fail(DatabaseError::storage(kAlreadyRunningText));
    return fail(storage_os_error("Failed to lock db directory: ", err));
  }
  return fd;
}

}  // namespace

void LockFile::owner_released() {
  HeldLocks& h = held_locks();
  if (auto key = inode_of(dir_fd_.get())) {
    MutexLock lock(h.mu);
    if (auto it = h.held.find(*key); it != h.held.end()) it->second = true;
  }
  h.cv.notify_all();
}

Result<std::unique_ptr<LockFile>> LockFile::acquire(const fs::path& db_dir) {
  const fs::path lock_path = db_dir / ".lock";
  // A few rounds cover a lock file that someone removes or replaces while we take it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto dir = lock_directory(db_dir);
    if (!dir) return fail(std::move(dir).error());
    if (!*dir) continue;
    Outcome outcome = Outcome::kClean;
    UniqueFd fd;
    if (entry_exists(lock_path)) {
      auto opened = open_and_lock(lock_path, O_RDWR, "Failed to read lock file: ");
      if (!opened) return fail(std::move(opened).error());
      if (!*opened) continue;
      fd = std::move(*opened);
      std::string text;
      if (int err = read_up_to(fd.get(), kMaxLockBytes + 1, text))
        return fail(storage_os_error("Failed to read lock file: ", err));
      // "RUNNING" under a free lock means its owner died without releasing it; bytes that are not
      // even text, or more than a word, are damage of the same kind, not a reason to keep the
      // database shut.
      if (text.size() > kMaxLockBytes || !quorl::is_valid_utf8(text) || trim_white_space(text) != "CLEAN")
        outcome = Outcome::kUnclean;
    }
    if (!fd) {
      const bool created = !entry_exists(lock_path);
      auto opened = open_and_lock(lock_path, O_RDWR | O_CREAT, "Failed to write lock file: ");
      if (!opened) return fail(std::move(opened).error());
      if (!*opened) continue;
      fd = std::move(*opened);
      // The lock works without it; only the file's survival of a power loss needs it.
      if (created) (void)sync_file(dir->get());
    }
    if (int err = rewrite(fd.get(), "RUNNING")) return fail(storage_os_error("Failed to write lock file: ", err));
    if (outcome == Outcome::kUnclean) {
      log::event(log::Target::kCore, log::Level::kWarn, "Unclean shutdown detected, running recovery");
    } else {
      log::event(log::Target::kCore, log::Level::kDebug, "Lock acquired successfully");
    }
    if (auto key = inode_of(dir->get())) {
      HeldLocks& h = held_locks();
      MutexLock lock(h.mu);
      h.held[*key] = false;
    }
    return std::unique_ptr<LockFile>(new LockFile(std::move(fd), std::move(*dir), lock_path, outcome));
  }
  return fail(DatabaseError::storage("Failed to write lock file: the lock file kept changing while it was taken"));
}

LockFile::~LockFile() {
  if (int err = rewrite(fd_.get(), "CLEAN")) {
    log::event(log::Target::kCore, log::Level::kError, "Failed to mark lock file clean",
               {{"error", os_error_text(err)}});
  }
  auto key = inode_of(dir_fd_.get());
  HeldLocks& h = held_locks();
  {
    // Forgotten and unlocked in one step: once the flock is free a new holder of this process may
    // register the same inode, and an opening woken by the erase must find the flock free.
    MutexLock lock(h.mu);
    if (key) h.held.erase(*key);
    // Closing the last descriptor of an open file releases its flock; ".lock" goes first, so an
    // opening that finds the directory free finds ".lock" free too.
    fd_.reset();
    dir_fd_.reset();
  }
  h.cv.notify_all();
}

}  // namespace vessik::persistence
