/*
 * Filesystem helpers for tests, mostly independent functions: reading and writing files, lstat
 * lookups, planting links and FIFOs where a program expects its own files, building and tearing
 * down very deep directory chains, snapshotting trees by hash, the immutable flag, and a small
 * tmpfs. OnFirstOpen is the one with shared state. Its constructor sets up a fanotify descriptor,
 * a stop pipe and the marks, then starts a listener thread. The destructor writes to the pipe to
 * end that thread before it closes the descriptors.
 */
#include "support/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>

#include "package_manager/http_download.h"

namespace orvik::testing {
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Errors are ignored throughout; a file that cannot be opened is simply not written.
void write_text(const fs::path& p, const std::string& text, std::optional<fs::perms> mode) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  if (mode) fs::permissions(p, *mode, ec);
}

void write_script(const fs::path& p, const std::string& body, fs::perms mode) {
  write_text(p, "#!/bin/sh\n" + body, mode);
}

// Masking with 07777 drops the file-type bits, e.g. a 0755 directory's st_mode 040755 gives 0755.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

const std::vector<SpecialFile>& special_files() {
  // Built once, on the first call. The lambdas check nothing, and create_symlink without an
  // error_code throws if the path already exists.
  static const std::vector<SpecialFile> files = {
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a link to /dev/urandom", [](const fs::path& p) { fs::create_symlink("/dev/urandom", p); }},
  };
  return files;
}

const char* plant_name(Plant p) {
  switch (p) {
    case Plant::LinkToRootOnlyFile: return "link to a root-only file";
    case Plant::LinkToOutsideDir: return "link to a directory outside";
    case Plant::Fifo: return "FIFO";
    case Plant::LinkToDevZero: return "link to /dev/zero";
    case Plant::HardLinkToRootOnlyFile: return "hard link to a root-only file";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

void plant(Plant p, const fs::path& at, const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(at.parent_path(), ec);
  // The old entry is removed first because mkfifo and link creation fail on an existing name.
  fs::remove_all(at, ec);
  switch (p) {
    case Plant::LinkToRootOnlyFile: fs::create_symlink(file, at, ec); break;
    case Plant::LinkToOutsideDir: fs::create_symlink(dir, at, ec); break;
    case Plant::Fifo: ::mkfifo(at.c_str(), 0666); break;
    case Plant::LinkToDevZero: fs::create_symlink("/dev/zero", at, ec); break;
    case Plant::HardLinkToRootOnlyFile: fs::create_hard_link(file, at, ec); break;
  }
}

bool make_chain(const fs::path& top, std::size_t levels, std::optional<uid_t> uid, std::optional<gid_t> gid) {
  std::error_code ec;
  fs::create_directories(top, ec);
  // top is handed to the account so that the child, after dropping privileges, can create inside
  // it; -1 leaves the group unchanged.
  if (uid && ::chown(top.c_str(), *uid, gid.value_or(static_cast<gid_t>(-1))) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // The group is set before the user: once the child is no longer root it could not change its
    // group.
    if (gid && ::setgid(*gid) != 0) ::_exit(2);
    if (uid && ::setuid(*uid) != 0) ::_exit(2);
    int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Each step opens the new "d" relative to the previous descriptor, then closes the old one. At
    // most two descriptors are held, and no path longer than one component is resolved, so depth
    // is not bounded by path length. O_NOFOLLOW refuses a link standing as "d".
    for (std::size_t i = 0; dir >= 0 && i < levels; ++i) {
      if (::mkdirat(dir, "d", 0755) != 0) ::_exit(3);
      const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(dir);
      dir = next;
    }
    ::_exit(dir >= 0 ? 0 : 4);
  }
  int status = 0;
  // Waiting is retried on EINTR so that a signal cannot leave the status unread.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void remove_chain(const fs::path& top) {
  const int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    // Lift the second level up beside the first, remove the empty first, put the second in its place.
    for (;;) {
      const int first = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (first < 0) break;
      const bool lifted = ::renameat(first, "d", dir, "d.next") == 0;
      ::close(first);
      if (!lifted) break;
      if (::unlinkat(dir, "d", AT_REMOVEDIR) != 0 || ::renameat(dir, "d.next", dir, "d") != 0) break;
    }
    ::close(dir);
  }
  std::error_code ec;
  // Removes what the loop left: the last single level and top itself, or everything from the level
  // where a step failed.
  fs::remove_all(top, ec);
}

OnFirstOpen::OnFirstOpen(const std::vector<fs::path>& watched, std::function<void()> act) : act_(std::move(act)) {
  // FAN_CLASS_CONTENT is required for permission events; the descriptors delivered with the events
  // are opened read-only.
  fanotify_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  // On any setup failure the thread is never started, so ready() reports false and the destructor
  // only closes what was opened.
  if (fanotify_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
  for (const fs::path& p : watched)
    if (::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, p.c_str()) != 0) return;
  listener_ = std::thread([this] { listen(); });
}

OnFirstOpen::~OnFirstOpen() {
  if (listener_.joinable()) {
    (void)!::write(stop_[1], "x", 1);
    listener_.join();
  }
  for (int fd : {fanotify_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

void OnFirstOpen::listen() {
  alignas(fanotify_event_metadata) char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fanotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe is checked before any events are read, so stopping wins even while events are
    // pending.
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fanotify_, buf, sizeof buf);
    if (n <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
    for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if ((event->mask & FAN_OPEN_PERM) != 0) {
        // exchange lets only the first permission event run act. The opener stays blocked in open
        // until the allow below is written, so act completes before that open returns.
        if (!acted_.exchange(true)) act_();
        // Every permission event is answered with allow, or the opening process would wait
        // forever.
        const fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!::write(fanotify_, &allow, sizeof allow);
      }
      // Each event carries its own open descriptor of the object; closing it avoids one leak per
      // open.
      if (event->fd >= 0) ::close(event->fd);
    }
  }
}

TreeSnapshot snapshot_tree(const fs::path& dir, const std::function<bool(const fs::path& rel)>& skip) {
  TreeSnapshot out;
  std::error_code ec;
  // An error ends the walk silently, so an unreadable directory yields a partial snapshot.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(dir);
    if (skip && skip(rel)) {
      // A skipped directory is not descended into.
      it.disable_recursion_pending();
      continue;
    }
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel.string()] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel.string()] = "directory";
    } else {
      const bool exec = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
      auto digest = orvik::package_manager::sha256_file(it->path());
      // For example, a file of mode 0755 maps to its hex digest followed by " x"; only the owner's
      // execute bit counts.
      out[rel.string()] = (digest.ok() ? *digest : "unreadable") + (exec ? " x" : "");
    }
  }
  return out;
}

std::string snapshot_differences(const TreeSnapshot& a, const TreeSnapshot& b) {
  std::string out;
  for (const auto& [name, what] : a)
    if (!b.count(name) || b.at(name) != what) out += name + ": " + what + " / " + (b.count(name) ? b.at(name) : "-") + "\n";
  for (const auto& [name, what] : b)
    if (!a.count(name)) out += name + ": - / " + what + "\n";
  return out;
}

bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  // The flags are read first so that only the immutable bit changes.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

SmallMount::SmallMount(fs::path dir, std::uintmax_t bytes) : dir_(std::move(dir)) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  // Mounted over the existing directory; on failure mounted_ stays false and nothing is unmounted
  // later.
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallMount::~SmallMount() {
  // MNT_DETACH lets the unmount go ahead even while files on it are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

void SmallMount::fill() {
  std::ofstream filler(dir_ / "filler", std::ios::binary);
  const std::string block(4096, 'x');
  // Writes 4096-byte blocks until a write fails on the full filesystem. Flushing each block makes
  // the failure show at once instead of sitting in the buffer. The filler file stays.
  while (filler << block << std::flush) {
  }
}

bool SmallMount::read_only() { return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

std::uintmax_t SmallMount::available() const {
  std::error_code ec;
  // On error std::filesystem::space reports every field as static_cast<std::uintmax_t>(-1).
  return fs::space(dir_, ec).available;
}

}  // namespace orvik::testing
