/*
 * Reads, writes, hands over and checks the update lock file. Every write first takes the writers'
 * flock through take_writers_turn, which also clears temporary siblings left by writers that are
 * gone. Text is parsed once by read_document, which counts the top-level owner_pid and
 * started_unix keys and notes a repeated name. parse_lock then builds UpdateLockContents strictly,
 * while hand_over_update_lock reads the two fields leniently. owner_runs decides whether the named
 * owner is live, and errors go through about_file so they name the file concerned.
 */
#include "selfupdate/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/path_text.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "platform/process.h"
#include "selfupdate/error_form.h"

namespace orvik::selfupdate {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

constexpr const char* kShape = "struct UpdateLockContents";

IoError invalid(const std::string& why) { return IoError(IoErrorKind::InvalidData, why); }

// Names a JSON value's kind for error messages; every type not listed, both integer kinds among
// them, reads as "integer".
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
  // Built before any branch so each failing path returns the same text, e.g. owner_pid -1 gives
  // "invalid value for `owner_pid`: integer, expected u32".
  const IoError wrong = invalid(std::string("invalid value for `") + name + "`: " + kind_of(value) + ", expected " + type);
  // A non-negative number is checked only against the maximum: 4294967296 fails for u32, and for
  // i64 anything above 2^63-1 fails.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return wrong;
    return static_cast<T>(v);
  }
  // Reached only for a signed value, so only the minimum matters: -1 fails for u32, and every
  // signed value fits i64. Floats such as 5.0 fall through to `wrong`.
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return wrong;
    return static_cast<T>(v);
  }
  return wrong;
}

Result<UpdateLockContents> from_values(const Json& owner, const Json& started) {
  // owner_pid is checked first, so when both values are bad the owner's error is the one returned.
  auto pid = integer_field<std::uint32_t>(owner, "owner_pid", "u32");
  if (!pid.ok()) return pid.error();
  auto since = integer_field<std::int64_t>(started, "started_unix", "i64");
  if (!since.ok()) return since.error();
  return UpdateLockContents{*pid, *since};
}

// The member's value when the document is an object holding it within the field's type; nothing otherwise.
template <typename T>
std::optional<T> lenient_field(const Json& doc, const char* name, const char* type) {
  // Every failure (no object, no member, wrong number) collapses to nullopt, with no message.
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(name);
  if (it == doc.end()) return std::nullopt;
  auto value = integer_field<T>(*it, name, type);
  if (!value.ok()) return std::nullopt;
  return *value;
}

// The one reading of a lock's text as JSON, with how often each of the two keys stands at the top level
// (the document keeps only the last of a repeated key). Text that is no JSON is InvalidData with the JSON
// reader's own message, or too_deep_text() past the reader's nesting bound.
struct LockDocument {
  Json doc;
  // Counted during parsing, so 0 means the key is missing even though `doc` keeps only one value
  // per key.
  int owner_keys = 0;
  int started_keys = 0;
  // Set only on a duplicate-name fault; `doc` is then left null, so callers must look here before
  // reading `doc`.
  std::optional<std::string> duplicate;  // a name the text holds twice in one object
};

Result<LockDocument> read_document(std::string_view text) {
  LockDocument read;
  OutsideJson parsed = parse_outside_json(text, [&](int depth, Json::parse_event_t event, const Json& value) {
    // Counts only keys the parser reports at depth 1; keys of nested objects are not counted.
    if (depth == 1 && event == Json::parse_event_t::key) {
      const auto& key = value.get_ref<const std::string&>();
      read.owner_keys += key == "owner_pid";
      read.started_keys += key == "started_unix";
    }
  });
  // Too-deep text is reported before any duplicate name is considered.
  if (parsed.fault == OutsideJson::Fault::TooDeep) return invalid(too_deep_text());
  if (parsed.fault == OutsideJson::Fault::DuplicateName) {
    read.duplicate = std::move(parsed.duplicate);
    // A duplicate is a successful read with an empty document: parse_lock turns it into an error,
    // while lenient_field finds no fields in it.
    return read;
  }
  if (!parsed.ok()) return invalid(parsed.parser_message);
  read.doc = std::move(parsed.value);
  return read;
}

// The lock file's bytes as text: the read error, or InvalidData for bytes that are not UTF-8, both naming the
// lock.
Result<std::string> read_lock_file(const fs::path& lock_path) {
  auto bytes = read_file_bytes(lock_path);
  if (!bytes.ok()) return about_file(bytes.error(), "cannot read", lock_path);
  // A file that is not UTF-8 is refused before any JSON parsing.
  if (!is_valid_utf8(*bytes))
    return about_file(invalid("stream did not contain valid UTF-8"), "cannot read", lock_path);
  return bytes;
}

// Beside the lock: never one of its temporary siblings, so no writer's clean-up removes it.
fs::path writers_path(const fs::path& lock_path) { return fs::path(lock_path.string() + ".writers"); }

// The writers' file, opened (made 0600 when missing) without following a link, and fit to serialise on.
// It is part of writing the lock: a failure to make it (a full or read-only file system) names the lock.
Result<UniqueFd> open_writers_file(const fs::path& path, const fs::path& lock_path) {
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps a FIFO from stalling the
  // open. Read-only access is enough to take an flock.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd.valid()) return about_file(IoError::from_errno(errno), "cannot write", lock_path);
  struct stat st {};
  // fstat on the descriptor checks the file actually opened, not whatever the name points to
  // later.
  if (::fstat(fd.get(), &st) != 0) return about_file(IoError::from_errno(errno), "cannot read", path);
  // Refused when it is not a regular file, has another hard link, belongs to another uid, or
  // grants any group or other bit; e.g. 0640 & 077 = 040.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return IoError(IoErrorKind::InvalidInput, "update lock writers' file " + quoted_form(path) +
                                                  " is not a file of this account's alone; remove it and retry");
  return fd;
}

}  // namespace

Result<WritersTurn> take_writers_turn(const fs::path& lock_path) {
  // A bare "x.lock" uses "." as its directory; "tmp/x.lock" uses "tmp".
  const fs::path dir = lock_path.has_parent_path() ? lock_path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return about_file(IoError::from_error_code(ec), "cannot create", dir);
  const fs::path path = writers_path(lock_path);
  auto serial = open_writers_file(path, lock_path);
  if (!serial.ok()) return serial.error();
  // Blocks until the current writer closes its descriptor; an interrupted wait is retried.
  while (::flock(serial->get(), LOCK_EX) != 0)
    if (errno != EINTR) return about_file(IoError::from_errno(errno), "cannot lock", path);
  std::vector<std::string> left;
  // An iteration error ends the scan quietly. Names are collected first so the directory is not
  // changed while it is being listed.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_temp_sibling_of(name, lock_path, TempSibling::Write)) left.push_back(std::move(name));
  }
  UniqueFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return about_file(IoError::from_errno(errno), "cannot open", dir);
  // Removals are relative to the opened directory, and each failure is ignored.
  for (const std::string& name : left) ::unlinkat(parent.get(), name.c_str(), 0);
  // The flock lasts as long as the returned WritersTurn owns the descriptor.
  return WritersTurn(std::move(*serial));
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // duration_cast truncates toward zero, so 1.9 s gives 1 and -1.5 s gives -1, which is clamped to
  // 0.
  return seconds < 0 ? 0 : seconds;
}

std::string lock_text(const UpdateLockContents& lock) {
  // E.g. {42, 100} gives "{\n  \"owner_pid\": 42,\n  \"started_unix\": 100\n}".
  return "{\n  \"owner_pid\": " + std::to_string(lock.owner_pid) + ",\n  \"started_unix\": " +
         std::to_string(lock.started_unix) + "\n}";
}

Result<UpdateLockContents> parse_lock(std::string_view text) {
  auto read = read_document(text);
  // Any parse failure, too-deep text included, becomes the same "not JSON" message.
  if (!read.ok()) return invalid(std::string("not JSON, expected ") + kShape);
  if (read->duplicate) return invalid(duplicate_name_text(*read->duplicate) + " of " + kShape);
  const Json& doc = read->doc;
  // The array form is [owner_pid, started_unix], e.g. [42, 100].
  if (doc.is_array()) {
    if (doc.size() != 2)
      return invalid("invalid length " + std::to_string(doc.size()) + ", expected " + kShape + " with 2 elements");
    return from_values(doc[0], doc[1]);
  }
  if (!doc.is_object()) return invalid("invalid type: " + kind_of(doc) + ", expected " + kShape);
  for (const auto& [name, count] :
       {std::pair{"owner_pid", read->owner_keys}, std::pair{"started_unix", read->started_keys}}) {
    // Only zero counts need checking, because a repeated key has already returned as a duplicate.
    // Other keys are ignored.
    if (count == 0) return invalid(std::string("missing field `") + name + "` of " + kShape);
  }
  return from_values(doc.at("owner_pid"), doc.at("started_unix"));
}

bool owner_runs(const UpdateLockContents& lock) {
  // pid 0 never counts as running, and a process that is not running is never asked for its start
  // time.
  if (lock.owner_pid == 0 || !platform::process::process_running(lock.owner_pid)) return false;
  auto started = platform::process::process_start_unix(lock.owner_pid);
  // With started_unix 100, a process start of 102 passes (102-2 <= 100) but 103 fails. If the
  // start time cannot be read, the owner is treated as gone.
  return started.ok() && *started - kStartSlackSeconds <= lock.started_unix;
}

Status write_update_lock(const fs::path& lock_path, std::uint32_t owner_pid) {
  auto turn = take_writers_turn(lock_path);
  if (!turn.ok()) return turn.error();
  return write_update_lock(*turn, lock_path, owner_pid);
}

Status write_update_lock(const WritersTurn&, const fs::path& lock_path, std::uint32_t owner_pid) {
  const UpdateLockContents lock{owner_pid, unix_seconds(std::chrono::system_clock::now())};
  // Exclusive creation, so an existing lock is left as it is and its error is returned, naming the
  // lock.
  Status written = write_file_exclusive(lock_path, lock_text(lock));
  if (!written.ok()) return about_file(written.error(), "cannot write", lock_path);
  return Ok();
}

Status remove_update_lock(const fs::path& lock_path) {
  if (::unlink(lock_path.c_str()) != 0) return about_file(IoError::from_errno(errno), "cannot remove", lock_path);
  return Ok();
}

void remove_update_lock_if_owned(const fs::path& lock_path, std::uint32_t owner) {
  auto text = read_lock_file(lock_path);
  // Unreadable text, text that is not a lock, or another owner all return without touching the
  // file; a failed removal is ignored too.
  if (!text.ok()) return;
  auto lock = parse_lock(*text);
  if (lock.ok() && lock->owner_pid == owner) (void)remove_update_lock(lock_path);
}

IoError lock_held(const fs::path& lock_path, const UpdateLockContents& lock) {
  return IoError(IoErrorKind::AlreadyExists, "Update lock " + quoted_form(lock_path) + " is held by running process " +
                                                 std::to_string(lock.owner_pid) + " (started at unix " +
                                                 std::to_string(lock.started_unix) +
                                                 "). Another update may be in progress.");
}

Status hand_over_update_lock(const fs::path& lock_path, std::uint32_t pid, std::uint32_t from) {
  // Held until the new lock is in place: a second updater reads the lock only after the first one wrote it.
  auto turn = take_writers_turn(lock_path);
  if (!turn.ok()) return turn.error();

  auto text = read_lock_file(lock_path);
  if (!text.ok()) return text.error();
  // White space is trimmed here and the fields are read leniently, so a malformed lock still hands
  // over unless a running owner other than `from` can be read from it.
  auto old = read_document(text::trim(*text));
  if (!old.ok()) return invalid("update lock " + quoted_form(lock_path) + ": " + old.error().message);
  const std::int64_t started = lenient_field<std::int64_t>(old->doc, "started_unix", "i64").value_or(0);
  const auto owner = lenient_field<std::uint32_t>(old->doc, "owner_pid", "u32");
  // E.g. owner 7 with from 7 is overwritten without checking; owner 9 running since before 102
  // with a lock stamped 100 is refused. A missing owner is overwritten.
  if (owner && *owner != from && owner_runs({*owner, started})) return lock_held(lock_path, {*owner, started});
  // Replaces the old lock in one step, with the new pid and the current time.
  Status written = write_file_atomic(lock_path, lock_text({pid, unix_seconds(std::chrono::system_clock::now())}));
  if (!written.ok()) return about_file(written.error(), "cannot write", lock_path);
  return Ok();
}

Status check_update_lock_for_new_work(const fs::path& lock_path) {
  struct stat st {};
  // Any stat failure, not only a missing file, is treated as no lock.
  if (::stat(lock_path.c_str(), &st) != 0) return Ok();  // no lock
  auto text = read_lock_file(lock_path);
  if (!text.ok()) return text.error();
  auto lock = parse_lock(*text);
  if (!lock.ok())
    return IoError(IoErrorKind::InvalidData, "Invalid update lock JSON at " + quoted_form(lock_path) + ": " +
                                                 lock.error().message + ". Remove or fix the file before updating.");
  const std::string pid = std::to_string(lock->owner_pid);
  const std::string since = std::to_string(lock->started_unix);
  if (owner_runs(*lock)) return lock_held(lock_path, *lock);
  // Reached when the owner is 0, has exited, or its pid now belongs to a process that started too
  // late.
  return IoError(IoErrorKind::Other, "STALE_UPDATE_LOCK " + quoted_form(lock_path) + ": owner_pid " + pid +
                                         " is not running (lock from unix " + since +
                                         "). Confirm no updater is active, delete this lock file, then retry.");
}

}  // namespace orvik::selfupdate
