/*
 * Maps system error numbers, std::error_code values and the exception being handled onto IoError's
 * kind and message, and turns both back into text. from_errno is the base the other builders go
 * through: the context overload prefixes its message, and from_error_code reuses it only for the
 * system and generic categories.
 */
#include "common/io_error.h"

#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "common/text.h"

namespace orvik {

const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "Other";
}

// Several codes share a kind (EACCES and EPERM read PermissionDenied, ENOSYS and EOPNOTSUPP read
// Unsupported); any unlisted code, 0 included, is Other.
IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  return IoError(io_error_kind_from_errno(err),
                 std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")", err);
}

IoError IoError::from_errno(int err, const std::string& context) {
  IoError e = from_errno(err);
  // The prefix goes on after the system text is built, so kind and os_code stay those of `err`:
  // context "stat \"/x\"" with ENOENT reads "stat \"/x\": <strerror> (os error N)".
  e.message = context + ": " + e.message;
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Values of any other category are not errno numbers, so only their message is kept and os_code
  // stays 0.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return from_errno(ec.value());
  return IoError(IoErrorKind::Other, ec.message());
}

IoError IoError::from_current_exception() {
  try {
    // Rethrows the exception being handled; with none active, `throw;` calls std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::Other, "out of memory");
  } catch (const std::exception& e) {
    // Invalid UTF-8 in what() is replaced with U+FFFD by lossy_text.
    return IoError(IoErrorKind::Other, text::lossy_text(e.what()));
  } catch (...) {
    return IoError(IoErrorKind::Other, "unknown exception");
  }
}

std::string IoError::debug() const {
  std::string out = std::string("Kind(") + io_error_kind_name(kind) + ")";
  // The code is left out for errors not from the system (os_code 0): a system NotFound reads
  // "Kind(NotFound) code 2: ...", a built one "Kind(Other): ...".
  if (os_code != 0) out += " code " + std::to_string(os_code);
  return out + ": " + message;
}

IoError io_error(IoErrorKind kind, const std::string& message, std::source_location loc) {
  // Appended, not "..." + std::string: GCC 12 warns falsely there (-Wrestrict, GCC bug 105329).
  std::string text = "[";
  text.append(loc.file_name()).append(":").append(std::to_string(loc.line())).append("] ").append(message);
  return IoError(kind, std::move(text));
}

}  // namespace orvik
