#pragma once
// A value or the DOS error that stopped it.
#include <cassert>
#include <utility>
#include <variant>

#include "host/system/dos_error.h"

namespace host {

template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(DosError error) : state_(error) { assert(error != DosError::None); }  // NOLINT

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  DosError error() const { return ok() ? DosError::None : std::get<DosError>(state_); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }

 private:
  std::variant<T, DosError> state_;
};

}  // namespace host
