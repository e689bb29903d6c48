// A value or an error; the services' way of failing. An error carries a kind,
// which decides the answer's status in one place (handlers/common), and the
// text meant for the user.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace stowly {

enum class ErrorKind {
  Refused,       // a rule of the service says no (size, lifetime, style…)
  Invalid,       // malformed parameters
  NotFound,      // what was asked for is not there
  Conflict,      // taken already (a code, a name)
  Limited,       // too many attempts for now
  Unauthorized,  // no valid administrator token
  Forbidden,     // not allowed for this caller
  StorageFull,   // the disk or the database has no room left
  OverBudget,    // storing more would pass a budget (the free-space floor, a client's day)
  TooMany,       // too many of something held at once (unfinished uploads)
  Unavailable,   // a backend does not answer for now
  Internal,      // a fault of ours
};

struct Error {
  ErrorKind kind = ErrorKind::Refused;
  std::string message;
};

inline Error makeError(std::string message) { return Error{ErrorKind::Refused, std::move(message)}; }
inline Error makeError(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }

// True for the kinds that are the service's trouble, not the caller's.
inline bool isServerSide(ErrorKind k) {
  return k == ErrorKind::StorageFull || k == ErrorKind::Unavailable || k == ErrorKind::Internal;
}

// A lower layer's failure as a service reports it: a full disk or a backend
// that cannot answer now keeps its kind (the answer says so, never "not
// found" or success); anything else becomes the service's own message.
inline Error reported(const Error& e, ErrorKind kind, std::string message) {
  if (e.kind == ErrorKind::StorageFull || e.kind == ErrorKind::Unavailable) return e;
  return Error{kind, std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return error().message; }
  ErrorKind kind() const { return error().kind; }

 private:
  std::variant<T, Error> v_;
};

// Success carries nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message; }
  ErrorKind kind() const { return error_.kind; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace stowly
