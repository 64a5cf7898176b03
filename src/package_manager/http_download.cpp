#include "package_manager/http_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/signal_cleanup.h"
#include "common/unique_fd.h"
#include "net/http_client.h"

namespace orvik::package_manager {
namespace fs = std::filesystem;

namespace {

struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex_upper() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }
};

// The files this run's downloads stored, by destination: each as the download left it, with its digest
// (digest_as_downloaded).
struct Stored {
  struct stat state {};
  std::string sha256;
};
std::mutex g_stored_mu;
std::map<std::string, Stored> g_stored;

bool same_file_unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The temporary sibling a download streams into: removed unless it was renamed into place, also when a
// signal ends the program (signal_cleanup). It is locked (flock) until then, which tells a sweep for what a
// killed run left that it is still written (remove_abandoned_part).
class PartFile {
 public:
  explicit PartFile(const fs::path& destination) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      path_ = temp_sibling_template(destination, TempSibling::Download);
      fd_ = UniqueFd(::mkstemp(path_.data()));
      if (!fd_.valid()) {
        open_errno_ = errno;
        path_.clear();
        return;
      }
      lock_ = UniqueFd(::dup(fd_.get()));
      // Where the file system has no locks the file is written all the same: a sweep that cannot lock it
      // leaves it.
      if (!lock_.valid() || ::flock(lock_.get(), LOCK_EX) != 0) break;
      // A sweep may have taken the new file before the lock: then it has no name any more.
      struct stat st {};
      if (::fstat(lock_.get(), &st) != 0 || st.st_nlink > 0) break;
      ::unlink(path_.c_str());
    }
    guard_ = signal_cleanup::RemovalGuard(path_);
  }
  ~PartFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool valid() const { return fd_.valid(); }
  int open_errno() const { return open_errno_; }

  // 0 or the errno of the failed write.
  int write(std::string_view data) { return write_all(fd_.get(), data); }

  // Whether `more` bytes still fit beside the reserve on the file's file system; 0 or the errno of the check.
  int fits(std::uint64_t more, std::uint64_t reserve, bool& fit) const {
    struct statvfs fsv {};
    if (::fstatvfs(fd_.get(), &fsv) != 0) return errno;
    const std::uint64_t block = fsv.f_frsize != 0 ? fsv.f_frsize : 4096;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fsv.f_bavail) * block;
    // Whole blocks, and one more for the file's last, partly filled block.
    const std::uint64_t taken = (more + block - 1) / block * block + block;
    fit = free_bytes >= reserve && free_bytes - reserve >= taken;
    return 0;
  }

  // Closes the file and renames it to `destination` with its directory flushed. Its data is not flushed
  // here: whoever takes a download again checks it against its checksum first, so a body a power cut cut
  // short is fetched again. 0 or the errno of the failed step.
  // `placed` gets the file as it stands under its new name (the rename moved its change time), when the
  // lock's descriptor, the same open file, can tell.
  int commit(const fs::path& destination, std::optional<struct stat>& placed) {
    int err = ::fchmod(fd_.get(), 0644) != 0 ? errno : 0;
    if (int closed = fd_.close_checked(); closed != 0 && err == 0) err = closed;
    if (err != 0) return err;
    if (Status renamed = rename_and_flush(path_, destination); !renamed.ok()) return renamed.error().os_code;
    path_.clear();
    guard_.release();
    struct stat st {};
    if (lock_.valid() && ::fstat(lock_.get(), &st) == 0) placed = st;
    return 0;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  UniqueFd lock_;  // the same open file as fd_, held until the file is renamed or removed
  signal_cleanup::RemovalGuard guard_;
  int open_errno_ = 0;
};

std::atomic<bool> g_stopped{false};

IoError stopped(const fs::path& destination, const std::string& why, IoErrorKind kind, int code) {
  return IoError(kind, "download to " + quoted_form(destination) + " stopped: " + why, code);
}

}  // namespace

void stop_all_downloads() { g_stopped = true; }

bool download_cancelled(const IoError& error) {
  return error.kind == IoErrorKind::Interrupted && error.os_code == ECANCELED;
}

bool final_download_error(const IoError& error) {
  return error.os_code == EFBIG || error.os_code == ENOSPC || download_cancelled(error);
}

Result<bool> remove_abandoned_part(int dir, const std::string& name) {
  UniqueFd part(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!part.valid()) return errno == ENOENT || errno == ELOOP ? Result<bool>(false) : IoError::from_errno(errno);
  struct stat st {};
  if (::fstat(part.get(), &st) != 0) return IoError::from_errno(errno);
  if (!S_ISREG(st.st_mode) || ::flock(part.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The name still the file that was locked; the lock held while the name goes, so no writer takes the file
  // meanwhile (PartFile checks for a name once locked).
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino)
    return false;
  if (::unlinkat(dir, name.c_str(), 0) != 0) return errno == ENOENT ? Result<bool>(false) : IoError::from_errno(errno);
  return true;
}

std::optional<std::string> digest_as_downloaded(const fs::path& file) {
  struct stat now {};
  if (::stat(file.c_str(), &now) != 0) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_stored_mu);
  auto it = g_stored.find(file.native());
  if (it == g_stored.end() || !same_file_unchanged(it->second.state, now)) return std::nullopt;
  return it->second.sha256;
}

Result<std::string> sha256_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return IoError::from_errno(errno);
  Sha256 hash;
  std::unique_ptr<char[]> buf(new char[64 * 1024]);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), 64 * 1024);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (n == 0) break;
    hash.update(buf.get(), static_cast<size_t>(n));
  }
  return hash.hex_upper();
}

Result<Fetched> fetch_to_file(const std::string& address, const fs::path& destination,
                              const DownloadOptions& options) {
  const IoError cancelled = stopped(destination, "the program is stopping", IoErrorKind::Interrupted, ECANCELED);
  if (g_stopped) return cancelled;
  net::Client client;
  if (!client.ready()) return Fetched{0, net::Error{net::Error::Kind::Setup, address, "cannot create the HTTP client"}, ""};
  PartFile part(destination);
  if (!part.valid()) return IoError::from_errno(part.open_errno(), "cannot create " + quoted_form(destination));

  Sha256 hash;
  std::optional<IoError> refused;  // why the body was not taken further
  net::Request request;
  request.url = address;
  request.connect_timeout = options.connect_timeout;
  request.low_speed_limit = options.low_speed_limit;
  request.low_speed_time = options.low_speed_time;
  request.max_body_bytes = options.max_bytes;
  request.ca_file = options.ca_file;
  request.cancel = &g_stopped;
  // A repository may hand a package over to https storage; plain http stays for the loopback repository.
  request.follow_redirects = true;
  request.sink = [&](std::string_view chunk) {
    bool fit = false;
    int err = part.fits(chunk.size(), options.reserve_bytes, fit);
    if (err == 0 && !fit) {
      fs::path dir = destination.parent_path();
      refused = stopped(destination,
                        "it would leave less than " + std::to_string(options.reserve_bytes) +
                            " bytes free on the file system of " + quoted_form(dir.empty() ? fs::path(".") : dir),
                        IoErrorKind::Other, ENOSPC);
      return false;
    }
    if (err == 0) err = part.write(chunk);
    if (err != 0) {
      refused = IoError::from_errno(err, "cannot write " + quoted_form(destination));
      return false;
    }
    hash.update(chunk.data(), chunk.size());
    return true;
  };

  net::Reply reply = client.perform(request);
  if (refused) return *refused;
  if (reply.error && reply.error->kind == net::Error::Kind::TooLarge)
    return stopped(destination, reply.error->detail, IoErrorKind::InvalidData, EFBIG);
  if (reply.error && reply.error->kind == net::Error::Kind::Cancelled) return cancelled;
  Fetched fetched{reply.status, std::move(reply.error), ""};
  if (!fetched.stored()) return fetched;
  std::optional<struct stat> placed;
  if (int err = part.commit(destination, placed); err != 0) {
    return IoError::from_errno(err, "cannot write " + quoted_form(destination));
  }
  fetched.sha256 = hash.hex_upper();
  std::lock_guard<std::mutex> lock(g_stored_mu);
  if (placed)
    g_stored[destination.native()] = Stored{*placed, fetched.sha256};
  else
    g_stored.erase(destination.native());
  return fetched;
}

Result<std::string> http_get_to_file(const std::string& address, const fs::path& destination,
                                     const DownloadOptions& options) {
  auto fetched = fetch_to_file(address, destination, options);
  if (!fetched.ok()) return fetched.error();
  if (fetched->failure) {
    if (fetched->failure->kind == net::Error::Kind::Setup)
      return IoError(IoErrorKind::InvalidData, fetched->failure->detail);
    return IoError(IoErrorKind::InvalidData, "error sending request: " + fetched->failure->detail);
  }
  if (!fetched->stored()) return IoError(IoErrorKind::InvalidData, "HTTP status " + net::status_text(fetched->status));
  return fetched->sha256;
}

}  // namespace orvik::package_manager
