// The owner of a listening TCP port, from the kernel's socket tables: /proc/net/tcp and tcp6 give the
// listening socket's inode, /proc/<pid>/fd tells which processes hold it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/process.h"
#include "platform/procfs.h"

namespace orvik::platform::process {

namespace {

// The inodes of the sockets listening on `port` in one table (the lines after its header).
void add_listening_inodes(std::istream& table, std::int64_t port, std::vector<unsigned long>& inodes) {
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long lport = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (static_cast<std::int64_t>(lport) != port || inode == 0) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) inodes.push_back(inode);
  }
}

}  // namespace

Result<std::optional<pid_t>> tcp_listener_pid(std::int64_t port) {
  if (port < 1 || port > 65535)
    return IoError(IoErrorKind::InvalidInput, "port " + std::to_string(port) + " is outside 1-65535");
  std::vector<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) {
      int err = errno;
      if (std::string_view(table) == "/proc/net/tcp6" && err == ENOENT) continue;  // no IPv6 here
      return IoError::from_errno(err ? err : EIO, std::string("cannot read ") + table);
    }
    add_listening_inodes(in, port, inodes);
  }
  if (inodes.empty()) return std::optional<pid_t>();

  std::map<unsigned long, std::set<pid_t>> holders;
  detail::for_each_pid([&](pid_t p) {
    std::string dir = "/proc/" + std::to_string(p) + "/fd";
    detail::for_each_entry(dir, [&](const char* fd) {
      char target[128];
      ssize_t n = ::readlink((dir + "/" + fd).c_str(), target, sizeof target - 1);
      if (n <= 0) return;
      target[n] = '\0';
      unsigned long ino = 0;
      if (std::sscanf(target, "socket:[%lu]", &ino) == 1 &&
          std::find(inodes.begin(), inodes.end(), ino) != inodes.end())
        holders[ino].insert(p);
    });
  });
  for (unsigned long ino : inodes) {
    auto it = holders.find(ino);
    if (it == holders.end()) continue;
    // Forked workers share the socket: the owner is the holder whose parent does not hold it.
    for (pid_t p : it->second) {
      auto st = detail::read_proc_stat(p);
      if (st && !it->second.count(st->ppid)) return std::optional<pid_t>(p);
    }
    return std::optional<pid_t>(*it->second.begin());
  }
  // Someone listens whom we may not look at (another account's process while we are not root): the port
  // is taken all the same.
  return IoError(IoErrorKind::AddrInUse,
                 "port " + std::to_string(port) + " is held by a process whose owner cannot be seen");
}

}  // namespace orvik::platform::process
