#include "orvikcore/windows_process.h"

#include <thread>

#include "logging/log.h"
#include "platform/paths.h"

namespace orvik::orvikcore::windows_process {

namespace proc = platform::process;
using Clock = std::chrono::steady_clock;

Result<std::optional<std::uint32_t>> tcp_listener_pid(std::uint16_t port,
                                                      std::initializer_list<std::optional<std::uint32_t>> known) {
  std::vector<pid_t> pids;
  for (const auto& pid : known)
    if (auto p = pid ? proc::valid_pid(*pid) : std::nullopt) pids.push_back(*p);
  auto r = proc::tcp_listener_pid(port, pids);
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**r));
}

bool process_exists(std::uint32_t pid) { return proc::process_running(pid); }

std::string normalize_win_path(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
  }
  if (out.rfind("\\\\?\\", 0) == 0) out.erase(0, 4);
  return out;
}

namespace {
// Absolute, with "." and ".." resolved through the file system where it exists.
std::filesystem::path comparable(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(platform::paths::plain_path(p), ec);
  return ec ? platform::paths::plain_path(p).lexically_normal() : c;
}
std::filesystem::path without_trailing_separator(std::filesystem::path p) {
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}
}  // namespace

bool is_our_orvik_core_process(std::uint32_t pid, const std::filesystem::path& expected) {
  auto image = proc::image_path(pid);
  if (!image.ok()) return false;
  auto want = comparable(expected);
  if (*image == want) return true;
  const std::string node = platform::paths::exe_name("node");
  if (image->filename() == node && want.filename() == node)
    return without_trailing_separator(image->parent_path()) == without_trailing_separator(want.parent_path());
  return false;
}

std::string short_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000);
  frac.insert(0, 3 - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

std::string optional_pid_text(std::optional<std::uint32_t> pid) {
  return pid ? "Some(" + std::to_string(*pid) + ")" : std::string("None");
}

Status wait_until_port_free(std::uint16_t port, std::chrono::milliseconds limit) {
  auto left = wait_until_port_left(port, limit, [](std::uint32_t) { return true; });
  if (!left.ok()) return left.error();
  return Ok();
}

Result<std::optional<std::uint32_t>> wait_until_port_left(std::uint16_t port, std::chrono::milliseconds limit,
                                                          const std::function<bool(std::uint32_t)>& ours) {
  auto start = Clock::now();
  for (;;) {
    auto l = tcp_listener_pid(port);
    // A holder we cannot see (often one that is exiting right now) is waited for like any other.
    const bool unseen = !l.ok() && l.error().kind == IoErrorKind::AddrInUse;
    if (!l.ok() && (!unseen || Clock::now() - start >= limit)) return l.error();
    if (unseen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (!*l || !ours(**l)) return *l;
    if (Clock::now() - start >= limit)
      return IoError(IoErrorKind::TimedOut, "port " + std::to_string(port) + " still held by pid " +
                                                std::to_string(**l) + " after " + short_duration(limit));
    log::warn(kTarget, "orvikcore: windows: waiting for port {} (held by pid {})", port, **l);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

Result<JobHandle> create_kill_on_close_job() { return JobHandle::create(); }

Status assign_pid_to_job(JobHandle& job, std::uint32_t pid) {
  auto p = proc::valid_pid(pid);
  if (!p) return IoError(IoErrorKind::InvalidInput, "invalid process id " + std::to_string(pid));
  return job.assign(*p);
}

void log_reconcile(std::uint16_t port, std::optional<std::uint32_t> listener, std::optional<std::uint32_t> file) {
  log::info(kTarget, "orvikcore: windows: reconcile port={} listener_pid={} file_pid={}", port,
            optional_pid_text(listener), optional_pid_text(file));
}

}  // namespace orvik::orvikcore::windows_process
