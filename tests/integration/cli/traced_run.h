// A program run under ptrace so that a test can stop it at an exact point of its work (before the n-th system
// call of a kind that names a path of interest) and then kill it there or let it go on: the program itself
// knows nothing of it. x86-64 Linux only (TracedRun::supported).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvik::testing {

// A file system call as the program enters it: its name and the paths it names, in argument order.
struct PathCall {
  // "open", "rename", "link", "mkdir", "symlink", "unlink" (rmdir too); the *at forms under the same name
  std::string name;
  std::vector<std::string> paths;
};

class TracedRun {
 public:
  static bool supported();

  // Starts the program (argv[0] a path), standard input from /dev/null, standard output and error to
  // `output` (appended), in `cwd` (empty: this process's working directory).
  TracedRun(const std::vector<std::string>& argv, const std::string& output, const std::string& cwd = "");
  ~TracedRun();  // kills and reaps a program that still runs
  TracedRun(const TracedRun&) = delete;
  TracedRun& operator=(const TracedRun&) = delete;

  pid_t pid() const { return pid_; }

  // Lets the program run until it enters the `nth` call that `match` accepts, and holds it there (the call
  // not made yet): true; false when the program ended before.
  bool stop_before(const std::function<bool(const PathCall&)>& match, int nth = 1);
  // SIGKILL where it stands, reaped.
  void kill();
  // Lets it run to its end untraced; its exit status (128 + signal when a signal ended it).
  int finish();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace orvik::testing
