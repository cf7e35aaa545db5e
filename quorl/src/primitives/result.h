// Result<T, E>: the value of a fallible operation, or the error that stopped it.
// Errors are values; exceptions never cross a thread, coroutine or C boundary.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorl {

// Wrapping the error keeps it apart from a value in the converting constructors, even when T and E
// are the same type.
template <class E>
struct Unexpected {
  E error;
};
// The decayed type stores a value, not a reference; a string literal gives Unexpected<const
// char*>.
template <class E>
Unexpected<std::decay_t<E>> make_unexpected(E&& e) {
  return {std::forward<E>(e)};
}

struct Unit {};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Only for default-constructible T; the fresh Result holds a default T, so ok() is true.
  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Any Unexpected<G> whose error converts to E yields a failed Result, its error moved in.
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // Moves the value out, so *std::move(r) hands it over without a copy.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  // Index 0 is the value and 1 the error; ok() tests only the index.
  std::variant<T, E> v_;
};

}  // namespace quorl
