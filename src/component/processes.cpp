#include "component/processes.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace orvik::component {
namespace fs = std::filesystem;
namespace proc = platform::process;

namespace {

bool runs_program(pid_t pid, const fs::path& program) {
  if (program.empty()) return true;
  auto image = proc::image_path(pid);
  if (!image.ok()) return false;
  std::error_code ec;
  return fs::equivalent(*image, program, ec) && !ec;
}

// The roots that still run their program, with every descendant.
std::vector<pid_t> trees(const OwnProcesses& own) {
  std::vector<pid_t> list;
  for (pid_t root : own.roots)
    if (proc::process_running(root) && runs_program(root, own.program) &&
        std::find(list.begin(), list.end(), root) == list.end())
      list.push_back(root);
  for (size_t i = 0; i < list.size(); ++i)
    for (pid_t c : proc::children(list[i]))
      if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
  return list;
}

}  // namespace

bool owns(const OwnProcesses& own, pid_t pid) {
  if (!proc::process_running(pid) || !runs_program(pid, own.program)) return false;
  if (own.roots.empty() && !own.group) return !own.program.empty();
  if (own.group) {
    auto g = proc::process_group(pid);
    if (g.ok() && *g == *own.group) return true;
  }
  const auto tree = trees(own);
  return std::find(tree.begin(), tree.end(), pid) != tree.end();
}

std::vector<pid_t> live_members(const OwnProcesses& own) {
  auto list = trees(own);
  if (own.group)
    for (pid_t p : proc::group_members(*own.group))
      if (runs_program(p, own.program) && std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
  std::sort(list.begin(), list.end());
  return list;
}

bool running(const OwnProcesses& own) { return !live_members(own).empty(); }

Result<PortHolder> port_holder(int port, const OwnProcesses& own, const std::vector<pid_t>& known) {
  // Ours, when they run, hold the port: their family is looked at before everyone else.
  std::vector<pid_t> first = own.roots;
  if (own.group) first.push_back(*own.group);
  first.insert(first.end(), known.begin(), known.end());
  auto listener = proc::tcp_listener_pid(port, first);
  if (!listener.ok()) return listener.error();
  PortHolder h;
  h.pid = *listener;
  h.ours = h.pid && owns(own, *h.pid);
  return h;
}

Status check_port_not_foreign(const std::string& component, int port, const OwnProcesses& own) {
  auto holder = port_holder(port, own);
  if (!holder.ok()) return IoError(IoErrorKind::AddrInUse, component + ": " + holder.error().text());
  if (holder->free() || holder->ours) return Ok();
  return IoError(IoErrorKind::AddrInUse, component + ": port " + std::to_string(port) + " is held by " +
                                             describe_process(*holder->pid) + ", which is not ours");
}

std::string describe_process(pid_t pid) {
  std::string text = "pid " + std::to_string(pid);
  if (auto image = proc::image_path(pid); image.ok()) text += " (" + image->string() + ")";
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
