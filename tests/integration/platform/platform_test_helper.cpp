// Small programs the platform tests start: listeners, process trees, a SIGTERM-ignoring program, probes.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Writes `text` to `path` through a rename, so a reader never sees a partial file.
void publish(const char* path, const std::string& text) {
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) std::exit(2);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  if (std::rename(tmp.c_str(), path) != 0) std::exit(2);
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

// Listens on a port the kernel picks; with workers, forks them after the listen so that they share the
// socket (as nginx's workers do), and publishes the port once they run.
int listen_on(bool v6, const char* port_file, int workers = 0) {
  int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 2;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int port = 0;
  if (v6) {
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  if (::listen(s, 8) != 0) return 2;
  for (int i = 0; i < workers; ++i)
    if (::fork() == 0) wait_forever();
  publish(port_file, std::to_string(port));
  wait_forever();
}

// root -> child -> ... : each level forks the next and then waits.
[[noreturn]] void tree(int depth) {
  while (depth > 0 && ::fork() == 0) --depth;  // the child goes one level deeper
  wait_forever();
}

// Creates a file in each directory and reports "<dir> ok" or "<dir> <errno name>".
int probe(int argc, char** argv) {
  std::printf("uid=%d gid=%d\n", static_cast<int>(::getuid()), static_cast<int>(::getgid()));
  for (int i = 0; i < argc; ++i) {
    std::string p = std::string(argv[i]) + "/probe-file";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::close(fd);
      std::printf("%s ok\n", argv[i]);
    } else {
      std::printf("%s %s\n", argv[i], errno == EACCES ? "EACCES" : std::strerror(errno));
    }
  }
  return 0;
}

// Lists the open descriptors other than the one used for listing.
int fds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 2;
  int own = ::dirfd(d);
  std::string out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    out += std::string(e->d_name) + " ";
  }
  ::closedir(d);
  std::printf("fds: %s\n", out.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string mode = argv[1];
  if (mode == "listen4" && argc == 3) return listen_on(false, argv[2]);
  if (mode == "listen4-workers" && argc == 4) return listen_on(false, argv[2], std::atoi(argv[3]));
  if (mode == "listen6" && argc == 3) return listen_on(true, argv[2]);
  if (mode == "tree" && argc == 3) tree(std::atoi(argv[2]));
  if (mode == "ignore-term" && argc == 3) {
    ::signal(SIGTERM, SIG_IGN);
    publish(argv[2], "ready");
    wait_forever();
  }
  if (mode == "probe") return probe(argc - 2, argv + 2);
  if (mode == "fds") {
    int rc = fds();
    if (argc == 3) wait_forever();  // "fds stay": keep running, as a service would
    return rc;
  }
  return 64;
}
