/*
 * Reads process facts from /proc: it parses /proc/<pid>/stat into a ProcStat, judges liveness from
 * the state letter and start time, and lists directory entries, numeric pids and the per-thread
 * children lists. read_proc_stat underlies both alive and pids_where. for_each_entry drives both
 * the pid walk and the per-thread scan in listed_children. A path that cannot be opened goes to
 * note_probe_failure and shows up as nullopt, false or no entries visited. Whether children lists
 * exist is checked once and then cached.
 */
#include "platform/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "platform/fd.h"
#include "platform/probe.h"

namespace orvik::platform::detail {

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    note_probe_failure(errno, std::string("cannot read ") + path);
    return std::nullopt;
  }
  char buf[1024];
  ssize_t n;
  do {
    // One read of at most 1023 bytes leaves room for the terminating NUL. A line cut short here
    // lacks later fields, so parsing fails below and the result is nullopt.
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  // A failed or empty read gives nullopt, the same as a missing process.
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: fields resume after the last ')'.
  char* rp = std::strrchr(buf, ')');
  if (!rp) return std::nullopt;
  // For the text "7 (a) b) S 1 7 ...", strrchr finds the ')' after b. Parsing resumes at " S 1 7",
  // giving state 'S', ppid 1 and pgrp 7.
  std::istringstream fields(rp + 1);
  ProcStat st;
  std::string skip;
  fields >> st.state >> st.ppid >> st.pgrp;
  // Fields 6..8 (session, tty, its group) precede the flags (9), and 10..21 (minflt .. itrealvalue) the start
  // time (22).
  for (int i = 6; i <= 8 && fields; ++i) fields >> skip;
  fields >> st.flags;
  for (int i = 10; i <= 21 && fields; ++i) fields >> skip;
  fields >> st.start_time;
  // Any extraction that failed along the way leaves the stream failed, so a short or malformed
  // line is rejected as a whole.
  if (!fields) return std::nullopt;
  return st;
}

bool alive(pid_t pid, std::optional<std::uint64_t> start_time) {
  auto st = read_proc_stat(pid);
  if (!st) return false;
  // Zombie and dead states count as not alive, just like a pid with no stat file.
  if (st->state == 'Z' || st->state == 'X' || st->state == 'x') return false;
  return !start_time || st->start_time == *start_time;
}

void for_each_entry(const std::string& dir, const std::function<void(const char* name)>& f) {
  // The unique_ptr closes the DIR on every path out, including when f throws.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    note_probe_failure(errno, "cannot list " + dir);
    return;
  }
  while (dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    f(e->d_name);
  }
}

void for_each_pid(const std::function<void(pid_t)>& f) {
  for_each_entry("/proc", [&](const char* n) {
    // Only names starting with 1-9 can be pids. The end check then rejects names like "12abc", and
    // values above INT_MAX are dropped.
    if (*n < '1' || *n > '9') return;
    char* end = nullptr;
    long v = std::strtol(n, &end, 10);
    if (*end != '\0' || v <= 0 || v > INT_MAX) return;
    f(static_cast<pid_t>(v));
  });
}

std::vector<pid_t> pids_where(const std::function<bool(const ProcStat&)>& pred) {
  std::vector<pid_t> out;
  for_each_pid([&](pid_t p) {
    auto st = read_proc_stat(p);
    if (st && pred(*st)) out.push_back(p);
  });
  // readdir order is unspecified, so the result is sorted to give pid order.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Appends the pids a children list names ("12 34 "); false when it cannot be read.
bool read_pid_list(const char* path, std::vector<pid_t>& out) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    note_probe_failure(errno, std::string("cannot read ") + path);
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error returns false before anything is appended, so out keeps only what earlier lists
    // added.
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  const char* p = text.c_str();
  // Example "12 34 ": strtol yields 12, then 34. At the trailing space it finds no digits, so end
  // equals p and the loop stops. Zero or negative values are skipped.
  for (;;) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p) break;
    if (v > 0 && v <= INT_MAX) out.push_back(static_cast<pid_t>(v));
    p = end;
  }
  return true;
}

// Whether this kernel keeps children lists (CONFIG_PROC_CHILDREN): asked once, of our own main thread.
bool kernel_lists_children() {
  static const bool listed = [] {
    char path[64];
    // The main thread's tid equals the pid, so this path names a task that exists as long as we
    // do.
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(::getpid()),
                  static_cast<int>(::getpid()));
    return ::access(path, R_OK) == 0;
  }();
  return listed;
}

}  // namespace

std::optional<std::vector<pid_t>> listed_children(pid_t pid) {
  if (!kernel_lists_children()) return std::nullopt;
  std::vector<pid_t> out;
  if (pid <= 0) return out;
  // A child belongs to the list of the thread that forked it.
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for_each_entry(task, [&](const char* tid) {
    const std::string list = task + "/" + tid + "/children";
    (void)read_pid_list(list.c_str(), out);
  });
  std::sort(out.begin(), out.end());
  // Sorting and then unique removes any pid that two lists both named.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace orvik::platform::detail
