// Value files stored a group at a time: on a full disk and when a group's sync fails, exactly the
// values not made durable fail, and no temporary file is left behind; small groups (a sync per
// file) and large ones (file-system syncs) alike. What stands under a value's names is never
// trusted nor written through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "persistence/value_store.h"
#include "runtime/runtime.h"
#include "test_support.h"

namespace vessik::persistence {
namespace {

using namespace testing;

// Values of about `bytes` bytes, each a distinct content with its own (test) hash.
struct Values {
  std::vector<Json> json;
  std::vector<std::string> hashes;
  std::vector<std::string> texts;
  std::vector<ValueStore::Pending> pending;

  Values(size_t n, size_t bytes) {
    for (size_t i = 0; i < n; ++i) {
      json.push_back(Json{{"i", i}, {"pad", std::string(bytes, 'x')}});
      hashes.push_back(hash_of(json.back()));
      texts.push_back(quorl::canonical_json(json.back()));
    }
    for (size_t i = 0; i < n; ++i) pending.push_back({hashes[i], texts[i]});
  }
};

std::vector<fs::path> temporary_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") out.push_back(e.path());
  }
  return out;
}

// Every value that succeeded is on disk whole; every one that failed left nothing.
void expect_exactly_the_successes_stored(const fs::path& values_dir, const Values& v,
                                         const std::vector<Result<Unit>>& results, const char* name) {
  for (size_t i = 0; i < results.size(); ++i) {
    const fs::path file = value_file_path(values_dir, v.hashes[i]);
    if (results[i]) {
      EXPECT_EQ(read_file(file), quorl::canonical_json(v.json[i])) << name << " " << i;
    } else {
      EXPECT_FALSE(fs::exists(file)) << name << " " << i;
    }
  }
  EXPECT_EQ(temporary_files(values_dir), std::vector<fs::path>{}) << name;
}

// Mounts a tmpfs of `size` at `dir` (made here); false where mounting is not allowed.
bool mount_tmpfs(const fs::path& dir, const char* size) {
  fs::create_directories(dir);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}

void remove_scratch(const fs::path& dir, bool mounted) {
  if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  fs::remove_all(dir);
}

// A small tmpfs, filled by the group; skipped where mounting is not allowed.
TEST(ValueStore, OnAFullDiskExactlyTheUnwrittenValuesFailAndNoTemporaryFileStays) {
  struct Case {
    const char* name;
    size_t count, bytes;
  };
  // 3000 one-page values are a group that a new store makes durable with file-system syncs.
  const Case cases[] = {{"a sync per file", 40, 20000}, {"file-system syncs", 3000, 100}};
  for (const auto& c : cases) {
    fs::path dir = scratch_dir("full");
    if (!mount_tmpfs(dir, "512k")) GTEST_SKIP() << "cannot mount a tmpfs here";
    Values v(c.count, c.bytes);
    ValueStore store(dir / "values");
    auto results = store.store_group(v.pending);
    size_t failed = 0;
    for (const auto& r : results) {
      if (r) continue;
      ++failed;
      EXPECT_EQ(r.error().display().rfind("Storage error: Failed to write value: No space left on device", 0), 0u)
          << c.name << ": " << r.error().display();
    }
    EXPECT_GT(failed, 0u) << c.name;
    EXPECT_LT(failed, c.count) << c.name;
    expect_exactly_the_successes_stored(dir / "values", v, results, c.name);
    remove_scratch(dir, true);
  }
}

// Fails the file-system sync numbered `fail_at` (counting from 1) with EIO. The others sync
// nothing: only what the store makes of the outcome is under test here.
thread_local int g_sync_calls = 0;
thread_local int g_fail_at = 0;
int counting_syncfs(int) {
  if (++g_sync_calls == g_fail_at) {
    errno = EIO;
    return -1;
  }
  return 0;
}

TEST(ValueStore, AFailedFileSystemSyncFailsEveryNewValueOfItsGroup) {
  struct Case {
    int fail_at;
    const char* error_prefix;
  };
  const Case cases[] = {
      {1, "Storage error: Failed to write value: Input/output error"},     // before the renames
      {2, "Storage error: Failed to sync value dir: Input/output error"},  // after them
  };
  for (const auto& c : cases) {
    // On a tmpfs where one can be mounted: its per-file syncs cost nothing.
    fs::path dir = scratch_dir("syncfs_fault");
    const bool mounted = mount_tmpfs(dir, "64m");
    Values v(1100, 50);
    ValueStore store(dir / "values", &counting_syncfs);
    // One value stored (and known durable) before the group: it does not fail with the group.
    ASSERT_TRUE(store.store_group(std::span(v.pending).first(1))[0].ok());
    g_sync_calls = 0;
    g_fail_at = c.fail_at;
    auto results = store.store_group(v.pending);
    EXPECT_TRUE(results[0].ok()) << c.fail_at;
    for (size_t i = 1; i < results.size(); ++i) {
      ASSERT_FALSE(results[i].ok()) << c.fail_at << " " << i;
      EXPECT_EQ(results[i].error().display(), c.error_prefix + std::string(" (os error 5)")) << c.fail_at;
    }
    EXPECT_EQ(temporary_files(dir / "values"), std::vector<fs::path>{}) << c.fail_at;
    // The next group makes them durable, whether or not the failed one left them in place.
    g_fail_at = 0;
    results = store.store_group(v.pending);
    for (const auto& r : results) EXPECT_TRUE(r.ok()) << c.fail_at;
    expect_exactly_the_successes_stored(dir / "values", v, results, "retry");
    remove_scratch(dir, mounted);
  }
}

// Descriptors open in this process now.
size_t open_descriptors() {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n - 1;  // the listing's own
}

// This process's soft limit of open descriptors lowered to `soft` while it lives.
struct LoweredDescriptorLimit {
  rlimit saved{};
  bool ok = false;
  explicit LoweredDescriptorLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
    rlimit lowered = saved;
    lowered.rlim_cur = soft;
    ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// A group over many folders holds no more than its budget of descriptors at once (its open
// folders and the new files written in them, besides two per pool thread at work): at a limit that
// leaves no more, every value is stored, by a sync per file and by file-system syncs alike.
TEST(ValueStore, AGroupOverManyFoldersStaysWithinItsDescriptorBudget) {
  struct Case {
    const char* name;
    size_t count;
  };
  const Case cases[] = {{"a sync per file", 60}, {"file-system syncs", 1100}};
  constexpr size_t kBudget = 8;
  const size_t pool = runtime::Runtime::get().blocking_thread_count();
  for (const auto& c : cases) {
    const fs::path dir = scratch_dir("budget");
    Values v(c.count, 50);
    // The file-system syncs do nothing: what the group holds open is under test, not its syncs.
    g_fail_at = 0;
    ValueStore store(dir / "values", &counting_syncfs, kBudget);
    std::vector<Result<Unit>> results;
    {
      // A pool thread at work holds a folder and a file of it; two more: the file-system syncs'
      // root and the values directory's sync.
      LoweredDescriptorLimit limit(open_descriptors() + kBudget + 2 * pool + 2);
      ASSERT_TRUE(limit.ok);
      results = store.store_group(v.pending);
    }
    for (const auto& r : results) ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    expect_exactly_the_successes_stored(dir / "values", v, results, c.name);
    fs::remove_all(dir);
  }
}

// A file cut short or emptied under the value's name is rewritten; a link or a directory there is
// replaced by a regular file (a full directory moved aside whole); whatever stands at the temporary
// name (a FIFO, a link, a directory) is neither blocked on nor written through; a file already
// holding the value is kept as it is.
TEST(ValueStore, WhatStandsUnderAValuesNamesIsCheckedAndNeverWrittenThrough) {
  struct Case {
    const char* name;
    bool at_temporary;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    bool kept = false;
  };
  const Json value{{"a", 1}, {"pad", "some text"}};
  const std::string text = quorl::canonical_json(value);
  const Case cases[] = {
      {"truncated value file", false, [&](auto& at, auto&) { write_file(at, text.substr(0, text.size() / 2)); }},
      {"empty value file", false, [](auto& at, auto&) { write_file(at, ""); }},
      {"link at the value's name", false,
       [&](auto& at, auto& outside) {
         write_file(outside, text);
         fs::create_symlink(outside, at);
       }},
      {"whole value file", false, [&](auto& at, auto&) { write_file(at, text); }, true},
      {"FIFO at the temporary name", true, [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link at the temporary name", true,
       [](auto& at, auto& outside) {
         write_file(outside, "outside");
         fs::create_symlink(outside, at);
       }},
      {"dangling link at the temporary name", true, [](auto& at, auto& outside) { fs::create_symlink(outside, at); }},
      {"empty directory at the value's name", false, [](auto& at, auto&) { fs::create_directory(at); }},
      {"full directory at the value's name", false,
       [](auto& at, auto&) {
         fs::create_directory(at);
         write_file(at / "kept", "x");
       }},
      {"huge file at the value's name", false,
       [](auto& at, auto&) {
         write_file(at, "");
         fs::resize_file(at, uint64_t{2} << 30);  // sparse: nothing is written
       }},
      {"empty directory at the temporary name", true, [](auto& at, auto&) { fs::create_directory(at); }},
      {"full directory at the temporary name", true,
       [](auto& at, auto&) {
         fs::create_directory(at);
         write_file(at / "kept", "x");
       }},
  };
  for (const auto& c : cases) {
    const fs::path dir = scratch_dir("planted");
    const fs::path outside = dir / "outside";
    const std::string hash = hash_of(value);
    const fs::path file = value_file_path(dir / "values", hash);
    fs::path tmp = file;
    tmp += ".tmp";
    fs::create_directories(file.parent_path());
    c.plant(c.at_temporary ? tmp : file, outside);
    const std::string outside_before = fs::exists(outside) ? read_file(outside) : "";
    struct stat before{};
    (void)::lstat(file.c_str(), &before);

    ValueStore store(dir / "values");
    const ValueStore::Pending pending[] = {{hash, text}};
    std::promise<bool> stored;
    auto done = stored.get_future();
    std::thread writer([&] { stored.set_value(store.store_group(pending)[0].ok()); });
    if (done.wait_for(kWaitDeadline) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the store blocked";
      // A reader lets a writer blocked in opening the FIFO through.
      const int reader = ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK);
      writer.join();
      if (reader >= 0) ::close(reader);
      fs::remove_all(dir);
      continue;
    }
    writer.join();
    EXPECT_TRUE(done.get()) << c.name;
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular) << c.name;
    EXPECT_EQ(read_file(file), text) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << c.name;
    EXPECT_EQ(fs::exists(outside) ? read_file(outside) : "", outside_before) << c.name;
    struct stat after{};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0) << c.name;
    if (c.kept) {
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    }
    fs::path aside = c.at_temporary ? tmp : file;
    aside += ".aside-1";
    EXPECT_EQ(fs::exists(aside / "kept"), std::string_view(c.name).starts_with("full")) << c.name;
    fs::remove_all(dir);
  }
}

// The file-system syncs serve a group when they cost less than its files synced one by one, as
// measured; a cost measured while the file system was busy is tried again after a while.
TEST(GroupSyncChoice, FollowsTheMeasuredCostsAndRetriesAnExpensiveFileSystemSync) {
  GroupSyncChoice choice;
  EXPECT_FALSE(choice.use_syncfs(GroupSyncChoice::kFloor - 1));  // never below the floor
  EXPECT_TRUE(choice.use_syncfs(1000));

  // Another process keeps the file system busy: its syncs took 2 s, against 1 ms a file.
  choice.per_file_took(0.1, 100);
  for (int i = 0; i < 20; ++i) choice.syncfs_took(2.0);
  EXPECT_FALSE(choice.use_syncfs(1000));
  EXPECT_TRUE(choice.use_syncfs(5000));

  // Each group that passed the file-system syncs by lowers their estimate, until one tries again.
  int passed = 0;
  while (!choice.use_syncfs(1000) && passed < 100) ++passed;
  EXPECT_GT(passed, 0);
  EXPECT_LT(passed, 100);

  // Small groups do not teach the per-file cost: one file's sync is mostly one journal commit.
  GroupSyncChoice fresh;
  for (int i = 0; i < 20; ++i) fresh.per_file_took(0.05, 1);
  EXPECT_TRUE(fresh.use_syncfs(1000));
}

}  // namespace
}  // namespace vessik::persistence
