// The raw limit of the value-file format on this machine: N new files of about 100 bytes, laid out
// as value files are (256 two-digit directories), each written under a temporary name, made
// durable, renamed into place and its directory made durable, by one of several methods. Prints
// "METHOD N SECONDS" and leaves the files for the caller to remove. bench/python/bench_durable.py
// runs it beside the database.
//
//   bench_raw_files DIR N METHOD      METHOD: per_file | syncfs | syncfs_dirs
//     per_file     every file written, writeback started, fdatasync each (side by side), rename,
//                  one fsync per directory (side by side)
//     syncfs       every file written, syncfs, renames, syncfs
//     syncfs_dirs  every file written, syncfs, renames, one fsync per directory
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kHex = "0123456789abcdef";
constexpr int kThreads = 8;

template <class F>
void side_by_side(size_t n, F f) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < n;) f(i);
    });
  }
  for (auto& t : threads) t.join();
}

std::string dir_name(size_t d) { return {kHex[d >> 4], kHex[d & 15]}; }

void sync_path(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) std::perror("fsync dir");
  if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_raw_files DIR N per_file|syncfs|syncfs_dirs\n");
    return 2;
  }
  const fs::path root = argv[1];
  const size_t n = std::strtoul(argv[2], nullptr, 10);
  const std::string method = argv[3];
  fs::create_directories(root);
  for (size_t d = 0; d < 256; ++d) fs::create_directories(root / dir_name(d));
  sync_path(root);
  std::vector<fs::path> files(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t h = (i * 2654435761u) & 0xffffffff;
    files[i] = root / dir_name(h & 255) / ("f" + std::to_string(i));
  }
  const std::string text(100, 'x');
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool keep_open = method == "per_file";
  std::vector<int> fds(n, -1);

  const auto start = std::chrono::steady_clock::now();
  auto tmp_of = [&](size_t i) { return fs::path(files[i]).concat(".tmp"); };
  auto write_one = [&](size_t i) {
    int fd = ::open(tmp_of(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::perror("write");
    return fd;
  };
  if (keep_open) {
    // In slices, so that the open descriptors stay well under the process limit.
    constexpr size_t kSlice = 4096;
    for (size_t from = 0; from < n; from += kSlice) {
      const size_t count = std::min(kSlice, n - from);
      side_by_side(count, [&](size_t k) { fds[from + k] = write_one(from + k); });
      for (size_t k = 0; k < count; ++k) (void)::sync_file_range(fds[from + k], 0, 0, SYNC_FILE_RANGE_WRITE);
      side_by_side(count, [&](size_t k) {
        if (::fdatasync(fds[from + k]) != 0) std::perror("fdatasync");
        ::close(fds[from + k]);
      });
    }
  } else {
    side_by_side(n, [&](size_t i) { ::close(write_one(i)); });
    if (::syncfs(root_fd) != 0) std::perror("syncfs");
  }
  side_by_side(n, [&](size_t i) {
    if (::rename(tmp_of(i).c_str(), files[i].c_str()) != 0) std::perror("rename");
  });
  if (method == "syncfs") {
    if (::syncfs(root_fd) != 0) std::perror("syncfs");
  } else {
    side_by_side(256, [&](size_t d) { sync_path(root / dir_name(d)); });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(root_fd);
  std::printf("%s %zu %.6f\n", method.c_str(), n, seconds);
  return 0;
}
