// The error value of every fallible operation: a kind and a message text.
#pragma once

#include <cerrno>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace orvik {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AddrInUse,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  Unsupported,
  NotConnected,
  Other,
};

const char* io_error_kind_name(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int err);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_code = 0;  // errno when the error came from the system, else 0

  IoError() = default;
  IoError(IoErrorKind k, std::string msg, int code = 0) : kind(k), message(std::move(msg)), os_code(code) {}

  // The display text: the message (system errors read "<strerror> (os error N)").
  const std::string& text() const { return message; }
  // Diagnostic form: kind, system code and text.
  std::string debug() const;

  static IoError from_errno(int err);
  static IoError from_errno(int err, const std::string& context);  // "<context>: <strerror> (os error N)"
  static IoError from_error_code(const std::error_code& ec);
  static IoError last_os_error() { return from_errno(errno); }
  // The exception being handled (call it only inside a catch block) as the error a program's entry reports
  // for whatever escaped: Other with the exception's text (invalid UTF-8 replaced), "out of memory" for a
  // failed allocation, "unknown exception" for anything that is not a std::exception.
  static IoError from_current_exception();
};

// "[<file>:<line>] <message>": the file is the raising source file relative to the project root.
IoError io_error(IoErrorKind kind, const std::string& message,
                 std::source_location loc = std::source_location::current());

// Either a value or an IoError.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(IoError err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const IoError& error() const { return std::get<1>(v_); }
  IoError& error() { return std::get<1>(v_); }

 private:
  std::variant<T, IoError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(IoError err) : err_(std::move(err)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const IoError& error() const { return *err_; }
  IoError& error() { return *err_; }

 private:
  std::optional<IoError> err_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace orvik

// Propagate an error from a Status/Result expression.
#define ORVIK_TRY(expr)                                  \
  do {                                                   \
    auto orvik_try_res_ = (expr);                        \
    if (!orvik_try_res_.ok()) return orvik_try_res_.error(); \
  } while (0)
