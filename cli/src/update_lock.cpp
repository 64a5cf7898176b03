/*
 * Reads, writes and judges the update lock file. write_update_lock creates the lock's directories
 * and writes lock_text's JSON without replacing an existing file. check_update_lock_for_new_work
 * reads the file, requires UTF-8, parses it with parse_lock, then asks whether the owner process
 * runs. parse_lock accepts an object or a two-element array and hands both values to from_values,
 * whose field checks (integer_field) build messages naming the field, the JSON kind found and the
 * Rust-style type expected.
 */
#include "update_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "platform/process.h"

namespace orvik::cli {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

constexpr const char* kShape = "struct UpdateLockContents";

IoError invalid(const std::string& why) { return IoError(IoErrorKind::InvalidData, why); }

// Names the JSON kind for error texts; signed and unsigned integers both fall to the default,
// "integer".
std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

// One field's value: an integer JSON number within the field's type.
template <typename T>
Result<T> integer_field(const Json& value, const char* name, const char* type) {
  const IoError wrong = invalid(std::string("invalid value for `") + name + "`: " + kind_of(value) + ", expected " + type);
  // Unsigned is tested first because is_number_integer is also true for unsigned values.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return wrong;
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return wrong;
    return static_cast<T>(v);
  }
  return wrong;
}

Result<UpdateLockContents> from_values(const Json& owner, const Json& started) {
  auto pid = integer_field<std::uint32_t>(owner, "owner_pid", "u32");
  if (!pid.ok()) return pid.error();
  auto since = integer_field<std::int64_t>(started, "started_unix", "i64");
  if (!since.ok()) return since.error();
  return UpdateLockContents{*pid, *since};
}

}  // namespace

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds;
}

std::string lock_text(const UpdateLockContents& lock) {
  return "{\n  \"owner_pid\": " + std::to_string(lock.owner_pid) + ",\n  \"started_unix\": " +
         std::to_string(lock.started_unix) + "\n}";
}

Result<UpdateLockContents> parse_lock(std::string_view text) {
  // Keys are counted as read: the parsed object keeps only the last of a repeated key.
  int owner_keys = 0, started_keys = 0;
  // Depth 1 with a key event means a key of the outer object, so keys inside nested values are not
  // counted.
  const Json doc = Json::parse(
      text,
      [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key) {
          const auto& key = parsed.get_ref<const std::string&>();
          owner_keys += key == "owner_pid";
          started_keys += key == "started_unix";
        }
        return true;
      },
      false);
  if (doc.is_discarded()) return invalid(std::string("not JSON, expected ") + kShape);
  if (doc.is_array()) {
    if (doc.size() != 2)
      return invalid("invalid length " + std::to_string(doc.size()) + ", expected " + kShape + " with 2 elements");
    return from_values(doc[0], doc[1]);
  }
  if (!doc.is_object()) return invalid("invalid type: " + kind_of(doc) + ", expected " + kShape);
  // Missing is checked before duplicate, owner_pid before started_unix. Example:
  // {"owner_pid":1,"owner_pid":2,"started_unix":3} counts owner_pid twice and is refused as
  // duplicate.
  for (const auto& [name, count] : {std::pair{"owner_pid", owner_keys}, std::pair{"started_unix", started_keys}}) {
    if (count == 0) return invalid(std::string("missing field `") + name + "` of " + kShape);
    if (count > 1) return invalid(std::string("duplicate field `") + name + "` of " + kShape);
  }
  return from_values(doc.at("owner_pid"), doc.at("started_unix"));
}

Status write_update_lock(const fs::path& lock_path, std::uint32_t owner_pid) {
  if (lock_path.has_parent_path()) {
    std::error_code ec;
    // An existing directory is no error, so only a real failure stops the write.
    fs::create_directories(lock_path.parent_path(), ec);
    if (ec) return IoError::from_error_code(ec);
  }
  const UpdateLockContents lock{owner_pid, unix_seconds(std::chrono::system_clock::now())};
  return write_file_exclusive(lock_path, lock_text(lock));
}

Status remove_update_lock(const fs::path& lock_path) {
  // unlink directly, so a missing file returns ENOENT's error rather than success.
  if (::unlink(lock_path.c_str()) != 0) return IoError::from_errno(errno);
  return Ok();
}

IoError lock_held(const fs::path& lock_path, const UpdateLockContents& lock) {
  return IoError(IoErrorKind::AlreadyExists, "Update lock " + quoted_form(lock_path) + " is held by running process " +
                                                 std::to_string(lock.owner_pid) + " (started at unix " +
                                                 std::to_string(lock.started_unix) +
                                                 "). Another update may be in progress.");
}

Status check_update_lock_for_new_work(const fs::path& lock_path) {
  struct stat st {};
  // Any stat failure, not only a missing file, is taken as no lock.
  if (::stat(lock_path.c_str(), &st) != 0) return Ok();  // no lock
  auto bytes = read_file_bytes(lock_path);
  if (!bytes.ok()) return bytes.error();
  // Checked before parsing, so a non-UTF-8 file fails with this text rather than a parse error.
  if (!is_valid_utf8(*bytes)) return IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  auto lock = parse_lock(*bytes);
  if (!lock.ok())
    return IoError(IoErrorKind::InvalidData, "Invalid update lock JSON at " + quoted_form(lock_path) + ": " +
                                                 lock.error().message + ". Remove or fix the file before updating.");
  const std::string pid = std::to_string(lock->owner_pid);
  const std::string since = std::to_string(lock->started_unix);
  // Owner 0 is never probed and counts as not running, so such a lock is always reported stale.
  if (lock->owner_pid != 0 && platform::process::process_running(lock->owner_pid)) return lock_held(lock_path, *lock);
  return IoError(IoErrorKind::Other, "STALE_UPDATE_LOCK " + quoted_form(lock_path) + ": owner_pid " + pid +
                                         " is not running (lock from unix " + since +
                                         "). Confirm no updater is active, delete this lock file, then retry.");
}

}  // namespace orvik::cli
