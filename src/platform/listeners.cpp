// The owner of a listening TCP port: the kernel's socket diagnostics (or its tables /proc/net/tcp and tcp6)
// give the listening socket's inode, /proc/<pid>/fd tells which processes hold it. Looking at every process's
// descriptors costs in proportion to the processes on the machine, so the family of processes the caller
// knows is looked at first.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/text.h"
#include "platform/fd.h"
#include "platform/listeners.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "platform/procfs.h"

namespace orvik::platform::detail {

namespace {

using Inodes = std::vector<unsigned long>;

// The inodes of the sockets listening on `port` in one table (the lines after its header).
void add_table_inodes(std::istream& table, std::int64_t port, Inodes& inodes) {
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

// One family's listening TCP sockets on the port, asked of the kernel's socket diagnostics; false when they
// cannot be asked.
bool add_diag_inodes(int sock, int family, std::int64_t port, Inodes& inodes) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  ask.request.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return false;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_state != TCP_LISTEN || ntohs(m->id.idiag_sport) != port || m->idiag_inode == 0) continue;
      unsigned long inode = m->idiag_inode;
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) inodes.push_back(inode);
    }
  }
}

}  // namespace

Result<std::vector<unsigned long>> tabled_listening_inodes(std::int64_t port) {
  Inodes inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) {
      int err = errno;
      if (std::string_view(table) == "/proc/net/tcp6" && err == ENOENT) continue;  // no IPv6 here
      IoError e = IoError::from_errno(err ? err : EIO, std::string("cannot read ") + table);
      note_probe_failure(e);
      return e;
    }
    add_table_inodes(in, port, inodes);
  }
  return inodes;
}

std::optional<std::vector<unsigned long>> diagnosed_listening_inodes(std::int64_t port) {
  UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock.valid()) note_probe_failure(errno, "cannot open a socket diagnostics socket");
  Inodes inodes;
  if (!sock.valid() || !add_diag_inodes(sock.get(), AF_INET, port, inodes) ||
      !add_diag_inodes(sock.get(), AF_INET6, port, inodes))
    return std::nullopt;
  return inodes;
}

}  // namespace orvik::platform::detail

namespace orvik::platform::process {

namespace {

using Inodes = std::vector<unsigned long>;
// Each listening socket's holders.
using Holders = std::map<unsigned long, std::set<pid_t>>;

// A family bigger than this (a recorded pid that now names init, say) is no shortcut: everyone is searched.
constexpr size_t kFamilyLimit = 256;

// Records the process as a holder of each of `inodes` it has a descriptor of.
void add_held(pid_t p, const Inodes& inodes, Holders& holders) {
  std::string dir = "/proc/" + std::to_string(p) + "/fd";
  bool hidden = false;  // one refused look means they all are: its descriptors cannot be seen
  detail::for_each_entry(dir, [&](const char* fd) {
    if (hidden) return;
    char target[128];
    ssize_t n = ::readlink((dir + "/" + fd).c_str(), target, sizeof target - 1);
    if (n < 0 && (errno == EACCES || errno == EPERM)) hidden = true;
    if (n <= 0) return;
    target[n] = '\0';
    unsigned long ino = 0;
    if (std::sscanf(target, "socket:[%lu]", &ino) == 1 &&
        std::find(inodes.begin(), inodes.end(), ino) != inodes.end())
      holders[ino].insert(p);
  });
}

bool holds(pid_t p, unsigned long inode) {
  Holders one;
  add_held(p, {inode}, one);
  return !one.empty();
}

// The first socket in table order that anyone is seen to hold: of its holders, the first whose parent does
// not hold it.
std::optional<pid_t> owner(const Inodes& inodes, const Holders& holders) {
  for (unsigned long ino : inodes) {
    auto it = holders.find(ino);
    if (it == holders.end()) continue;
    for (pid_t p : it->second) {
      auto st = detail::read_proc_stat(p);
      if (st && !it->second.count(st->ppid)) return p;
    }
    return *it->second.begin();
  }
  return std::nullopt;
}

// The holders among the known processes and their descendants, with the ancestors above each holder that
// share its socket (so that every holder's parent is known to hold it or not); nothing unless each listening
// socket has a holder there.
std::optional<Holders> family_holders(const Inodes& inodes, const std::vector<pid_t>& known) {
  std::vector<pid_t> family;
  for (pid_t p : known)
    if (valid_pid(p) && std::find(family.begin(), family.end(), p) == family.end()) family.push_back(p);
  for (size_t i = 0; i < family.size() && family.size() <= kFamilyLimit; ++i)
    for (pid_t c : children(family[i]))
      if (std::find(family.begin(), family.end(), c) == family.end()) family.push_back(c);
  if (family.empty() || family.size() > kFamilyLimit) return std::nullopt;
  Holders holders;
  for (pid_t p : family) add_held(p, inodes, holders);
  if (holders.size() != inodes.size()) return std::nullopt;
  for (auto& [ino, held] : holders) {
    std::vector<pid_t> climb(held.begin(), held.end());
    for (size_t i = 0; i < climb.size(); ++i) {
      auto st = detail::read_proc_stat(climb[i]);
      if (!st || !valid_pid(st->ppid) || held.count(st->ppid) || !holds(st->ppid, ino)) continue;
      held.insert(st->ppid);
      climb.push_back(st->ppid);
    }
  }
  return holders;
}

}  // namespace

Result<std::optional<pid_t>> tcp_listener_pid(std::int64_t port, const std::vector<pid_t>& known) {
  if (!text::port_in_range(port))
    return IoError(IoErrorKind::InvalidInput, "port " + std::to_string(port) + " is outside 1-65535");
  // The diagnostics when the kernel answers them, else the tables.
  auto listening = [port]() -> Result<Inodes> {
    if (auto diagnosed = detail::diagnosed_listening_inodes(port)) return std::move(*diagnosed);
    return detail::tabled_listening_inodes(port);
  };
  auto inodes = listening();
  // A holder that exits between reading the sockets and looking at the processes leaves a socket nobody
  // holds: the sockets are read again before the port is called held by someone we cannot see.
  for (int look = 0;; ++look) {
    if (!inodes.ok()) return inodes.error();
    if (inodes->empty()) return std::optional<pid_t>();
    if (auto holders = family_holders(*inodes, known)) return owner(*inodes, *holders);
    Holders holders;
    detail::for_each_pid([&](pid_t p) { add_held(p, *inodes, holders); });
    if (auto p = owner(*inodes, holders)) return p;
    auto again = listening();
    if (look >= 2 || (again.ok() && *again == *inodes)) break;
    inodes = std::move(again);
  }
  // Someone listens whom we may not look at (another account's process while we are not root): the port
  // is taken all the same.
  return IoError(IoErrorKind::AddrInUse,
                 "port " + std::to_string(port) + " is held by a process whose owner cannot be seen");
}

}  // namespace orvik::platform::process
