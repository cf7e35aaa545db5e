// Lock rules the compiler checks: clang's thread-safety analysis (`-Wthread-safety`, run over the
// annotated files by scripts/check-locks in `make test`). A member GUARDED_BY(mu_) is touched only
// with mu_ held; a function that REQUIRES(mu_) is called only with it held. Other compilers see
// empty attributes. libstdc++'s std::mutex carries no annotations, hence Mutex and MutexLock: the
// same mutex and guard, annotated.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VESSIK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VESSIK_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VESSIK_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VESSIK_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VESSIK_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) VESSIK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VESSIK_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VESSIK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VESSIK_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VESSIK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VESSIK_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VESSIK_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VESSIK_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VESSIK_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VESSIK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VESSIK_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace vessik {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// std::shared_mutex, annotated; std::shared_lock still takes it shared (unchecked).
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// std::lock_guard's role for SharedMutex held exclusively.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// std::unique_lock's role for Mutex: held from construction to destruction, with unlock() and
// lock() for a stretch in between that runs without it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace vessik
