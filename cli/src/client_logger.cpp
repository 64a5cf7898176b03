#include "client_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/unique_fd.h"
#include "logging/log.h"
#include "logging/stamps.h"

namespace orvik::cli {
namespace {

// "2026-01-31 12:05:00 UTC: INFO - message"
std::string file_line(const log::Record& rec) {
  return fmt::format("{}: {} - {}\r\n", log::utc_stamp(rec.time), log::level_name(rec.level), rec.message);
}

// "2026-01-31T13:05:00+01:00 ERROR orvik_cli - message"
std::string console_line(const log::Record& rec) {
  return fmt::format("{} {} {} - {}\r\n", log::local_stamp(rec.time, false), log::level_name(rec.level), rec.target,
                     rec.message);
}

class Outputs {
 public:
  explicit Outputs(UniqueFd file) : file_(std::move(file)) {}

  // A failed write is dropped. Standard error may be a closed pipe: main ignores SIGPIPE.
  void operator()(const log::Record& rec) {
    std::lock_guard<std::mutex> lk(mu_);
    write_all(file_.get(), file_line(rec));
    if (rec.level == log::Level::Error) write_all(STDERR_FILENO, console_line(rec));
  }

 private:
  UniqueFd file_;
  std::mutex mu_;  // one record at a time, so lines never interleave
};

}  // namespace

Status init_logger(const std::filesystem::path& base) {
  const IoError already(IoErrorKind::Other,
                        "attempted to set a logger after the logging system was already initialized");
  if (log::backend_installed()) return already;

  const std::filesystem::path file = base / "./orvik_cli.log";
  const std::string context = "cannot open log file " + quoted_form(file);
  // Not blocking: a FIFO without a reader in its place fails instead of hanging the run.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd.valid()) return IoError::from_errno(errno, context);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError::from_errno(errno, context);
  if (!S_ISREG(st.st_mode)) return IoError(IoErrorKind::InvalidInput, context + ": not a regular file");
  auto outputs = std::make_shared<Outputs>(std::move(fd));
  if (!log::install_backend([outputs](const log::Record& rec) { (*outputs)(rec); }, nullptr)) return already;
  return Ok();
}

}  // namespace orvik::cli
