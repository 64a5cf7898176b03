/*
 * Integration tests for the package manager's downloads, run against a local repository server
 * that serves the fixture's repo directory. The Download fixture builds a temporary root, a
 * PackageRepository whose RepoServer serves that root, and a DownloadOptions named quick with
 * short connect and low-speed limits. Each test publishes bodies and checksum files with
 * publish(), then calls download_package, fetch_to_file or download. It checks the returned
 * status, the server's per-path request counts, captured log lines and what is left in the
 * download directory. Faults set on the server stay until changed, so tests reset counts and
 * faults before each case.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "common/path_text.h"
#include "fixtures/zip_writer.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "support/certificates.h"
#include "support/fsync_log.h"
#include "support/repository.h"
#include "unit/package_manager/test_util.h"

using namespace orvik;
using namespace pmtest;
namespace pm = orvik::package_manager;
using orvik::log::Level;
using orvik::testing::add_checksum;
using orvik::testing::PackageRepository;
using orvik::testing::RepoServer;

namespace {

// The generator is seeded with the fixed value 42, so two calls with the same n return the same
// bytes; each char keeps the low 8 bits of one 32-bit draw.
std::string random_bytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// rfind(prefix, 0) searches only at position 0, so it is a starts-with test; the level must match
// exactly, not "at least".
int count_lines(const log::Capture& cap, Level level, const std::string& prefix) {
  int n = 0;
  for (const auto& l : cap.lines()) {
    if (l.level == level && l.message.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

class Download : public ::testing::Test {
 protected:
  // ASSERT_TRUE inside SetUp stops the fixture before any test body runs when the repository could
  // not start.
  void SetUp() override {
    fs::create_directories(root.path() / "repo");
    ASSERT_TRUE(repository.ok());
    quick.connect_timeout = std::chrono::milliseconds(2000);
    // An attempt moving under 1000 bytes per second for a full second is abandoned. This lets a
    // stalled transfer end in about a second per attempt, which keeps four attempts under the 30 s
    // checked later.
    quick.low_speed_limit = 1000;
    quick.low_speed_time = std::chrono::seconds(1);
  }

  // Publishes a file and its checksum file (the real digest, lower case, unless given).
  fs::path publish(const std::string& rel_dir, const std::string& file, const std::string& content,
                   std::optional<std::string> checksum = std::nullopt) {
    // The path under repo is the URL path the server answers, so publish("windows/redis",
    // "redis.zip", ...) is requested as "/windows/redis/redis.zip".
    fs::path p = root.path() / "repo" / rel_dir / file;
    write_text(p, content);
    // A given checksum is written exactly as passed, which lets tests publish malformed or wrong
    // checksum files.
    if (checksum) write_text(p.string() + ".checksum", *checksum);
    else add_checksum(p);
    return p;
  }
  // Tests treat this directory as where download_package keeps the package and its checksum file,
  // and they compare its listing exactly.
  fs::path tmp() const { return fs::path(pm::download_location()); }
  std::vector<std::string> tmp_entries() const { return tree(tmp()); }

  // Members are initialised in declaration order, so root must stay above repository and server,
  // whose initialisers use root's paths and the repository.
  TempRoot root;
  PackageRepository repository{root.path() / "install", root.path() / "repo"};
  RepoServer* server = &repository.server();
  pm::DownloadOptions quick;
};

// Compared to the whole error message, so any change to the text breaks every test that expects
// it.
const char* kBad = "mismatched checksum, data might be corrupted, please try again";

}  // namespace

// The first call fetches the checksum file before the package, each once. The second and third
// calls hit the cache and send nothing. Only the uncached name with an unsupported OS fails.
TEST_F(Download, FetchesVerifiesAndThenReusesTheCache) {
  std::string zip = orvik::testing::build_zip({{"vcruntime140.dll", "dll"}});
  publish("windows/vc-redist", "vc-redist-x64.zip", zip);
  // Request paths carry a leading slash, while base_url() ends in one, so URLs are built as
  // base_url() + "windows/...".
  std::string chk_path = "/windows/vc-redist/vc-redist-x64.zip.checksum";
  std::string pkg_path = "/windows/vc-redist/vc-redist-x64.zip";
  {
    log::Capture cap;
    auto st = pm::download_package("vc-redist-x64.zip", "vc-redist", SupportedOsType::Windows, quick);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(server->requests(chk_path), 1);
    EXPECT_EQ(server->requests(pkg_path), 1);
    EXPECT_EQ(read_text(tmp() / "vc-redist-x64.zip"), zip);
    EXPECT_EQ(tmp_entries(), (std::vector<std::string>{"vc-redist-x64.zip", "vc-redist-x64.zip.checksum"}));

    std::vector<std::string> want = {
        "Downloading vc-redist-x64.zip for os type windows",
        "Donwloading dependencies ...",
        "Downloading " + server->base_url() + "windows/vc-redist/vc-redist-x64.zip.checksum into " +
            quoted_form(tmp() / "vc-redist-x64.zip.checksum") + " ...",
        "Finished downloading " + quoted_form(tmp() / "vc-redist-x64.zip.checksum"),
        "file " + quoted_form(tmp() / "vc-redist-x64.zip.checksum") + " has been downloaded",
        "Downloading " + server->base_url() + "windows/vc-redist/vc-redist-x64.zip into " +
            quoted_form(tmp() / "vc-redist-x64.zip") + " ...",
        "Finished downloading " + quoted_form(tmp() / "vc-redist-x64.zip"),
        "file " + quoted_form(tmp() / "vc-redist-x64.zip") + " has been downloaded",
    };
    // Only lines of the package manager's target are kept, so the server's or other components'
    // log lines do not disturb the exact sequence.
    std::vector<std::string> got;
    for (const auto& l : cap.lines()) {
      if (l.target == "orvik_bus::package_manager") got.push_back(l.message);
    }
    EXPECT_EQ(got, want);
  }
  {
    log::Capture cap;
    // Counts are reset so the zero below covers only the cached calls.
    server->reset_counts();
    ASSERT_TRUE(pm::download_package("vc-redist-x64.zip", "vc-redist", SupportedOsType::Windows, quick).ok());
    EXPECT_EQ(server->total_requests(), 0);
    EXPECT_TRUE(cap.contains(Level::Trace, "getting \"vc-redist-x64.zip\" from cache"));
    // The cache test runs before the kind is looked at.
    EXPECT_TRUE(pm::download_package("vc-redist-x64.zip", "vc-redist", SupportedOsType::NotSupported, quick).ok());
    EXPECT_EQ(server->total_requests(), 0);
  }
  log::Capture cap;
  // "other.zip" is not in the cache, so the OS kind is examined and refused. The error message has
  // no final period, while the warning line does.
  auto unsupported = pm::download_package("other.zip", "vc-redist", SupportedOsType::NotSupported, quick);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().kind, IoErrorKind::Unsupported);
  EXPECT_EQ(unsupported.error().message, "Not supported OS");
  EXPECT_TRUE(cap.contains(Level::Warn, "Not supported OS."));
}

// What a download renames into place (the service's packages, the client's package, bundle and checksum files)
// has its name on disk when it returns (its body is checked against the checksum whenever it is taken again).
TEST_F(Download, ADownloadIsOnDiskOnceInPlace) {
  // The two watched paths are the package and checksum file the download renames into the download
  // directory.
  publish("windows/redis", "redis.zip", "content");
  fs::create_directories(tmp());
  const fs::path package = tmp() / "redis.zip", checksum = tmp() / "redis.zip.checksum";
  orvik::testing::FsyncLog log({package, checksum});
  auto st = pm::download_package("redis.zip", "redis", SupportedOsType::Windows, quick);
  ASSERT_TRUE(st.ok()) << st.error().message;
  for (const fs::path& file : {package, checksum}) EXPECT_TRUE(log.directory_flushed_holding(file)) << file;
}

TEST_F(Download, AStaleCacheIsFetchedAgain) {
  // The server always holds "new content"; each case seeds a cache that must not be taken.
  publish("windows/redis", "redis.zip", "new content");
  struct Case {
    const char* what;
    std::optional<std::string> cached_checksum;
  } cases[] = {{"checksum file missing", std::nullopt}, {"digest differs", std::string(64, 'A')}};
  for (const auto& c : cases) {
    // Clearing and recreating the directory makes each case start with only the files it seeds.
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    write_text(tmp() / "redis.zip", "old content");
    if (c.cached_checksum) write_text(tmp() / "redis.zip.checksum", *c.cached_checksum);
    server->reset_counts();
    ASSERT_TRUE(pm::download_package("redis.zip", "redis", SupportedOsType::Windows, quick).ok()) << c.what;
    // Two requests: the checksum file and then the package, since neither cached file can be used.
    EXPECT_EQ(server->total_requests(), 2) << c.what;
    EXPECT_EQ(read_text(tmp() / "redis.zip"), "new content");
  }
}

// A package this run downloaded is taken with the digest of its download only while it is unchanged: a body
// rewritten in place, even to the same size and modification time, is hashed again and fetched anew.
TEST_F(Download, ADownloadChangedSinceIsCheckedAgain) {
  publish("windows/redis", "redis.zip", "new content");
  const fs::path package = tmp() / "redis.zip";
  ASSERT_TRUE(pm::download_package("redis.zip", "redis", SupportedOsType::Windows, quick).ok());
  // The first download records the digest of the body it wrote, and it equals a fresh hash of the
  // file.
  ASSERT_EQ(pm::digest_as_downloaded(package), *pm::sha256_file(package));
  server->reset_counts();
  ASSERT_TRUE(pm::download_package("redis.zip", "redis", SupportedOsType::Windows, quick).ok());
  EXPECT_EQ(server->total_requests(), 0) << "an unchanged download is taken from the cache";

  struct stat before {};
  ASSERT_EQ(::stat(package.c_str(), &before), 0);
  {
    // Opening with in|out does not truncate, so only the first three bytes change: "new content"
    // becomes "NEW content", still 11 bytes.
    std::fstream f(package, std::ios::in | std::ios::out | std::ios::binary);
    f.write("NEW", 3);
  }
  // times[0] is the access time and times[1] the modification time. Restoring both makes size and
  // mtime match the earlier stat, so the recorded digest must be dropped on some other ground.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, package.c_str(), times, 0), 0);
  EXPECT_EQ(pm::digest_as_downloaded(package), std::nullopt);
  EXPECT_FALSE(pm::compare_checksum_to_file(package, tmp() / "redis.zip.checksum").ok());
  ASSERT_TRUE(pm::download_package("redis.zip", "redis", SupportedOsType::Windows, quick).ok());
  // The counts were reset after the first download and the cached call added none, so both
  // requests come from this refetch.
  EXPECT_EQ(server->total_requests(), 2) << "the changed package is fetched again";
  EXPECT_EQ(read_text(package), "new content");
}

TEST_F(Download, ChecksumFileForms) {
  std::string content = "package body";
  // The digest as sha256_file returns it is the "upper case" case below; a lower-case copy is made
  // for the other forms.
  std::string digest = *pm::sha256_file(publish("windows/x", "p.tar.gz", content));
  std::string lower = digest;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  struct Case {
    const char* what;
    std::string checksum;
    bool ok;
  } cases[] = {
      {"upper case", digest, true},
      {"lower case and line feed", lower + "\n", true},
      {"digest and file name", lower + "  p.tar.gz\n", false},
      {"wrong digest", std::string(64, 'f') + "\n", false},
  };
  // Each case rewrites only the published checksum file. The package body stays the same.
  for (const auto& c : cases) {
    publish("windows/x", "p.tar.gz", content, c.checksum);
    // Removing the cached checksum file makes every case fetch the checksum file again, even after
    // an earlier case cached the package.
    fs::remove(tmp() / "p.tar.gz.checksum");
    auto st = pm::download_package("p.tar.gz", "x", SupportedOsType::Windows, quick);
    EXPECT_EQ(st.ok(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(st.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(st.error().message, kBad);
      // Neither file stays; the next call fetches them again.
      EXPECT_TRUE(tmp_entries().empty()) << tmp_entries().front();
    }
  }
  // The body stays correct here; the server's checksum file does not match it, and the result is
  // the same corruption error.
  server->set_fault(RepoServer::Fault::WrongChecksum);
  fs::remove(tmp() / "p.tar.gz.checksum");
  auto st = pm::download_package("p.tar.gz", "x", SupportedOsType::Windows, quick);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, kBad);
}

TEST_F(Download, ErrorStatusesAreFailedAttemptsNotPackages) {
  publish("windows/redis", "redis.zip", "body");
  for (int status : {404, 500}) {
    // With an empty pattern the status is served for the checksum file too, so the package is
    // never reached.
    server->set_fault(RepoServer::Fault::ErrorStatus, "", status);
    server->reset_counts();
    log::Capture cap;
    auto st = pm::download_package("redis.zip", "redis", SupportedOsType::Windows, quick);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(st.error().message, status == 404 ? "HTTP status 404 Not Found" : "HTTP status 500 Internal Server Error");
    EXPECT_EQ(server->requests("/windows/redis/redis.zip.checksum"), 4);
    EXPECT_EQ(server->requests("/windows/redis/redis.zip"), 0);
    EXPECT_EQ(count_lines(cap, Level::Info, "Downloading http://"), 4);
    EXPECT_EQ(count_lines(cap, Level::Error, "max retry reached. Failed to download " +
                                                 quoted_form(tmp() / "redis.zip.checksum")), 1);
    EXPECT_TRUE(tmp_entries().empty()) << "an error page is never stored as a package";
  }
  // The package itself failing: its checksum file is stored, the package is not.
  server->set_fault(RepoServer::Fault::ErrorStatus, ".zip", 503);
  auto st = pm::download_package("redis.zip", "redis", SupportedOsType::Windows, quick);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{"redis.zip.checksum"});
}

TEST_F(Download, UnreachableStalledAndTruncatedTransfersFailAfterFourAttempts) {
  // A 400 KiB body is large enough that a stall or truncation happens mid-transfer rather than
  // after the whole body was sent.
  std::string big = random_bytes(400 * 1024);
  publish("windows/pg", "pg.tar.gz", big);
  struct Case {
    const char* what;
    RepoServer::Fault fault;
  } cases[] = {{"stalled", RepoServer::Fault::Stall}, {"truncated", RepoServer::Fault::Truncate}};
  for (const auto& c : cases) {
    server->set_fault(c.fault, ".tar.gz");
    server->reset_counts();
    auto started = std::chrono::steady_clock::now();
    auto st = pm::download_package("pg.tar.gz", "pg", SupportedOsType::Windows, quick);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidData) << c.what;
    // Four attempts on the package alone; the checksum file is already cached from the first case
    // or fetched once.
    EXPECT_EQ(server->requests("/windows/pg/pg.tar.gz"), 4) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.what;
    // The checksum file stays from its own successful fetch. No partial package is left after any
    // attempt.
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{"pg.tar.gz.checksum"}) << c.what << ": no partial file";
  }

  // A closed port: the checksum file fails four times and the package is never tried.
  server->stop();
  log::Capture cap;
  auto st = pm::download_package("pg.tar.gz", "pg", SupportedOsType::Windows, quick);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(count_lines(cap, Level::Info, "Downloading http://"), 4);
  EXPECT_EQ(count_lines(cap, Level::Error, "max retry reached"), 1);
  EXPECT_FALSE(cap.contains("windows/pg/pg.tar.gz into"));
  for (const auto& l : cap.lines()) {
    if (l.level == Level::Error) {
      // Failure lines for a refused connection carry no URL; the address appears only in the Info
      // lines.
      EXPECT_EQ(l.message.find("http://"), std::string::npos) << "no address with the failure";
    }
  }
}

TEST_F(Download, LinuxKindUsesTheDistributionPath) {
  auto distro = os_release::get_linux_distro();
  // The package path comes from the detected distribution ("linux/debian/12/<kind>"), so the test
  // can only run on that distribution.
  if (!distro.ok() || *distro != SupportedDistro::Debian12) GTEST_SKIP() << "needs Debian 12";
  publish("linux/debian/12/redis", "redis.tar.gz", "linux body");
  log::Capture cap;
  auto st = pm::download_package("redis.tar.gz", "redis", SupportedOsType::Linux, quick);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(server->requests("/linux/debian/12/redis/redis.tar.gz"), 1);
  EXPECT_TRUE(cap.contains(Level::Trace, "distro detected: Debian12"));
  EXPECT_TRUE(cap.contains(Level::Info, "Downloading dependencies ..."));
}

TEST_F(Download, RepositoryAddressMustBeSafe) {
  publish("windows/redis", "redis.zip", "body");
  ::setenv("ORVIK_REPOSITORY_URL", ("http://example.invalid:" + std::to_string(server->port()) + "/").c_str(), 1);
  auto st = pm::download_package("redis.zip", "redis", SupportedOsType::Windows, quick);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(server->total_requests(), 0);

  // https to a plain-text server fails in the TLS handshake.
  ::setenv("ORVIK_REPOSITORY_URL", ("https://127.0.0.1:" + std::to_string(server->port()) + "/").c_str(), 1);
  st = pm::download_package("redis.zip", "redis", SupportedOsType::Windows, quick);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::InvalidData);
  EXPECT_FALSE(fs::exists(tmp() / "redis.zip"));
}

// An https repository is used only when its certificate is issued for the address by a CA in the trust store;
// otherwise nothing is sent and nothing kept. A package handed over by redirect is fetched from https storage
// only, never from plain http.
TEST_F(Download, HttpsRepositoriesAreTrustedThroughTheTrustStoreOnly) {
  const orvik::testing::TestCertificates certs = orvik::testing::make_test_certificates(root.base() / "tls");
  const std::string content = random_bytes(300 * 1024);
  publish("windows/redis", "redis.zip", content);
  const fs::path repo = root.path() / "repo";
  // All three TLS servers serve the same repo directory. Only the certificate differs, so every
  // refusal below comes from certificate checks.
  RepoServer self_signed(repo, certs.self_signed), issued(repo, certs.signed_by_ca), storage(repo, certs.signed_by_ca);
  ASSERT_TRUE(self_signed.start() && issued.start() && storage.start());
  RepoServer& plain = *server;
  // This reaches the CA-issued server by "localhost" instead of its base_url address, which the
  // test expects the certificate not to name.
  const std::string by_name = "https://localhost:" + std::to_string(issued.port()) + "/";
  const std::string package_path = "/windows/redis/redis.zip";

  struct Case {
    const char* what;
    RepoServer* asked;
    std::string base;         // ORVIK_REPOSITORY_URL
    bool trust_test_ca;       // else the system's store
    RepoServer* handed_to;    // the package is redirected to this repository
    std::string refusal;      // part of the error text; "" for a download that succeeds
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"self-signed", &self_signed, self_signed.base_url(), true, nullptr, "self-signed certificate", {}},
      {"issued by a CA the system does not know", &issued, issued.base_url(), false, nullptr,
       "unable to get local issuer certificate", {}},
      {"reached by a name the certificate does not carry", &issued, by_name, true, nullptr, "subject name", {}},
      {"handed over to plain http", &issued, issued.base_url(), true, &plain, "\"http\" not supported",
       {"redis.zip.checksum"}},
      {"handed over to https storage", &issued, issued.base_url(), true, &storage, "",
       {"redis.zip", "redis.zip.checksum"}},
      {"issued for the address by the trusted CA", &issued, issued.base_url(), true, nullptr, "",
       {"redis.zip", "redis.zip.checksum"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    for (RepoServer* s : {&self_signed, &issued, &storage, &plain}) s->reset_counts();
    // An empty target clears any redirect left by the previous case. Otherwise the package request
    // on issued is answered with a redirect to handed_to.
    issued.redirect(".zip", c.handed_to ? c.handed_to->base_url() : "");
    orvik::testing::ScopedEnv base("ORVIK_REPOSITORY_URL", c.base);
    pm::DownloadOptions options = quick;
    // Without ca_file the system's trust store is used, which does not know the test CA.
    if (c.trust_test_ca) options.ca_file = certs.ca.string();

    auto st = pm::download_package("redis.zip", "redis", SupportedOsType::Windows, options);
    EXPECT_EQ(tmp_entries(), c.kept);
    if (c.refusal.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message;
      EXPECT_EQ(read_text(tmp() / "redis.zip"), content);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind, IoErrorKind::InvalidData);
      EXPECT_NE(st.error().message.find(c.refusal), std::string::npos) << st.error().message;
    }
    if (c.handed_to) {
      // The redirect target is asked for the package only when it is https storage; the plain http
      // server gets no request.
      EXPECT_EQ(c.handed_to->requests(package_path), c.refusal.empty() ? 1 : 0) << "where the package came from";
    } else if (!c.refusal.empty()) {
      // A refused certificate ends the connection before any HTTP request, so the server counts
      // none.
      EXPECT_EQ(c.asked->total_requests(), 0) << "a refused server hears no request";
    }
  }
}

TEST_F(Download, TwoCallersFetchingTheSamePackageBothSucceed) {
  publish("windows/vc-redist", "vc.zip", random_bytes(2 * 1024 * 1024));
  // Both statuses are read only after both joins, so each thread's write is visible.
  Status a, b;
  std::thread t1([&] { a = pm::download_package("vc.zip", "vc-redist", SupportedOsType::Windows, quick); });
  std::thread t2([&] { b = pm::download_package("vc.zip", "vc-redist", SupportedOsType::Windows, quick); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.ok()) << a.error().message;
  EXPECT_TRUE(b.ok()) << b.error().message;
  EXPECT_TRUE(pm::compare_checksum_to_file(tmp() / "vc.zip", tmp() / "vc.zip.checksum").ok());
  // Exactly two entries: neither caller left a temporary file behind, and the body kept matches
  // its checksum file.
  EXPECT_EQ(tmp_entries(), (std::vector<std::string>{"vc.zip", "vc.zip.checksum"}));
}

// One GET as the exchange went: a stored body with its digest, or the status or failure with nothing left
// behind, not even the temporary file.
TEST_F(Download, FetchToFileReportsTheExchange) {
  const std::string body = random_bytes(100 * 1024);
  publish("windows/x", "x.bin", body);
  const std::string address = server->base_url() + "windows/x/x.bin";
  const fs::path dest = tmp() / "x.bin";

  // On a 200 answer the result holds the stored body, its status and the SHA-256 of what was
  // written.
  auto stored = pm::fetch_to_file(address, dest, quick);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_TRUE(stored->stored());
  EXPECT_EQ(stored->status, 200);
  EXPECT_EQ(stored->sha256, *pm::sha256_file(root.path() / "repo" / "windows/x/x.bin"));
  EXPECT_EQ(read_text(dest), body);
  fs::remove(dest);

  server->set_fault(RepoServer::Fault::ErrorStatus, "x.bin", 503);
  // An HTTP error status is a value, not an error: ok, nothing stored, no failure, status 503.
  auto refused = pm::fetch_to_file(address, dest, quick);
  ASSERT_TRUE(refused.ok()) << refused.error().message;
  EXPECT_FALSE(refused->stored());
  EXPECT_EQ(refused->status, 503);
  EXPECT_FALSE(refused->failure.has_value());
  // Clearing the fault lets the bound case below get a real 200 body of 100 KiB.
  server->set_fault(RepoServer::Fault::None);

  pm::DownloadOptions capped = quick;
  // 64 * 1024 = 65536 bytes, under the 100 KiB body, so the transfer is stopped and the message
  // names 65536.
  capped.max_bytes = 64 * 1024;
  auto too_large = pm::fetch_to_file(address, dest, capped);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().message,
            "download to " + quoted_form(dest) + " stopped: the answer is longer than 65536 bytes");
  // A stopped bound is marked final, meaning no further attempt is made.
  EXPECT_TRUE(pm::final_download_error(too_large.error()));
  EXPECT_TRUE(tmp_entries().empty()) << tmp_entries().front();

  server->stop();
  auto closed = pm::fetch_to_file(address, dest, quick);
  ASSERT_TRUE(closed.ok()) << closed.error().message;
  // A transport failure is also returned as a value: status 0, with the failure text starting with
  // the request URL.
  EXPECT_EQ(closed->status, 0);
  ASSERT_TRUE(closed->failure.has_value());
  EXPECT_EQ(closed->failure->text().rfind("error sending request for url (" + address + "): ", 0), 0u)
      << closed->failure->text();
  EXPECT_TRUE(tmp_entries().empty());

  // A destination that cannot be written is the error.
  auto no_dir = pm::fetch_to_file(address, tmp() / "missing" / "x.bin", quick);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().kind, IoErrorKind::NotFound);
}

// One way a single download is stopped: the server fault, the two bounds in options, and the
// expected error kind and message tail.
struct BoundCase {
  std::string what;
  RepoServer::Fault fault;
  std::uint64_t max_bytes;
  std::uint64_t reserve_bytes;
  IoErrorKind kind;
  std::string why;  // after "download to <destination> stopped: "
};

// A download stops before its bound, or before it would leave its file system less than the reserve, with
// nothing left and without another attempt; the error names the bound. A small file system of the test's own
// holds the download directory: one that filled up would show as a full one.
TEST_F(Download, ABodyPastItsBoundOrTheReserveStopsWithNothingLeft) {
  // 1 << 20 = 1048576, the number in the first case's message.
  constexpr std::uint64_t kMiB = 1 << 20;
  // A 64 MiB tmpfs holds the download directory. A 32 MiB reserve then allows about 32 MiB to be
  // written before the reserve case stops, printed as 33554432 bytes.
  orvik::testing::SmallMount small(tmp(), 64 * kMiB);
  ASSERT_TRUE(small.mounted()) << "cannot mount a tmpfs here";
  publish("windows/x", "x.bin", "never served");
  const std::string address = server->base_url() + "windows/x/x.bin";
  const fs::path dest = tmp() / "x.bin";
  const std::string reserve = "it would leave less than 33554432 bytes free on the file system of " + quoted_form(tmp());
  const std::vector<BoundCase> cases = {
      {"a body that passes the bound as it arrives", RepoServer::Fault::Endless, kMiB, 32 * kMiB,
       IoErrorKind::InvalidData, "the answer is longer than 1048576 bytes"},
      {"a declared length past the bound", RepoServer::Fault::Oversize, pm::kMaxDownloadBytes, 32 * kMiB,
       IoErrorKind::InvalidData, "the answer is longer than 4294967296 bytes"},
      {"a body that would eat into the reserve", RepoServer::Fault::Endless, pm::kMaxDownloadBytes, 32 * kMiB,
       IoErrorKind::Other, reserve},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server->reset_counts();
    server->set_fault(c.fault, "x.bin");
    // The server's running byte count is read before the case, so the difference covers only this
    // download.
    const std::uint64_t streamed = server->streamed();
    pm::DownloadOptions options = quick;
    options.max_bytes = c.max_bytes;
    options.reserve_bytes = c.reserve_bytes;
    auto got = pm::download(address, dest, options);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message, "download to " + quoted_form(dest) + " stopped: " + c.why);
    // Exactly one request: a bound overrun is not retried.
    EXPECT_EQ(server->requests("/windows/x/x.bin"), 1) << "another attempt would end the same way";
    EXPECT_TRUE(tmp_entries().empty()) << tmp_entries().front();
    // What the server could hand over beyond what was taken waits in the connection's buffers.
    EXPECT_LT(server->streamed() - streamed, 56 * kMiB) << "the file system never filled";
  }
}

namespace {

// Describes one package's publication and expected outcome. checksum may also be "padded" or
// "padded+1", which pad the real digest to the checksum bound or one byte past it.
struct RefusedCase {
  std::string what;
  std::string name;      // each case a package of its own, as refused versions come one after the other
  std::string checksum;  // the published checksum file: "digest" for the real one, "big" for 100 MiB
  RepoServer::Fault fault = RepoServer::Fault::None;  // for the package's checksum file
  std::uint64_t max_bytes = pm::kMaxDownloadBytes;
  bool stale_pair = false;  // the download directory holds the package and a checksum file that do not match
  std::string error;        // "" : the download succeeds; else the error text, "<checksum>" standing for the
                            // checksum file's path and "<package>" for the package's
};

}  // namespace

// A package refused by its checksum, or stopped by a bound, leaves nothing in the download directory: refused
// versions never pile up on its file system, and the real download after them finds its room. A checksum file
// is taken up to its small bound only, and a 100 MiB one is refused as it arrives.
TEST_F(Download, RefusedDownloadsLeaveNothing) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // A 40 MiB tmpfs with a 16 MiB reserve leaves 24 MiB usable. f.zip and g.zip keep 16 MiB. If
  // a.zip's and e.zip's 8 MiB bodies also stayed, g.zip would leave 8 MiB free, below the reserve,
  // and be refused.
  orvik::testing::SmallMount small(tmp(), 40 * kMiB);
  ASSERT_TRUE(small.mounted()) << "cannot mount a tmpfs here";
  const std::string content = random_bytes(8 * kMiB);
  // The expected message for a checksum file past its bound is built from
  // pm::kChecksumFileMaxBytes.
  const std::string bound = "the answer is longer than " + std::to_string(pm::kChecksumFileMaxBytes) + " bytes";
  const std::vector<RefusedCase> cases = {
      {"a repository answering wrong checksums", "a.zip", "digest", RepoServer::Fault::WrongChecksum, pm::kMaxDownloadBytes,
       false, kBad},
      {"a 100 MiB checksum file", "b.zip", "big", RepoServer::Fault::None, pm::kMaxDownloadBytes, false,
       "download to <checksum> stopped: " + bound},
      {"a checksum file padded to one byte past its bound", "c.zip", "padded+1", RepoServer::Fault::None,
       pm::kMaxDownloadBytes, false, "download to <checksum> stopped: " + bound},
      {"a package past its bound", "d.zip", "digest", RepoServer::Fault::None, kMiB, false,
       "download to <package> stopped: the answer is longer than 1048576 bytes"},
      {"a stale pair fetched again, wrong again", "e.zip", "digest", RepoServer::Fault::WrongChecksum,
       pm::kMaxDownloadBytes, true, kBad},
      {"a checksum file padded to its bound", "f.zip", "padded", RepoServer::Fault::None, pm::kMaxDownloadBytes, false, ""},
      {"the real download after them", "g.zip", "digest", RepoServer::Fault::None, pm::kMaxDownloadBytes, false, ""},
  };
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case publishes the same 8 MiB body under its own name, so cases cannot take one
    // another's cache.
    const fs::path published = publish("windows/x", c.name, content);
    const fs::path checksum = published.string() + ".checksum";
    const std::string digest = *pm::sha256_file(published);
    if (c.checksum == "big") {
      // The published checksum file is extended to 100 MiB with zero bytes. It lives under the
      // repo directory, outside the small mount.
      fs::resize_file(checksum, 100 * kMiB);
    } else if (c.checksum.rfind("padded", 0) == 0) {
      const std::size_t size = pm::kChecksumFileMaxBytes + (c.checksum == "padded+1" ? 1 : 0);
      // Length is digest + (size - digest.size() - 1) spaces + "\n" = size bytes: exactly the
      // bound for "padded", one past it for "padded+1".
      write_text(checksum, digest + std::string(size - digest.size() - 1, ' ') + "\n");
    }
    if (c.stale_pair) {
      // The cached body is missing its first byte but sits beside the real digest, so the pair
      // does not match and the package is fetched again.
      write_text(tmp() / c.name, content.substr(1));
      write_text(tmp() / (c.name + ".checksum"), digest);
    }
    // Only this package's checksum file gets the fault; other paths are served normally.
    server->set_fault(c.fault, c.name + ".checksum");
    server->reset_counts();
    pm::DownloadOptions options = quick;
    options.max_bytes = c.max_bytes;
    options.reserve_bytes = 16 * kMiB;

    auto st = pm::download_package(c.name, "x", SupportedOsType::Windows, options);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message;
      EXPECT_EQ(read_text(tmp() / c.name), content);
      // kept holds the pairs of every successful case so far. Each case checks that the directory
      // holds exactly these.
      kept.insert(kept.end(), {c.name, c.name + ".checksum"});
    } else {
      ASSERT_FALSE(st.ok());
      std::string error = c.error;
      for (const auto& [mark, path] : {std::pair{std::string("<checksum>"), tmp() / (c.name + ".checksum")},
                                       std::pair{std::string("<package>"), tmp() / c.name}})
        if (const auto at = error.find(mark); at != std::string::npos) error.replace(at, mark.size(), quoted_form(path));
      EXPECT_EQ(st.error().message, error);
    }
    EXPECT_EQ(tmp_entries(), kept) << "nothing refused is kept";
    if (c.checksum == "big") {
      // A checksum file refused at its bound stops the download before the package is requested.
      EXPECT_EQ(server->requests("/windows/x/" + c.name), 0) << "no package without a checksum file";
    }
  }
}
