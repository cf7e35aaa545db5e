// Lock file: exclusion by flock across and within processes, the clean/unclean reading of the
// file's word, release to "CLEAN", what is no lock file under its name, and the failure texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "persistence/lock_file.h"
#include "persistence/unique_fd.h"
#include "test_support.h"
#include "types/log.h"

namespace vessik::persistence {
namespace {

using namespace testing;

TEST(LockFile, SecondHolderRefusedReleaseWritesCleanAndReopens) {
  fs::path dir = scratch_dir("lock") / "nested" / "db";
  auto first = LockFile::acquire(dir);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ((*first)->outcome(), LockFile::Outcome::kClean);
  EXPECT_EQ(read_file(dir / ".lock"), "RUNNING");

  auto second = LockFile::acquire(dir);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), kAlreadyRunningText);

  pid_t child = ::fork();
  if (child == 0) ::_exit(LockFile::acquire(dir).ok() ? 1 : 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took a held lock";
  EXPECT_EQ(read_file(dir / ".lock"), "RUNNING");

  first->reset();
  EXPECT_EQ(read_file(dir / ".lock"), "CLEAN");
  auto again = LockFile::acquire(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->outcome(), LockFile::Outcome::kClean);
  fs::remove_all(dir.parent_path().parent_path());
}

// A holder in another process is refused at once with the documented text, not retried as if the
// lock file were being replaced.
TEST(LockFile, LockHeldByAnotherProcessIsRefusedAtOnce) {
  fs::path dir = scratch_dir("lock-foreign");
  fs::create_directories(dir);
  write_file(dir / ".lock", "RUNNING");
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Only system calls after fork: the child takes the flock as another database process would,
    // and holds it until the parent closes its end of `done`.
    ::close(done[1]);
    int fd = ::open((dir / ".lock").c_str(), O_RDWR);
    char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto refused = LockFile::acquire(dir);
  ::close(done[1]);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kAlreadyRunningText);
  EXPECT_EQ(read_file(dir / ".lock"), "RUNNING");
  for (int fd : {ready[0], ready[1], done[0]}) ::close(fd);

  auto after = LockFile::acquire(dir);
  ASSERT_TRUE(after.ok()) << after.error().display();
  EXPECT_EQ((*after)->outcome(), LockFile::Outcome::kUnclean);
  after->reset();
  fs::remove_all(dir);
}

// Work still finishing after its database object is gone (an append on the blocking pool) holds
// the lock a moment longer, and the last reference to a live owner is often dropped just after the
// next opening has looked (an asyncio future keeps its result until the callback that resumed its
// task returns): an opening in this process waits for either rather than being refused.
TEST(LockFile, OpeningWaitsForAnOwnerOfThisProcessThatLetsGo) {
  for (bool released : {true, false}) {
    fs::path dir = scratch_dir("lock-straggler");
    auto first = LockFile::acquire(dir);
    ASSERT_TRUE(first.ok());
    std::shared_ptr<LockFile> held(std::move(*first));
    if (released) held->owner_released();
    std::thread straggler([held = std::move(held)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      held.reset();
    });
    auto reopened = LockFile::acquire(dir);
    straggler.join();
    ASSERT_TRUE(reopened.ok()) << released << ": " << reopened.error().display();
    EXPECT_EQ(read_file(dir / ".lock"), "RUNNING");

    // An owner that is still alive is refused (after a moment's grace).
    auto refused = LockFile::acquire(dir);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), kAlreadyRunningText);
    reopened->reset();
    fs::remove_all(dir);
  }
}

// The refusal text invites removing ".lock"; doing so while its owner lives must not let a second
// owner in.
TEST(LockFile, RemovingTheLockFileOfALiveOwnerDoesNotLetASecondOneIn) {
  fs::path dir = scratch_dir("lock-removed");
  auto first = LockFile::acquire(dir);
  ASSERT_TRUE(first.ok());
  fs::remove(dir / ".lock");
  auto second = LockFile::acquire(dir);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), kAlreadyRunningText);
  first->reset();
  auto after = LockFile::acquire(dir);
  ASSERT_TRUE(after.ok()) << after.error().display();
  after->reset();
  fs::remove_all(dir);
}

// The directory's lock is taken before ".lock" is looked at: an opening refused because another
// process holds the directory leaves whatever stands under ".lock" (even nothing) as it was, so no
// empty lock file is left to make the holder's clean release read as unclean.
TEST(LockFile, AnOpeningRefusedByAHolderLeavesTheLockFileNameAsItStands) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> plant;
    fs::file_type left;
  };
  const Case cases[] = {
      {"removed", [](auto&) {}, fs::file_type::not_found},
      {"FIFO", [](auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"link", [](auto& at) { fs::create_symlink("/dev/zero", at); }, fs::file_type::symlink},
      {"directory", [](auto& at) { fs::create_directory(at); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    const fs::path dir = scratch_dir("lock-held-elsewhere");
    fs::create_directories(dir);
    c.plant(dir / ".lock");
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    if (child == 0) {
      // Only system calls after fork: the child holds the directory as a database process does.
      ::close(done[1]);
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      (void)!::read(done[0], &ok, 1);
      ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    auto refused = LockFile::acquire(dir);
    ::close(done[1]);
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0]}) ::close(fd);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().text(), kAlreadyRunningText) << c.name;
    EXPECT_EQ(fs::symlink_status(dir / ".lock").type(), c.left) << c.name;

    auto after = LockFile::acquire(dir);
    ASSERT_TRUE(after.ok()) << c.name << ": " << after.error().display();
    EXPECT_EQ((*after)->outcome(), LockFile::Outcome::kClean) << c.name;
    after->reset();
    fs::remove_all(dir);
  }
}

TEST(LockFile, WordsUnderAFreeLock) {
  struct Case {
    std::string content;
    LockFile::Outcome outcome;
  };
  const Case cases[] = {
      {"CLEAN", LockFile::Outcome::kClean},
      {"CLEAN\n", LockFile::Outcome::kClean},
      {"\xc2\xa0\xe3\x80\x80 CLEAN\r\n", LockFile::Outcome::kClean},  // U+00A0 and U+3000 are White_Space
      {"RUNNING", LockFile::Outcome::kUnclean},                       // the last owner died holding it
      {"  RUNNING\n", LockFile::Outcome::kUnclean},
      {"running", LockFile::Outcome::kUnclean},
      {"", LockFile::Outcome::kUnclean},
      {"\xe2\x80\x8b"
       "CLEAN",
       LockFile::Outcome::kUnclean},              // U+200B is not White_Space
      {"\xff\xfe", LockFile::Outcome::kUnclean},  // not text at all: damage, not a refusal
  };
  for (const auto& c : cases) {
    fs::path dir = scratch_dir("words");
    fs::create_directories(dir);
    write_file(dir / ".lock", c.content);
    auto lock = LockFile::acquire(dir);
    ASSERT_TRUE(lock.ok()) << c.content;
    EXPECT_EQ((*lock)->outcome(), c.outcome) << c.content;
    EXPECT_EQ(read_file(dir / ".lock"), "RUNNING");
    lock->reset();
    fs::remove_all(dir);
  }
}

TEST(LockFile, FailuresCarryTheirTexts) {
  fs::path base = scratch_dir("lockfail");
  fs::create_directories(base);
  // Tests run as root: a regular file where a directory should be makes creation fail.
  write_file(base / "file", "x");
  auto over_file = LockFile::acquire(base / "file");
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error().text().rfind("Failed to create db directory: ", 0), 0u) << over_file.error().text();

  auto under_file = LockFile::acquire(base / "file" / "db");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().text().rfind("Failed to create db directory: ", 0), 0u);
  fs::remove_all(base);
}

// Only a regular file is ever made under ".lock", so a link, a FIFO (whose read would wait for good)
// or a directory there is nobody's lock: it is cleared with one warning saying what it was (a link,
// never its target), and the lock is taken as on a first opening, excluding a second holder as ever.
TEST(LockFile, WhatIsNoLockFileIsClearedAndTheLockMadeAnew) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    const char* found;
  };
  const Case cases[] = {
      {"link to a file outside",
       [](auto& at, auto& outside) {
         write_file(outside, "RUNNING");
         fs::create_symlink(outside, at);
       },
       "a symbolic link"},
      {"link to a device", [](auto& at, auto&) { fs::create_symlink("/dev/zero", at); }, "a symbolic link"},
      {"dangling link", [](auto& at, auto& outside) { fs::create_symlink(outside, at); }, "a symbolic link"},
      {"FIFO", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "a FIFO"},
      {"empty directory", [](auto& at, auto&) { fs::create_directory(at); }, "a directory"},
      {"full directory",
       [](auto& at, auto&) {
         fs::create_directory(at);
         write_file(at / "kept", "someone's");
       },
       "a directory"},
  };
  std::mutex mu;
  std::vector<std::string> warnings;
  log::set_sink(
      [&](log::Target target, log::Level level, std::string_view message, const std::vector<log::Field>& fields) {
        if (target != log::Target::kStorage || level != log::Level::kWarn) return;
        std::lock_guard lock(mu);
        warnings.push_back(log::event_text(message, fields));
      },
      log::Level::kWarn);
  for (const auto& c : cases) {
    const fs::path base = scratch_dir("lock-planted");
    const fs::path dir = base / "db", outside = base / "outside";
    fs::create_directories(dir);
    c.plant(dir / ".lock", outside);
    const bool outside_existed = fs::exists(outside);
    {
      std::lock_guard lock(mu);
      warnings.clear();
    }
    auto first = LockFile::acquire(dir);
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().display();
    EXPECT_EQ((*first)->outcome(), LockFile::Outcome::kClean) << c.name;
    EXPECT_EQ(fs::symlink_status(dir / ".lock").type(), fs::file_type::regular) << c.name;
    EXPECT_EQ(read_file(dir / ".lock"), "RUNNING") << c.name;
    {
      // The new file is the one locked (a second opening would find it taken).
      UniqueFd fd(::open((dir / ".lock").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(fd) << c.name;
      EXPECT_NE(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << c.name;
    }
    {
      std::lock_guard lock(mu);
      size_t said = 0;
      for (const auto& w : warnings) {
        if (w.rfind("Something other than a lock file stood under the lock file's name; it was cleared", 0) != 0)
          continue;
        ++said;
        EXPECT_NE(w.find("path=" + (dir / ".lock").string()), std::string::npos) << w;
        EXPECT_NE(w.find(std::string("found=") + c.found), std::string::npos) << w;
      }
      EXPECT_EQ(said, 1u) << c.name;
    }
    first->reset();
    EXPECT_EQ(read_file(dir / ".lock"), "CLEAN") << c.name;
    // Nothing outside was written or created.
    if (outside_existed) {
      EXPECT_EQ(read_file(outside), "RUNNING") << c.name;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.name;
    }
    if (std::string_view(c.name) == "full directory") {
      EXPECT_EQ(read_file(dir / ".lock.aside-1" / "kept"), "someone's");
    }
    fs::remove_all(base);
  }
  log::set_sink({}, log::Level::kOff);
}

}  // namespace
}  // namespace vessik::persistence
