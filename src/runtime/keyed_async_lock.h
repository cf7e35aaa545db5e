// KeyedAsyncLock: exclusive holds by text key for coroutines, for work on one key that spans
// suspensions (a put and the record that goes with it). Keys share a fixed set of striped
// AsyncRwLocks, so two keys may wait for each other; a task holds at most one key at a time, which
// keeps the stripes free of deadlock.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include <asio.hpp>

#include "runtime/async_rw_lock.h"

namespace vessik::runtime {

class KeyedAsyncLock {
 public:
  static constexpr size_t kStripes = 256;

  // Suspends until the key's stripe is free; the guard releases it.
  asio::awaitable<WriteGuard> lock(std::string_view key) {
    return stripes_[std::hash<std::string_view>{}(key) % kStripes].write();
  }

 private:
  std::array<AsyncRwLock, kStripes> stripes_;
};

}  // namespace vessik::runtime
