// Shared pieces of the platform layer's implementation (not part of its interface).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/io_error.h"

namespace orvik::platform::detail {

// Exclusive lock on <platform dir>/.lock for read-modify-write of the state files.
class DirLock {
 public:
  static Result<DirLock> acquire();
  DirLock(DirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirLock(const DirLock&) = delete;
  ~DirLock();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// NotFound when missing; InvalidData (with the path and byte offset, never the content) when corrupt.
Result<nlohmann::json> read_json(const std::filesystem::path& path);
Status write_json(const std::filesystem::path& path, const nlohmann::json& value);

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  std::uint64_t start_time = 0;
};
std::optional<ProcStat> read_proc_stat(pid_t pid);
// Running (not a zombie) and, when given, started at `start_time`.
bool alive(pid_t pid, std::optional<std::uint64_t> start_time = std::nullopt);

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
};
Result<Account> lookup_account(const std::string& name);

// "K=V" entries: the current environment minus removals, plus additions.
std::vector<std::string> build_environment(const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& remove,
                                           const std::vector<std::string>& remove_prefixes,
                                           const Account* account);
Result<std::filesystem::path> resolve_program(const std::filesystem::path& program,
                                              const std::map<std::string, std::string>& env_set);

// Child-side steps between fork and exec: only system calls, nothing that allocates or locks.
struct ChildFailure {
  int stage;
  int err;
};
enum ChildStage { kStageSetup = 1, kStageStdio, kStageGroups, kStageGid, kStageUid, kStageChdir, kStageExec,
                  kStageFork, kStageSession };
const char* stage_text(int stage);
void child_reset_signals();
void child_mark_fds_cloexec();
[[noreturn]] void child_fail(int report_fd, int stage, int err);
// Reads a ChildFailure from the report pipe; nullopt at EOF (the exec happened).
std::optional<ChildFailure> read_child_failure(int fd);

// A descriptor >= 3 with close-on-exec (so dup2 onto 0-2 never clobbers a source).
int high_fd(int fd);
void close_fd(int& fd);
std::string now_utc_text();

}  // namespace orvik::platform::detail
