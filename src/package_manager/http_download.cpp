#include "package_manager/http_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "common/path_text.h"
#include "package_manager/remote_settings.h"

namespace orvik::package_manager {
namespace fs = std::filesystem;

namespace {

std::once_flag g_curl_init;

struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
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

struct Sink {
  int fd = -1;
  Sha256 hash;
  int write_errno = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t total = size * count;
  const char* p = data;
  size_t left = total;
  while (left > 0) {
    ssize_t n = ::write(sink->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->write_errno = errno;
      return 0;  // makes curl stop with a write error
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  sink->hash.update(data, total);
  return total;
}

const char* reason_phrase(long code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

Result<std::string> sha256_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  Sha256 hash;
  std::unique_ptr<char[]> buf(new char[64 * 1024]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 64 * 1024);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return IoError::from_errno(err);
    }
    if (n == 0) break;
    hash.update(buf.get(), static_cast<size_t>(n));
  }
  ::close(fd);
  return hash.hex_upper();
}

Result<std::string> http_get_to_file(const std::string& address, const fs::path& destination,
                                     const DownloadOptions& options) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return IoError(IoErrorKind::InvalidData, "cannot create the HTTP client");

  fs::path dir = destination.parent_path();
  std::string templ = ((dir.empty() ? fs::path(".") : dir) / ("." + destination.filename().string() + ".part-XXXXXX")).string();
  Sink sink;
  sink.fd = ::mkstemp(templ.data());
  if (sink.fd < 0) return IoError::from_errno(errno, "cannot create " + quoted_form(destination));
  struct PartFile {
    std::string path;
    int fd;
    ~PartFile() {
      if (fd >= 0) ::close(fd);
      if (!path.empty()) ::unlink(path.c_str());
    }
  } part{templ, sink.fd};

  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed to https only; plain http is for the loopback repository itself.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "orvik_bus");

  CURLcode rc = curl_easy_perform(c);
  if (sink.write_errno != 0) return IoError::from_errno(sink.write_errno, "cannot write " + quoted_form(destination));
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return IoError(IoErrorKind::InvalidData, "error sending request: " + text);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    std::string text = "HTTP status " + std::to_string(status);
    if (*reason_phrase(status)) text += std::string(" ") + reason_phrase(status);
    return IoError(IoErrorKind::InvalidData, text);
  }
  int err = ::fchmod(sink.fd, 0644) != 0 ? errno : 0;
  if (::close(sink.fd) != 0 && err == 0) err = errno;
  part.fd = -1;
  if (err != 0) return IoError::from_errno(err, "cannot write " + quoted_form(destination));
  if (::rename(templ.c_str(), destination.c_str()) != 0) {
    return IoError::from_errno(errno, "cannot write " + quoted_form(destination));
  }
  part.path.clear();
  return sink.hash.hex_upper();
}

}  // namespace orvik::package_manager
