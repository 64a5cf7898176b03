// Starting a program in a child process, as spawn and the service launcher share it (not part of the
// platform layer's interface): the account, environment and program lookup before the fork, the steps
// between fork and exec, and how the child reports a failure through a close-on-exec pipe.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace orvik::platform::detail {

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;

  // Already that user: nothing to switch (and an unprivileged caller could not call setgroups).
  bool is_current() const;
};
Result<Account> lookup_account(const std::string& name);

// Whether `account` can enter every directory from "/" down to `dir` (made absolute against our working
// directory), judged by the kernel as for that account (its groups, ACLs and all, on a thread of its own that
// takes the account's file-system ids). PermissionDenied naming the first directory that bars it, its owner
// and mode, what it is on the way to (`what` and `dir`, "the root \"/x\"") and what to do. The check ends
// without error where a part of the path does not exist (what is made below it is made by us).
Status account_can_reach(const Account& account, const std::filesystem::path& dir, std::string_view what);

// The PATH a program started as the service account gets: the system's directories, none of ours.
inline constexpr const char* kAccountPath = "/usr/local/bin:/usr/bin:/bin";

// "K=V" entries. Staying who we are: the current environment minus removals, plus additions. Switching to
// another account: a small fixed environment instead of ours (none of our settings, no PATH entries of
// ours): PATH kAccountPath, LANG when we have one, HOME (when the account has one), USER and LOGNAME of the
// account, plus additions. `set` wins over both.
std::vector<std::string> build_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& remove,
                                           const std::vector<std::string>& remove_prefixes,
                                           const Account* account);
// A path (contains '/') as it is, or a name looked up in the PATH of `env` ("K=V" entries, as
// build_environment gives them; the system's directories when it has none).
Result<std::filesystem::path> resolve_program(const std::filesystem::path& program,
                                              const std::vector<std::string>& env);

// The null-terminated pointer array exec wants, pointing into `texts` (which must outlive it).
std::vector<char*> exec_array(std::vector<std::string>& texts);

enum ChildStage { kStageSetup = 1, kStageStdio, kStageGroups, kStageGid, kStageUid, kStageChdir, kStageExec,
                  kStageFork, kStageSession, kStageLimits };
struct ChildFailure {
  int stage;
  int err;
};
const char* stage_text(int stage);
// The context of a start error: the stage, naming the working directory (when given) or the program.
std::string failure_context(const ChildFailure& failure, std::string_view cwd, std::string_view exe);

// What the child needs from its parent between fork and exec; it reads nothing else.
struct ChildExec {
  int report_fd;                // a failure is written here (close-on-exec: EOF means the exec happened)
  int in_fd, out_fd, err_fd;    // become 0, 1, 2; -1 keeps the inherited stream
  const Account* account;       // switched to; null: stay who we are
  const char* cwd;              // "": stay
  const char* exe;
  char* const* argv;
  char* const* envp;
  // Set before the account switch; RLIM_INFINITY: left as inherited.
  rlim_t address_space = RLIM_INFINITY;  // bytes
  rlim_t cpu_seconds = RLIM_INFINITY;
  // >= 0: the program is executed from this descriptor (execveat AT_EMPTY_PATH), `exe` only names it.
  int exe_fd = -1;
};
// Default signal handling, the standard streams, every other descriptor close-on-exec, the account, the
// working directory, then exec. Only system calls, nothing that allocates or locks: it also runs in a child
// that shares our memory. The credentials change through raw system calls, because the library's wrappers
// would try to change every thread of ours too.
[[noreturn]] void child_exec(const ChildExec& a);
// Reports the failure and ends the child.
[[noreturn]] void child_fail(int report_fd, int stage, int err);
// Reads a ChildFailure from the report pipe; nullopt at EOF (the exec happened).
std::optional<ChildFailure> read_child_failure(int fd);

// Waits for our child `pid` to end (retrying after signals) and returns its wait status; -1 when it cannot
// be waited for (errno says why).
int reap_child(pid_t pid);

}  // namespace orvik::platform::detail
