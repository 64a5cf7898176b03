/*
 * Builds the single log back end of the process. A Logger holding three outputs (standard error,
 * standard output and the log file) receives each record the filter passes. It writes the record
 * to every output whose threshold accepts its level. Console lines carry the local stamp and the
 * target and go through the console lock shared with relayed child output. File lines carry the
 * UTC stamp and are written under the output's own mutex.
 */
#include "logging/init_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/unique_fd.h"
#include "logging/console.h"
#include "logging/log.h"
#include "logging/stamps.h"

namespace orvik {
namespace {

using log::Level;

// "libpq" and "libpq::conn" are capped, but "libpqx" is not, because the two bytes after the
// prefix must be "::".
bool capped_target(std::string_view target) {
  for (std::string_view c : kCappedTargets) {
    if (target == c) return true;
    if (target.size() > c.size() + 1 && target.substr(0, c.size()) == c && target.substr(c.size(), 2) == "::")
      return true;
  }
  return false;
}

struct Output {
  const char* name;
  int fd;
  std::optional<Level> threshold;  // records at this level or more severe
  bool file_pattern;
  std::mutex mu;  // the file's: one record at a time, so lines never interleave (the console has its own lock)

  Output(const char* n, int f, std::optional<Level> t, bool fp) : name(n), fd(f), threshold(t), file_pattern(fp) {}
  // Lower values are more severe, so a threshold of Error takes only errors, and Info takes Error,
  // Warn and Info; an error record therefore reaches both standard error and standard output.
  bool accepts(Level l) const { return !threshold || static_cast<int>(l) <= static_cast<int>(*threshold); }
  // The console's lines share its lock with the lines relayed from children.
  int write(const std::string& line) {
    if (!file_pattern) return log::console::write_lines(fd, std::span(&line, 1));
    std::lock_guard<std::mutex> lk(mu);
    return log::console::write_without_sigpipe(fd, line);
  }
};

class Logger {
 public:
  explicit Logger(UniqueFd file) : file_(std::move(file)) {
    outputs_.push_back(std::make_unique<Output>("stderr", STDERR_FILENO, Level::Error, false));
    outputs_.push_back(std::make_unique<Output>("stdout", STDOUT_FILENO, Level::Info, false));
    outputs_.push_back(std::make_unique<Output>("logfile", file_.get(), std::nullopt, true));
  }

  void operator()(const log::Record& rec) {
    std::string console_line, file_line;
    for (auto& out : outputs_) {
      if (!out->accepts(rec.level)) continue;
      std::string& line = out->file_pattern ? file_line : console_line;
      // Each kind of line is formatted at most once per record and reused, so standard error and
      // standard output write the same string.
      if (line.empty()) {
        if (out->file_pattern) {
          line = fmt::format("{}: {} - {}\r\n", log::utc_stamp(rec.time), log::level_name(rec.level), rec.message);
        } else {
          line = fmt::format("{} {} {} - {}\r\n", log::local_stamp(rec.time), log::level_name(rec.level), rec.target,
                             rec.message);
        }
      }
      const int err = out->write(line);
      // A failure of standard error itself is not reported, since the report would go to standard
      // error.
      if (err != 0 && out->fd != STDERR_FILENO) report(*out, err);
    }
  }

 private:
  void report(const Output& failed, int err) {
    const std::string text = fmt::format("log output \"{}\" could not write a record: {}\n", failed.name,
                                         IoError::from_errno(err).message);
    outputs_.front()->write(text);
  }

  UniqueFd file_;
  std::vector<std::unique_ptr<Output>> outputs_;
};

}  // namespace

Status init_logger(const std::filesystem::path& root) {
  const IoError already(IoErrorKind::Other, "attempted to set a logger after the logging system was already initialized");
  if (log::backend_installed()) return already;

  std::filesystem::path file = root / "./tmp/orvik_bus.log";
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return IoError::from_error_code(ec);
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return IoError::last_os_error();

  auto logger = std::make_shared<Logger>(std::move(fd));
  // The filter caps only the listed targets at Info; every other record passes, and each output's
  // threshold then decides where it goes.
  bool installed = log::install_backend([logger](const log::Record& rec) { (*logger)(rec); },
                                        [](std::string_view target, Level level) {
                                          return !capped_target(target) ||
                                                 static_cast<int>(level) <= static_cast<int>(Level::Info);
                                        });
  // A back end installed between the early check and here gives the same "already" error, and this
  // Logger is discarded with the lambda.
  if (!installed) return already;
  return Ok();
}

}  // namespace orvik
