// Helpers every C++ test may use: scratch directories, whole-file reads and writes, capture of what
// is written to descriptor 2, waits with a deadline, and the crash harness (a child that writes and
// acknowledges, killed with SIGKILL after a number of acknowledgements).
//
// Every wait here has a deadline and fails the test with a message instead of hanging the run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace vessik::testing {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kWaitDeadline{60};

// A fresh path under the temporary directory, unique in this process and across processes; it
// does not exist yet.
inline fs::path scratch_dir(const std::string& name) {
  static std::atomic<int> counter{0};
  fs::path p = fs::temp_directory_path() /
               ("vessik_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + name);
  fs::remove_all(p);
  return p;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The result of a future, or an exception (a test failure with its message) when it is not ready
// within the deadline.
template <class T>
T get_within(std::future<T>& f, std::chrono::seconds deadline = kWaitDeadline) {
  if (f.wait_for(deadline) != std::future_status::ready) {
    throw std::runtime_error("a wait did not finish within " + std::to_string(deadline.count()) + " s");
  }
  return f.get();
}

// Whether `holds()` became true within `limit`, checked every few milliseconds and once more at the
// end, so a slow machine fails only a test whose condition never holds.
template <class Pred>
bool holds_within(Pred holds, std::chrono::milliseconds limit = kWaitDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return holds();
}

// Captures what is written to file descriptor 2 while it lives.
class StderrCapture {
 public:
  StderrCapture() : path_(scratch_dir("stderr")) {
    std::fflush(stderr);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      ::close(fd_);
      saved_ = -1;
    }
    std::string text = read_file(path_);
    fs::remove(path_);
    return text;
  }
  ~StderrCapture() { finish(); }

  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

 private:
  fs::path path_;
  int fd_ = -1;
  int saved_ = -1;
};

// ---- crash harness ----------------------------------------------------------------------------
// A crash child is this test binary run again (a fresh process: no runtime threads lost to a fork)
// with VESSIK_CRASH_CHILD naming the child, VESSIK_CRASH_DIR its directory and VESSIK_CRASH_FD the
// pipe for its acknowledgements. It is started from a static initializer, so it never reaches
// main, writes until it is killed, and acknowledges each write once it is durable.

using CrashChild = void (*)(const char* dir, int ack_fd);

// Registers `body` under `name`; use at namespace scope: `const bool kX = register_crash_child(...)`.
// In the child process for `name`, runs `body` and exits.
inline bool register_crash_child(const char* name, CrashChild body) {
  const char* child = std::getenv("VESSIK_CRASH_CHILD");
  const char* dir = std::getenv("VESSIK_CRASH_DIR");
  const char* fd = std::getenv("VESSIK_CRASH_FD");
  if (child && dir && fd && std::string(child) == name) {
    body(dir, std::atoi(fd));
    ::_exit(0);
  }
  return true;
}

// One acknowledgement: `writer` finished its write number `index`.
inline void acknowledge(int fd, uint32_t writer, uint32_t index) {
  const uint32_t ack[2] = {writer, index};
  if (::write(fd, ack, sizeof ack) != sizeof ack) ::_exit(4);
}

struct CrashReport {
  std::map<uint32_t, uint32_t> last_acked;  // writer -> last index acknowledged before the kill
  int received = 0;
  bool killed = false;  // ended by the SIGKILL (and not by an exit of its own)
  std::string error;    // empty when the run went as planned
};

// The test binary started again as the child `name` on `dir` (register_crash_child); its
// acknowledgements arrive on `in`. `error` says what failed, and then no child runs.
struct SpawnedChild {
  pid_t pid = -1;
  int in = -1;
  std::string error;
};
inline SpawnedChild spawn_crash_child(const char* name, const fs::path& dir) {
  SpawnedChild spawned;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    spawned.error = "pipe failed";
    return spawned;
  }
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string env_child = std::string("VESSIK_CRASH_CHILD=") + name;
  std::string env_dir = "VESSIK_CRASH_DIR=" + dir.string();
  std::string env_fd = "VESSIK_CRASH_FD=" + std::to_string(pipe_fds[1]);
  char* argv[] = {exe.data(), nullptr};
  char* envp[] = {env_child.data(), env_dir.data(), env_fd.data(), nullptr};
  spawned.pid = ::fork();
  if (spawned.pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    spawned.error = "fork failed";
    return spawned;
  }
  if (spawned.pid == 0) {
    ::close(pipe_fds[0]);
    ::execve(exe.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  spawned.in = pipe_fds[0];
  return spawned;
}

// Runs the child `name` on `dir`, waits (within the deadline) for `acks` acknowledgements, kills it
// with SIGKILL, and collects every acknowledgement given before the kill.
inline CrashReport crash_after_acks(const char* name, const fs::path& dir, int acks,
                                    std::chrono::seconds deadline = kWaitDeadline) {
  CrashReport report;
  const SpawnedChild spawned = spawn_crash_child(name, dir);
  if (!spawned.error.empty()) {
    report.error = spawned.error;
    return report;
  }
  const pid_t child = spawned.pid;
  const int in = spawned.in;
  auto take = [&](const uint32_t(&ack)[2]) { report.last_acked[ack[0]] = ack[1]; };
  const auto until = std::chrono::steady_clock::now() + deadline;
  uint32_t ack[2];
  while (report.received < acks) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{in, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      report.error = "the child acknowledged " + std::to_string(report.received) + " of " + std::to_string(acks) +
                     " writes within " + std::to_string(deadline.count()) + " s";
      break;
    }
    if (::read(in, ack, sizeof ack) != sizeof ack) {
      report.error = "the child ended after " + std::to_string(report.received) + " acknowledgements";
      break;
    }
    take(ack);
    ++report.received;
  }
  ::kill(child, SIGKILL);
  // Acknowledgements already in the pipe were given before the kill; the pipe ends with the child.
  while (::read(in, ack, sizeof ack) == sizeof ack) take(ack);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(in);
  report.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (report.error.empty() && !report.killed) {
    report.error = "the child exited with status " + std::to_string(WEXITSTATUS(status)) + " before the kill";
  }
  return report;
}

}  // namespace vessik::testing
