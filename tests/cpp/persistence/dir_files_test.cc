// The directory's file module: a small file read with a bound and written whole, whatever stands
// under its name or its temporary's (a link to a file outside, a dangling link, a FIFO, a directory,
// a huge file): never through a link, never blocked on, never read past the bound.
#include "persistence/dir_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "test_support.h"

namespace vessik::persistence {
namespace {

using namespace testing;

struct Planted {
  const char* name;
  std::function<void(const fs::path& at, const fs::path& outside)> plant;
  // What a bounded read of the name gives: the start of its error, or "" when it reads.
  const char* read_error;
};

const Planted kPlanted[] = {
    {"nothing", [](auto&, auto&) {}, ""},
    {"link to a file outside",
     [](auto& at, auto& outside) {
       write_file(outside, "outside");
       fs::create_symlink(outside, at);
     },
     "is a symbolic link"},
    {"dangling link", [](auto& at, auto& outside) { fs::create_symlink(outside, at); }, "is a symbolic link"},
    {"FIFO", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "is not a regular file"},
    {"empty directory", [](auto& at, auto&) { fs::create_directory(at); }, "Is a directory"},
    {"full directory",
     [](auto& at, auto&) {
       fs::create_directory(at);
       write_file(at / "kept", "x");
     },
     "Is a directory"},
    {"huge file",
     [](auto& at, auto&) {
       write_file(at, "");
       fs::resize_file(at, uint64_t{2} << 30);  // sparse: nothing is written
     },
     "holds 2147483648 bytes, more than the 64"},
};

// Runs f on a thread; one that blocks ends the test program instead of hanging it (a thread
// blocked in an open cannot be freed from here).
template <class F>
bool finishes(F&& f) {
  std::packaged_task<void()> task(std::forward<F>(f));
  auto done = task.get_future();
  std::thread t(std::move(task));
  if (done.wait_for(kWaitDeadline) != std::future_status::ready) {
    std::fprintf(stderr, "a file operation blocked\n");
    std::abort();
  }
  t.join();
  return true;
}

TEST(DirFiles, ASmallFileIsReadWithABoundAndNeverThroughALink) {
  for (const auto& c : kPlanted) {
    const fs::path dir = scratch_dir("small-read");
    fs::create_directories(dir);
    const fs::path at = dir / "hint";
    c.plant(at, dir / "outside");
    Result<std::optional<std::string>> read = std::optional<std::string>();
    ASSERT_TRUE(finishes([&] { read = read_small_file(at, 64, "Failed to read hint: "); })) << c.name;
    if (*c.read_error == '\0') {
      ASSERT_TRUE(read.ok()) << c.name;
      EXPECT_FALSE(read->has_value()) << c.name;
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      const std::string text = read.error().text();
      EXPECT_EQ(text.rfind("Failed to read hint: ", 0), 0u) << c.name << ": " << text;
      EXPECT_NE(text.find(c.read_error), std::string::npos) << c.name << ": " << text;
    }
    fs::remove_all(dir);
  }
}

// Whatever stood under the file's name or its temporary's, the file ends up a regular file holding
// exactly the new bytes, the temporary is gone, a full directory is moved aside whole, and nothing
// outside was written or created.
TEST(DirFiles, ASmallFileIsWrittenWholeOverWhateverStandsUnderItsNames) {
  for (bool at_temporary : {false, true}) {
    for (const auto& c : kPlanted) {
      const std::string name = std::string(c.name) + (at_temporary ? " at the temporary name" : "");
      const fs::path dir = scratch_dir("small-write");
      fs::create_directories(dir);
      const fs::path file = dir / "peers";
      const fs::path tmp = dir / "peers.tmp";
      const fs::path outside = dir / "outside";
      c.plant(at_temporary ? tmp : file, outside);
      const std::string outside_before = fs::exists(outside) ? read_file(outside) : "<none>";
      Result<Unit> written = Unit{};
      ASSERT_TRUE(finishes([&] { written = write_small_file(file, "a b c\n", "Failed to write peers: "); })) << name;
      ASSERT_TRUE(written.ok()) << name << ": " << written.error().text();
      EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular) << name;
      EXPECT_EQ(read_file(file), "a b c\n") << name;
      EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << name;
      EXPECT_EQ(fs::exists(outside) ? read_file(outside) : "<none>", outside_before) << name;
      const fs::path aside = (at_temporary ? tmp : file).string() + ".aside-1";
      EXPECT_EQ(fs::exists(aside / "kept"), std::string_view(c.name) == "full directory") << name;
      auto back = read_small_file(file, 64, "");
      ASSERT_TRUE(back.ok() && back->has_value()) << name;
      EXPECT_EQ(**back, "a b c\n") << name;
      fs::remove_all(dir);
    }
  }
}

// A file rewritten in place (the log's hint) is opened anew over anything but a regular file.
TEST(DirFiles, AFileRewrittenInPlaceReplacesWhatIsNoRegularFile) {
  for (const auto& c : kPlanted) {
    const fs::path dir = scratch_dir("rewrite");
    fs::create_directories(dir);
    const fs::path at = dir / "metadata.json";
    const fs::path outside = dir / "outside";
    c.plant(at, outside);
    const std::string outside_before = fs::exists(outside) ? read_file(outside) : "<none>";
    Result<RegularFile> opened = fail(DatabaseError::storage("not run"));
    ASSERT_TRUE(finishes([&] { opened = open_or_replace(at, O_WRONLY | O_CREAT, "Failed to write metadata: "); }))
        << c.name;
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().text();
    EXPECT_EQ(rewrite_in_place(opened->fd.get(), "{}", opened->size, false), 0) << c.name;
    EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::regular) << c.name;
    EXPECT_EQ(read_file(at), "{}") << c.name;
    EXPECT_EQ(fs::exists(outside) ? read_file(outside) : "<none>", outside_before) << c.name;
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace vessik::persistence
