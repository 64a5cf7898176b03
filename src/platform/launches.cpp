/*
 * Keeps one JSON record per launch name under the platform directory's launches subdirectory.
 * record checks the name, reads the process's start time, creates the directory and writes pid,
 * start time and program while holding the directory lock. find reads the file without the lock.
 * Launch::running checks the live process against the recorded start time.
 */
#include "platform/launches.h"

#include "common/path_text.h"
#include "logging/log.h"
#include "platform/platform_dir.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/state_files.h"

namespace orvik::platform::launches {

namespace {

constexpr std::string_view kTarget = "orvik_bus::platform::launches";

std::filesystem::path record_path(std::string_view name) {
  return platform_dir() / "launches" / (std::string(name) + ".json");
}

}  // namespace

bool Launch::running() const { return process::process_running_since(pid, start_time); }

Status record(std::string_view name, pid_t pid, const std::filesystem::path& program) {
  if (!services::valid_name(name)) return IoError(IoErrorKind::InvalidInput, "invalid launch name " + quoted_text(name));
  // Read before anything is written: a process already gone fails here with that error, and the
  // earlier record stays as it was.
  auto started = process::process_start_time(pid);
  if (!started.ok()) return started.error();
  auto dir = ensure_platform_dir("launches");
  if (!dir.ok()) return dir.error();
  auto lock = detail::DirLock::acquire();
  if (!lock.ok()) return lock.error();
  return detail::write_json(record_path(name),
                            {{"pid", pid}, {"start_time", *started}, {"program", program.string()}});
}

std::optional<Launch> find(std::string_view name) {
  if (!services::valid_name(name)) return std::nullopt;
  auto doc = detail::read_json(record_path(name));
  if (!doc.ok()) {
    if (doc.error().kind != IoErrorKind::NotFound)
      log::warn(kTarget, "launch {}: ignoring its record: {}", quoted_text(name), doc.error().text());
    return std::nullopt;
  }
  // at and get throw a json exception on a missing key or a wrong type, and the catch turns either
  // one into a logged none.
  try {
    Launch l;
    l.pid = doc->at("pid").get<pid_t>();
    l.start_time = doc->at("start_time").get<std::uint64_t>();
    l.program = doc->at("program").get<std::string>();
    // A pid that valid_pid rejects makes the record count as none, and no log line is written.
    if (!process::valid_pid(l.pid)) return std::nullopt;
    return l;
  } catch (const nlohmann::json::exception&) {
    log::warn(kTarget, "launch {}: ignoring a malformed record", quoted_text(name));
    return std::nullopt;
  }
}

}  // namespace orvik::platform::launches
