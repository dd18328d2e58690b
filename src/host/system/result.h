#pragma once
// A value or the error that stopped it: the DOS error by default (the host layer and the
// program), or another error type (pkzip's Failure). A result dropped unread is a compile error
// in our own targets: a failure is either handled or dropped on purpose, with (void).
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "host/system/dos_error.h"

namespace host {

template <class T, class E = DosError>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, E>, "a value must not be mistaken for its error");

 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : state_(std::move(error)) {   // NOLINT(google-explicit-constructor)
    if constexpr (std::is_same_v<E, DosError>) assert(std::get<E>(state_) != DosError::None);
  }

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  // The error; for a value, the error type's empty value (DosError::None). A small error
  // comes back as a copy, so that one read from a temporary result cannot dangle.
  using ErrorOut = std::conditional_t<std::is_trivially_copyable_v<E>, E, const E&>;
  ErrorOut error() const { return ok() ? kNoError : std::get<E>(state_); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }

  // pkzip's own name for its error.
  ErrorOut failure() const { return error(); }

 private:
  static inline const E kNoError{};
  std::variant<T, E> state_;
};

}  // namespace host
