/*
 * Reads the pid a daemon keeps in its pid file, for the wait after a start, for a stop, and for
 * quiet peeks, and ends or forgets that pid. Every read is confined to the file's parent directory
 * with a size cap. pid_text strips the text as Daemon::trim_blanks says before parse_pid demands
 * nothing but digits. await polls until the file holds text or attempts run out; for_stop prefers
 * a pid the caller already knows; kill_or_forget sends SIGKILL only when component::owns accepts
 * the process, and otherwise removes the file.
 */
#include "component/pid_file.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <system_error>
#include <thread>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/text.h"
#include "component/processes.h"
#include "logging/log.h"
#include "platform/process.h"
#include "utils/confined.h"
#include "utils/file_system.h"

namespace orvik::pid_file {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;

std::optional<std::uint64_t> parse_pid(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: "12a" stops at 'a' and gives none, a sign or blank is refused,
  // and a number past 64 bits gives result_out_of_range and none.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string pid_text(const Daemon& d, const std::string& text) {
  std::string_view s = text;
  if (d.trim_blanks) {
    s = text::trim(s);
  } else {
    // The broker ends its pid file with a line feed.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  }
  return std::string(s);
}

std::string prefix(const Daemon& d, const char* step) { return d.component + ": manager: " + step + ": "; }

std::string target(const Daemon& d) { return "orvik_bus::" + d.component + "::manager"; }

// The pid file lies in the component's runtime directory, which the server's account can write.
Result<std::string> read_text(const Daemon& d) { return confined::read_text(d.path.parent_path(), d.path.filename(), confined::kAccountValueFileCap); }

}  // namespace

Result<std::uint64_t> await(const Daemon& d, int attempts, std::chrono::milliseconds pause) {
  const std::string start = prefix(d, "start");
  const std::string tgt = target(d);
  Status last = Ok();
  std::string text;
  // Zero or negative attempts still give one check; attempts 3 checks at i = 0, 1, 2 with a pause
  // only between checks that go on.
  for (int i = 0, last_check = std::max(attempts, 1) - 1;; ++i) {
    last = file_system::exists_or_err(d.path);
    if (last.ok()) {
      auto read = read_text(d);
      // A read error ends the wait at once, without further attempts.
      if (!read.ok()) return read.error();
      text = std::move(*read);
      // A daemon creates its pid file before it writes the number: an empty file is read again.
      if (!pid_text(d, text).empty() || i == last_check) break;
    } else {
      log::warn(tgt, "{}{} PID not found at {}", start, d.component, quoted_form(d.path));
      if (i == last_check) break;
    }
    std::this_thread::sleep_for(pause);
  }
  // last holds only the final existence check; a file present but still empty at the last check
  // passes here and fails parsing below with start_parse_failure.
  if (!last.ok()) {
    log::error(tgt, "{}{} PID not found at {}. Failed to start PID", start, d.component, quoted_form(d.path));
    return last.error();
  }
  auto value = parse_pid(pid_text(d, text));
  if (!value) {
    log::error(tgt, "{}could not parse pid file for PID {}", start, "invalid digit found in string");
    log::error(tgt, "PID content: {}", logged_quoted(text));
    return IoError(IoErrorKind::InvalidInput, d.start_parse_failure);
  }
  return *value;
}

Result<std::uint64_t> for_stop(const Daemon& d, std::optional<std::uint64_t> known) {
  // A known pid skips the file entirely, with no check and no logging.
  if (known) return *known;
  const std::string stop = prefix(d, "stop");
  const std::string tgt = target(d);
  Status ex = file_system::exists_or_err(d.path);
  if (!ex.ok()) {
    log::error(tgt, "{}{} PID not found at {}", stop, d.component, quoted_form(d.path));
    return ex.error();
  }
  auto text = read_text(d);
  if (!text.ok()) return text.error();
  auto value = parse_pid(pid_text(d, *text));
  if (!value) {
    log::error(tgt, "{}could not parse pid file for PID {}", stop, "invalid digit found in string");
    log::error(tgt, "{}PID content: {}", stop, logged_quoted(*text));
    return IoError(IoErrorKind::InvalidInput, stop + "cannot get pid from pid file. Check log file for details");
  }
  return *value;
}

std::optional<std::uint64_t> peek(const Daemon& d) {
  // Every read failure is folded into none, with nothing logged.
  auto text = confined::read_file(d.path.parent_path(), d.path.filename(), confined::kAccountValueFileCap);
  if (!text.ok()) return std::nullopt;
  return parse_pid(pid_text(d, *text));
}

Status kill_or_forget(const Daemon& d, std::uint64_t pid, const fs::path& program) {
  // The pid is capped at INT64_MAX before the signed cast, so 2^64-1 becomes INT64_MAX instead of
  // a negative number.
  auto valid = proc::valid_pid(static_cast<std::int64_t>(std::min<std::uint64_t>(pid, INT64_MAX)));
  // The claim names just this pid (0 when it is not valid), so owns judges it against the daemon's
  // program.
  const component::OwnProcesses claim{.program = program, .claimed = {valid.value_or(0)}};
  if (valid && component::owns(claim, *valid)) {
    if (!component::signal_if_ours(claim, *valid, SIGKILL))
      log::error(target(d), "{}KILL signal is not supported on this platform", prefix(d, "stop"));
    // When the process is ours the file is left in place and Ok is returned even if no signal went
    // out.
    return Ok();
  }
  // A running process that is not ours is only logged, never signalled.
  if (valid && proc::process_running(*valid))
    log::warn(target(d), "{}pid {} of the pid file is not ours ({}); it is not signalled", prefix(d, "stop"),
              *valid, component::describe_process(*valid));
  // Reached for an invalid pid and for one not ours: the file is treated as stale and removed.
  return confined::remove_file(d.path.parent_path(), d.path.filename());
}

}  // namespace orvik::pid_file
