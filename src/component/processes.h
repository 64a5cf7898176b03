// What a component knows of the processes it started, and the rules every manager shares on them: whether
// a process or a port's listener is ours, whether ours still run, and the wait for them to end. A probe of a
// port or a login tells whether a component is healthy; these tell whether its processes live.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "platform/account.h"

namespace orvik::component {

// A component's processes. What the service launched itself, as its own records hold it (a child it has not
// reaped, a registered service's pid, a launch record: each checked against its start time by whoever hands
// it over), is ours: each root with everything below it, and every member of the group the service created
// for it (workers outlive a killed master there). Pids read from files the component's account can write
// (pid files) only claim a process: they count only when the service holds no record of its own (a daemon
// that left the group it was started in, a program started by an earlier service process). With neither
// roots, a group nor claims, every process that runs `program` is ours (an installation's own executable
// tells its processes apart).
// Whatever the source, a process is ours only while it runs `program` (when one is named; a recorded pid may
// have been reused by another program since) as the component account alone (`uid`, by default
// platform::account::component_uid(); a set-user-id program below our tree is not ours to signal).
struct OwnProcesses {
  std::vector<pid_t> roots = {};
  std::optional<pid_t> group = std::nullopt;
  std::filesystem::path program = {};
  std::vector<pid_t> claimed = {};
  std::optional<uid_t> uid = platform::account::component_uid();
};

// Whether the process is one of ours: the one rule that decides what may be signalled.
bool owns(const OwnProcesses& own, pid_t pid);
// Ours that still run: the live roots (or verified claims) with their descendants and the group's members,
// in pid order.
std::vector<pid_t> live_members(const OwnProcesses& own);
// Whether anything of ours runs.
bool running(const OwnProcesses& own);

// Who listens on a TCP port: nobody, one of ours, or another program.
struct PortHolder {
  std::optional<pid_t> pid;
  bool ours = false;
  bool free() const { return !pid; }
};
// A listener whose holder cannot be seen is an error (AddrInUse): held, never free. The listener is looked
// for first among the families of our roots, our group's leader and the `known` processes
// (platform::process::tcp_listener_pid), then among all processes.
Result<PortHolder> port_holder(int port, const OwnProcesses& own, const std::vector<pid_t>& known = {});
// Free or ours: Ok. Another program: AddrInUse "<component>: port <p> is held by pid <n> (<program>),
// which is not ours". A holder that cannot be seen: that error.
Status check_port_not_foreign(const std::string& component, int port, const OwnProcesses& own);
// The check before any exchange with a component's port (a login, a client's command, a request): only a
// listener of ours hears from the service, so a program squatting there is never sent or read anything.
// Ours: Ok. Nobody: NotConnected "<component>: nobody listens on port <p>"; another program or a holder that
// cannot be seen: the errors of check_port_not_foreign.
Status check_port_ours(const std::string& component, int port, const OwnProcesses& own,
                       const std::vector<pid_t>& known = {});

// "pid 4242 (/usr/sbin/nginx)", the path as logged_text shows it; the program left out when it cannot be read.
std::string describe_process(pid_t pid);
// Waits up to `limit` until nothing of ours runs; then Ok, else Other "<what> still runs: pid 1 (...),
// ...". One look when `limit` is zero.
Status await_ended(const OwnProcesses& own, std::chrono::milliseconds limit, const std::string& what);
// Sends the signal when the process is ours (owns()), verified and signalled as one step
// (platform::process::signal_verified); whether it was sent.
bool signal_if_ours(const OwnProcesses& own, pid_t pid, int sig);
// SIGKILL to each process of ours (each one verified by owns() as it is signalled, never a whole group), again
// for what it forks meanwhile, then await_ended.
Status end_all(const OwnProcesses& own, std::chrono::milliseconds limit, const std::string& what);

}  // namespace orvik::component
