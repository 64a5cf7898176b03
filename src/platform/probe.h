// The bounded start-up probe of a program: every check that a packaged program can run goes through it,
// so no probe can hang a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "platform/process.h"

namespace orvik::platform {

// A probe only checks that the program can be started. Its output is discarded and its exit status not
// examined; a program that does not end within the limit is killed (it was started, so that still counts).
inline constexpr std::chrono::seconds kProbeLimit{10};
// What a status check keeps of a client's output (SpawnOptions::capture_cap): its answer is a word or a line,
// and whoever listens on the checked port decides what the client prints.
inline constexpr std::size_t kCheckOutputCap = 4096;

// A packaged program lies where the components' account can replace it: it runs as that account
// (SpawnOptions::as_service_account).
Status probe_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = kProbeLimit);
// The same for a program started as its caller always starts it (environment, account); output is
// captured and dropped whatever the options say, and the probe leads a process group of its own.
Status probe_program(process::SpawnOptions options, std::chrono::milliseconds limit = kProbeLimit);

// The line a manager logs when a probe of `program` (run as the components' account) failed: its own
// `not_executable` text, unless a directory on the way to the program bars that account: then the text that
// names that directory (account::components_can_reach). What lies above a program never makes it "not
// executable".
std::string probe_failure_line(const std::filesystem::path& program, std::string_view not_executable);

// A check can fail for a reason that says nothing about what it checks: no descriptor left (EMFILE,
// ENFILE), no memory or process for a program (ENOMEM, EAGAIN, ENOBUFS). Such a failure, read as an answer,
// would be a false one ("stopped" for a server that runs).
bool cannot_run(int err);

// While a watch lives on a thread, the platform layer's descriptor, socket and program starts of that thread
// note there the first failure for which cannot_run holds; the caller of the check then answers with that
// error instead of what the check read. Watches nest: a failure is noted in the innermost one.
class ProbeWatch {
 public:
  ProbeWatch();
  ~ProbeWatch();
  ProbeWatch(const ProbeWatch&) = delete;
  ProbeWatch& operator=(const ProbeWatch&) = delete;

  // The first such failure since the watch began.
  const std::optional<IoError>& fault() const { return fault_; }

 private:
  friend void note_probe_failure(const IoError& error);
  friend void note_check_failure(const IoError& error);
  ProbeWatch* outer_;
  std::optional<IoError> fault_;
};

// Notes the error in the thread's watch when cannot_run(error.os_code); nothing without a watch.
void note_probe_failure(const IoError& error);
// A check's own tool that could not be started at all, whatever the cause: the check answers this error
// (nothing without a watch).
void note_check_failure(const IoError& error);
// The same as note_probe_failure for a failed system call: `what` with the system's text ("<what>: <strerror> (os error N)").
void note_probe_failure(int err, std::string_view what);

}  // namespace orvik::platform
