#include "component/processes.h"

#include <signal.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/path_text.h"
#include "platform/process.h"

namespace orvik::component {
namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

// One whose end is under way no longer shows its program, but holds what it had open until it has ended: it
// is still the process it was.
bool runs_program(pid_t pid, const fs::path& program) {
  if (program.empty() || proc::process_exiting(pid)) return true;
  auto image = proc::image_path(pid);
  if (!image.ok()) return false;
  std::error_code ec;
  return fs::equivalent(*image, program, ec) && !ec;
}

bool as_account(const OwnProcesses& own, pid_t pid) { return !own.uid || proc::runs_as(pid, *own.uid); }

// The service's own record decides; without one, the claims of the pid files.
bool has_record(const OwnProcesses& own) { return !own.roots.empty() || own.group.has_value(); }

// The roots (or, without a record, the claims) that still run their program as the account, with every
// descendant that runs as the account too.
std::vector<pid_t> trees(const OwnProcesses& own) {
  std::vector<pid_t> list;
  for (pid_t top : has_record(own) ? own.roots : own.claimed)
    if (proc::process_running(top) && runs_program(top, own.program) && as_account(own, top) &&
        std::find(list.begin(), list.end(), top) == list.end())
      list.push_back(top);
  for (size_t i = 0; i < list.size(); ++i)
    for (pid_t c : proc::children(list[i]))
      if (std::find(list.begin(), list.end(), c) == list.end() && proc::process_running(c) && as_account(own, c))
        list.push_back(c);
  return list;
}

bool group_member(const OwnProcesses& own, pid_t pid) {
  if (!own.group || !runs_program(pid, own.program) || !as_account(own, pid)) return false;
  auto g = proc::process_group(pid);
  return g.ok() && *g == *own.group;
}

}  // namespace

bool owns(const OwnProcesses& own, pid_t pid) {
  if (!proc::process_running(pid) || !as_account(own, pid)) return false;
  if (!has_record(own) && own.claimed.empty()) return !own.program.empty() && runs_program(pid, own.program);
  if (group_member(own, pid)) return true;
  const auto tree = trees(own);
  return std::find(tree.begin(), tree.end(), pid) != tree.end();
}

std::vector<pid_t> live_members(const OwnProcesses& own) {
  auto list = trees(own);
  if (own.group)
    for (pid_t p : proc::group_members(*own.group))
      if (group_member(own, p) && std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
  std::sort(list.begin(), list.end());
  return list;
}

bool running(const OwnProcesses& own) { return !live_members(own).empty(); }

Result<PortHolder> port_holder(int port, const OwnProcesses& own, const std::vector<pid_t>& known) {
  // Ours, when they run, hold the port: their family is looked at before everyone else.
  std::vector<pid_t> first = own.roots;
  first.insert(first.end(), own.claimed.begin(), own.claimed.end());
  if (own.group) first.push_back(*own.group);
  first.insert(first.end(), known.begin(), known.end());
  auto listener = proc::tcp_listener_pid(port, first);
  if (!listener.ok()) return listener.error();
  PortHolder h;
  h.pid = *listener;
  h.ours = h.pid && owns(own, *h.pid);
  return h;
}

namespace {

// The holder of the port when it is another program's (or cannot be seen), as the error that names it.
Result<PortHolder> unless_foreign(const std::string& component, int port, const OwnProcesses& own,
                                  const std::vector<pid_t>& known) {
  auto holder = port_holder(port, own, known);
  if (!holder.ok()) return IoError(IoErrorKind::AddrInUse, component + ": " + holder.error().text());
  if (holder->free() || holder->ours) return holder;
  return IoError(IoErrorKind::AddrInUse, component + ": port " + std::to_string(port) + " is held by " +
                                             describe_process(*holder->pid) + ", which is not ours");
}

}  // namespace

Status check_port_not_foreign(const std::string& component, int port, const OwnProcesses& own) {
  auto holder = unless_foreign(component, port, own, {});
  if (!holder.ok()) return holder.error();
  return Ok();
}

Status check_port_ours(const std::string& component, int port, const OwnProcesses& own,
                       const std::vector<pid_t>& known) {
  auto holder = unless_foreign(component, port, own, known);
  if (!holder.ok()) return holder.error();
  if (holder->free())
    return IoError(IoErrorKind::NotConnected, component + ": nobody listens on port " + std::to_string(port));
  return Ok();
}

bool signal_if_ours(const OwnProcesses& own, pid_t pid, int sig) {
  return proc::signal_verified(pid, sig, [&](pid_t p) { return owns(own, p); }).ok();
}

Status end_all(const OwnProcesses& own, std::chrono::milliseconds limit, const std::string& what) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (auto members = live_members(own); !members.empty() && std::chrono::steady_clock::now() < until;
       members = live_members(own)) {
    for (pid_t p : members) (void)signal_if_ours(own, p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto left = std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  return await_ended(own, left, what);
}

std::string describe_process(pid_t pid) {
  std::string text = "pid " + std::to_string(pid);
  // Any account names its own programs: the path shows escaped and bounded.
  if (auto image = proc::image_path(pid); image.ok()) text += " (" + logged_text(image->native()) + ")";
  return text;
}

Status await_ended(const OwnProcesses& own, std::chrono::milliseconds limit, const std::string& what) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running(own) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!running(own)) return Ok();
  std::string list;
  for (pid_t p : live_members(own)) list += (list.empty() ? "" : ", ") + describe_process(p);
  return IoError(IoErrorKind::Other, what + " still runs: " + list);
}

}  // namespace orvik::component
