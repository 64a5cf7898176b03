// A self-update of the client's bundle from end to end, with the built programs: an installation whose
// orvik_bus runs as the platform service, a repository serving a bundle made of the same programs with a marker
// appended (ELF ignores trailing bytes), `orvik_cli update --name orvik-bus-cli`, and what the updater and the
// copy-updater step leave behind. Then bundles the updater must refuse, and locks that stop the hand-over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "common/path_text.h"
#include "fixtures/bus_program.h"
#include "fixtures/repo_server.h"
#include "fixtures/zip_writer.h"
#include "package_manager/http_download.h"
#include "package_manager/package_manager.h"
#include "platform/process.h"
#include "platform/services.h"
#include "support/files.h"
#include "support/guards.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/temp_root.h"
#include "traced_run.h"

namespace fs = std::filesystem;
namespace services = orvik::platform::services;
using namespace std::chrono_literals;
using orvik::quoted_text;
using namespace orvik::testing;
using orvik::testing::cli::CliRoot;
using orvik::testing::cli::Outcome;

namespace {

constexpr const char* kService = "OrvikBUS";
const std::string kMarker = "\n#orvik-self-update-marker-2.0.0\n";
const std::string kBundlePath = "/windows/orvik-bus-cli/orvik-bus-cli_2.0.0.zip";

struct Program {
  const char* name;
  const char* built;
};
const std::vector<Program> kPrograms = {{"orvik_cli", ORVIK_CLI_PROGRAM},
                                        {"orvik_bus", ORVIK_BUS_PROGRAM},
                                        {"updater", ORVIK_UPDATER_PROGRAM},
                                        {"orvik_pq_exchange", ORVIK_PQ_EXCHANGE_PROGRAM}};

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string error_line(const std::string& kind, const std::string& message) {
  return "Error: Kind(" + kind + "): " + quoted_text(message) + "\n";
}

std::vector<std::string> unpack_dirs(const fs::path& tmp) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec))
    if (e.path().filename().string().rfind("bus-cli-update-", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Detached programs of the chain and the service end up as children of this process, which reaps them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    install_ = fs::canonical(cli_.root());
    port_ = cli::install_conf_on_free_port(install_);
    for (const Program& p : kPrograms) fs::copy_file(p.built, install_ / p.name);
    cli_.set_program(install_ / "orvik_cli");

    repo_dir_ = cli_.base() / "repo";
    repo_ = cli::serve_update_repository(cli_, repo_dir_);
    ASSERT_TRUE(repo_);
    repo_->set_version("orvik-bus-cli", 200, "2.0.0");
  }

  void TearDown() override {
    started_.clear();
    kill_processes_below(cli_.base());
    for (pid_t child : orvik::platform::process::children(::getpid())) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    repo_->stop();
  }

  // The bundle in the repository with its checksum file.
  void publish(const std::vector<ZipEntry>& entries) {
    const fs::path file = repo_dir_ / kBundlePath.substr(1);
    fs::create_directories(file.parent_path());
    orvik::testing::write_zip(file, entries);
    write_text(fs::path(file.string() + ".checksum"), *orvik::package_manager::sha256_file(file) + "\n");
  }

  // The built programs with the marker, under `prefix` ("" or "dir/"), with these modes.
  static std::vector<ZipEntry> marked_programs(const std::string& prefix = "",
                                               std::optional<std::uint32_t> mode = S_IFREG | 0755) {
    std::vector<ZipEntry> out;
    if (!prefix.empty()) out.push_back({prefix, "", ZipEntry::Stored, S_IFDIR | 0755});
    for (const Program& p : kPrograms)
      out.push_back({prefix + p.name, read_text(p.built) + kMarker, ZipEntry::Stored, mode});
    return out;
  }

  void install_service() {
    Outcome r = cli_.run({"--install-service", install_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void start_service() {
    Outcome r = cli_.run({"--start-service", "true"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_until([&] { return port_accepts(port_); }, 90s)) << "the service does not answer";
  }

  services::ServiceState service_state() {
    auto svc = services::open(kService);
    if (!svc.ok()) return services::ServiceState::Stopped;
    auto st = svc->query_status();
    return st.ok() ? st->state : services::ServiceState::Stopped;
  }

  fs::path lock() const { return install_ / "tmp" / "orvik-bus-cli.update.lock"; }
  std::string update_log() const { return read_text(install_ / "tmp" / "orvik-bus-cli.update.log"); }

  // Starts a program of the installation as a child of this test.
  pid_t start(const std::vector<std::string>& argv) {
    started_.emplace_back(Launch{.argv = argv});
    return started_.back().pid();
  }

  void self_update_replaces_the_bundle(std::chrono::milliseconds unreaped);

  CliRoot cli_;  // its platform directory is the test's while it lives
  ServiceGuard service_guard_{kService};
  fs::path install_, repo_dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<RepoServer> repo_;
  std::vector<ChildProcess> started_;
};

// The whole chain against a live installation.
void SelfUpdate::self_update_replaces_the_bundle(std::chrono::milliseconds unreaped) {
  publish(marked_programs());
  ASSERT_NO_FATAL_FAILURE(install_service());
  ASSERT_NO_FATAL_FAILURE(start_service());
  // A process of the old orvik_bus that is not the service: its image is replaced under it.
  const fs::path other_root = cli_.base() / "other";
  fs::create_directories(other_root);
  fs::copy(install_ / "conf", other_root / "conf", fs::copy_options::recursive);
  const std::uint16_t other_port = free_port();
  const pid_t kept = start({(install_ / "orvik_bus").string(), "--root-path", other_root.string(), "--port",
                            std::to_string(other_port)});
  ASSERT_TRUE(wait_until([&] { return port_accepts(other_port); }, 90s));

  cli_.set_reap_delay(unreaped);
  Outcome r = cli_.run({"update", "--name", "orvik-bus-cli", "--install-dir", install_.string()});
  cli_.set_reap_delay(0ms);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  EXPECT_TRUE(wait_until([&] { return !fs::exists(lock()) && unpack_dirs(install_ / "tmp").empty(); }))
      << "the chain did not finish: " << update_log();
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    const std::string installed = read_text(install_ / p.name);
    EXPECT_TRUE(ends_with(installed, kMarker)) << "not replaced";
    EXPECT_NE(fs::status(install_ / p.name).permissions() & fs::perms::owner_exec, fs::perms::none);
  }
  // The new programs run.
  orvik::platform::process::SpawnOptions ask;
  ask.program = install_ / "updater";
  ask.args = {"--version"};
  const auto version = orvik::platform::process::run(ask);
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->stdout_text, "updater 1.0.7\n");
  Outcome v = cli_.run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "orvik_cli v1.0.7\n");
  EXPECT_EQ(update_log(), "") << "nothing of the chain failed";

  // Asked to stop; nothing started it again.
  EXPECT_TRUE(wait_until([&] { return service_state() == services::ServiceState::Stopped; }));
  // The kept process runs on from the replaced image.
  EXPECT_TRUE(orvik::platform::process::process_running(kept));
  std::error_code ec;
  EXPECT_TRUE(ends_with(fs::read_symlink("/proc/" + std::to_string(kept) + "/exe", ec).string(), " (deleted)"));
  EXPECT_TRUE(port_accepts(other_port));

  ASSERT_NO_FATAL_FAILURE(start_service());
  auto st = services::open(kService)->query_status();
  ASSERT_TRUE(st.ok() && st->pid);
  EXPECT_TRUE(ends_with(read_text(fs::path("/proc/" + std::to_string(*st->pid) + "/exe")), kMarker))
      << "the service runs the new orvik_bus";
  EXPECT_EQ(repo_->requests(kBundlePath), 1);
}

TEST_F(SelfUpdate, ReplacesTheProgramsOfALiveInstallation) { self_update_replaces_the_bundle(0ms); }

// The exited client stays a zombie for a while: a zombie has ended.
TEST_F(SelfUpdate, AnUnreapedClientCountsAsEnded) {
  self_update_replaces_the_bundle(3s);
}

// Any account may open the work directory and hold an flock on it: that stalls neither the client (which
// would then have asked the service to stop and waited for ever) nor the updater. What the writers of the
// lock do wait on, no other account can open.
TEST_F(SelfUpdate, AnotherAccountHoldingTheWorkDirectoryStallsNothing) {
  fs::create_directories(install_ / "tmp");
  const fs::path held = cli_.base() / "held";
  write_text(held, "");
  fs::permissions(held, fs::perms(0666));
  // The shell and then tail name the base in their command lines, so the tear-down ends them too.
  const std::string hold = "echo held > '" + held.string() + "'; exec tail -f '" + held.string() + "'";
  ChildProcess holder(Launch{.argv = {"runuser", "-u", "nobody", "--", "flock", (install_ / "tmp").string(), "sh",
                                      "-c", hold}});
  ASSERT_TRUE(wait_until([&] { return read_text(held) == "held\n"; })) << "the flock was not taken";
  self_update_replaces_the_bundle(0ms);
  holder.kill();

  const fs::path writers = install_ / "tmp" / "orvik-bus-cli.update.lock.writers";
  struct stat st {};
  ASSERT_EQ(::lstat(writers.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  RunResult tried = run_captured(Launch{.argv = {"runuser", "-u", "nobody", "--", "flock", "-n", writers.string(),
                                                 "true"}});
  EXPECT_NE(tried.status, 0) << "another account opened the writers' file";
}

struct BundleCase {
  std::string what;
  std::vector<ZipEntry> entries;
  std::string kind;     // "" : the update completes
  std::string message;  // after "<unpack dir>/" (or the unpack dir itself when it starts with '!')
};

// Bundles the updater refuses after taking over the lock: nothing of them reaches the installation, the
// error is in the update log, and the updater removes its unpack directory and gives the lock back, so the
// next update can begin.
TEST_F(SelfUpdate, RefusedBundlesLeaveTheInstallationUsable) {
  ASSERT_NO_FATAL_FAILURE(install_service());
  std::vector<ZipEntry> without_updater = marked_programs();
  without_updater.erase(without_updater.begin() + 2);
  std::vector<ZipEntry> without_exchange = marked_programs();
  without_exchange.erase(without_exchange.begin() + 3);
  std::vector<ZipEntry> with_runtime = marked_programs("b/");
  with_runtime.push_back({"b/runtime/", "", ZipEntry::Stored, S_IFDIR | 0755});
  with_runtime.push_back({"b/runtime/public.toml", "service_port = 1\n", ZipEntry::Stored, S_IFREG | 0644});
  std::vector<ZipEntry> link_out = marked_programs();
  link_out.push_back({"escape", "../../../outside", ZipEntry::Stored, S_IFLNK | 0777});
  std::vector<ZipEntry> climbing = marked_programs();
  climbing.push_back({"../../x", "climbed\n", ZipEntry::Stored, S_IFREG | 0644});
  const std::vector<BundleCase> cases = {
      {"made without Unix modes", marked_programs("", std::nullopt), "InvalidData", "updater is not executable"},
      {"without updater", without_updater, "NotFound", "updater"},
      {"without the database exchange", without_exchange, "NotFound", "orvik_pq_exchange"},
      {"with runtime/", with_runtime, "InvalidData", "b/runtime"},
      {"with a link out", link_out, "Other", "!"},
      // Skipped by the ZIP rule; the rest is installed.
      {"with ../x", climbing, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(install_ / "tmp" / "orvik-bus-cli_2.0.0.zip");
    fs::remove(install_ / "tmp" / "orvik-bus-cli_2.0.0.zip.checksum");
    publish(c.entries);
    Outcome r = cli_.run({"update", "--name", "orvik-bus-cli", "--install-dir", install_.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.kind.empty()) {
      EXPECT_TRUE(wait_until([&] { return !fs::exists(lock()) && unpack_dirs(install_ / "tmp").empty(); }))
          << update_log();
      EXPECT_FALSE(fs::exists(cli_.base() / "x"));
      EXPECT_FALSE(fs::exists(install_ / "x"));
      EXPECT_TRUE(ends_with(read_text(install_ / "orvik_bus"), kMarker));
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return update_log().find('\n') != std::string::npos; })) << "the updater did not end";
    // The line names the unpack directory, which is gone by now.
    const std::string log = update_log();
    const std::string from = (install_ / "tmp" / "bus-cli-update-").string();
    const size_t at = log.find(from);
    ASSERT_NE(at, std::string::npos) << log;
    const fs::path unpack = log.substr(at, log.find_first_of("/\\\"", at + from.size()) - at);
    std::string expected;
    if (c.message == "!")
      expected = error_line(c.kind, "trying to unpack outside of destination path: " + unpack.string());
    else if (c.kind == "NotFound")
      expected = error_line(c.kind, "new " + c.message + " not found in package at " + (unpack / c.message).string());
    else if (c.message == "b/runtime")
      expected = error_line(c.kind, "package must not carry runtime at its top level: " + (unpack / "b/runtime").string());
    else
      expected = error_line(c.kind, "new updater in package at " + (unpack / "updater").string() + " is not executable");
    EXPECT_EQ(log, expected);
    for (const Program& p : kPrograms) EXPECT_FALSE(ends_with(read_text(install_ / p.name), kMarker)) << p.name;
    EXPECT_FALSE(fs::exists(install_ / "runtime" / "public.toml"));
    EXPECT_FALSE(fs::exists(cli_.base() / "outside"));
    EXPECT_FALSE(fs::exists(lock())) << "the lock is given back";
    EXPECT_EQ(unpack_dirs(install_ / "tmp"), std::vector<std::string>{});
    fs::remove(install_ / "tmp" / "orvik-bus-cli.update.log");
  }
}

// A lock refuses the hand-over before anything is downloaded, and stays as it is.
TEST_F(SelfUpdate, ALockStopsTheHandOver) {
  publish(marked_programs());
  const pid_t ended = ended_pid();
  struct LockCase {
    std::string what;
    std::string lock;
    std::string err;
  };
  const std::string shown = orvik::quoted_form(lock());
  const std::string self = std::to_string(::getpid());
  // This process had started by then.
  const std::string now = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::vector<LockCase> cases = {
      {"held", "{\n  \"owner_pid\": " + self + ",\n  \"started_unix\": " + now + "\n}",
       error_line("AlreadyExists", "Update lock " + shown + " is held by running process " + self +
                                       " (started at unix " + now + "). Another update may be in progress.")},
      {"stale", "{\"owner_pid\": " + std::to_string(ended) + ", \"started_unix\": 7}",
       error_line("Other", "STALE_UPDATE_LOCK " + shown + ": owner_pid " + std::to_string(ended) +
                               " is not running (lock from unix 7). Confirm no updater is active, delete this lock "
                               "file, then retry.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(lock(), c.lock);
    Outcome r = cli_.run({"update", "--name", "orvik-bus-cli", "--install-dir", install_.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_text(lock()), c.lock);
    EXPECT_EQ(repo_->requests(kBundlePath), 0);
  }
}

// A bundle refused by its checksum, or with a checksum file past its bound, leaves nothing of it in the
// work directory, downloaded in this run or cached by an earlier one: refused versions never pile up there.
TEST_F(SelfUpdate, RefusedBundlesLeaveNothingInTheWorkDirectory) {
  publish(marked_programs());
  const fs::path tmp = install_ / "tmp";
  const fs::path package = tmp / "orvik-bus-cli_2.0.0.zip";
  const fs::path checksum = package.string() + ".checksum";
  const fs::path published = repo_dir_ / kBundlePath.substr(1);
  const std::string digest = *orvik::package_manager::sha256_file(published);
  auto mismatch = [&](const std::string& expected) {
    return error_line("InvalidData", "SHA-256 mismatch for " + orvik::quoted_form(package) + ": checksum file " +
                                         orvik::quoted_form(checksum) + " expected " + expected + ", computed " + digest);
  };
  const std::string bound = "Error: Kind(InvalidData) code 27: " +
                            quoted_text("download to " + orvik::quoted_form(checksum) +
                                        " stopped: the answer is longer than " +
                                        std::to_string(orvik::package_manager::kChecksumFileMaxBytes) + " bytes") +
                            "\n";
  struct Case {
    std::string what;
    bool download_only;
    bool wrong_checksums;      // the repository answers them
    bool big_checksum;         // the repository's checksum file is 100 MiB
    std::string cached;        // "": nothing in the work directory; "pair": the bundle and a checksum file
                               // naming another digest; "bundle": the bundle alone
    std::string err;
    int bundle_requests;
  };
  const std::string other(64, 'A');
  const std::vector<Case> cases = {
      {"wrong checksums, download only", true, true, false, "", mismatch(std::string(64, '0')), 1},
      {"wrong checksums", false, true, false, "", mismatch(std::string(64, '0')), 1},
      {"a 100 MiB checksum file", false, false, true, "", bound, 0},
      {"a cached bundle its checksum file refuses", false, false, false, "pair", mismatch(other), 0},
      {"a cached bundle, then a 100 MiB checksum file", false, false, true, "bundle", bound, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    repo_->set_fault(c.wrong_checksums ? RepoServer::Fault::WrongChecksum : RepoServer::Fault::None, ".checksum");
    write_text(published.string() + ".checksum", digest + "\n");
    if (c.big_checksum) fs::resize_file(published.string() + ".checksum", std::uintmax_t{100} << 20);
    if (!c.cached.empty()) fs::copy_file(published, package);
    if (c.cached == "pair") write_text(checksum, other + "\n");
    repo_->reset_counts();

    std::vector<std::string> args{"update", "--name", "orvik-bus-cli", "--install-dir", install_.string()};
    if (c.download_only) args.push_back("--download-only");
    Outcome r = cli_.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(package)) << "the refused bundle stays";
    EXPECT_FALSE(fs::exists(checksum)) << "its checksum file stays";
    EXPECT_FALSE(fs::exists(lock()));
    EXPECT_EQ(repo_->requests(kBundlePath), c.bundle_requests);
  }
  // The next run downloads the bundle again.
  repo_->set_fault(RepoServer::Fault::None);
  write_text(published.string() + ".checksum", digest + "\n");
  Outcome r = cli_.run({"update", "--name", "orvik-bus-cli", "--install-dir", install_.string(), "--download-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(package), read_text(published));
}

struct Confinement {
  std::string what;
  std::vector<std::string> args;
  int status;
  std::string err;  // exact, or the beginning of the line when it ends in "..."
};

// The updater and the copy-updater step refuse paths that are not this installation's before touching
// anything: the lock, the package, the unpack directory and the installed updater stay as they are.
TEST_F(SelfUpdate, PathsOutsideTheInstallationAreRefused) {
  const fs::path tmp = install_ / "tmp";
  const fs::path package = tmp / "orvik-bus-cli_2.0.0.zip";
  fs::create_directories(tmp);
  orvik::testing::write_zip(package, marked_programs());
  write_text(fs::path(package.string() + ".checksum"), *orvik::package_manager::sha256_file(package));
  const std::string lock_text = "{\n  \"owner_pid\": 1,\n  \"started_unix\": 3\n}";
  write_text(lock(), lock_text);
  const fs::path unpack = tmp / "bus-cli-update-12-34";
  write_text(unpack / "updater", "new updater\n");
  const fs::path elsewhere = cli_.base() / "elsewhere";
  fs::create_directories(elsewhere / "tmp");
  fs::copy_file(package, elsewhere / "tmp" / package.filename());
  fs::create_symlink(package, tmp / "orvik-bus-cli_2.0.1.zip");
  write_text(tmp / "orvik-bus-cli_2.0.2.zip", "not the bundle");
  fs::copy_file(fs::path(package.string() + ".checksum"), tmp / "orvik-bus-cli_2.0.2.zip.checksum");
  fs::copy_file(package, tmp / "orvik-bus-cli_2..0.zip");
  fs::create_symlink(unpack, tmp / "bus-cli-update-1-2");
  fs::create_directories(tmp / "bus-cli-update-x-2");

  const std::string I = install_.string();
  const std::string L = lock().string();
  const auto updater = [&](std::string pkg, std::string dir, std::string pid, std::string lk) {
    return std::vector<std::string>{(install_ / "updater").string(), "--package", pkg, "--install-dir", dir,
                                    "--wait-pid", pid, "--lock-path", lk};
  };
  const auto copy = [&](std::string upd, std::string dir, std::string ex, std::string lk) {
    return std::vector<std::string>{(install_ / "orvik_cli").string(), "copy-updater", "--new-updater", upd,
                                    "--install-dir", dir, "--extract-dir", ex, "--lock-path", lk};
  };
  const auto refused = [](const std::string& m) { return error_line("InvalidInput", m); };
  const std::string P = package.string();
  const std::string bundle_in = " is not a bundle in " + orvik::quoted_form(tmp);
  const std::vector<Confinement> cases = {
      {"another installation", updater(P, elsewhere.string(), "0", L), 1,
       refused("install-dir " + orvik::quoted_form(elsewhere) + " is not the directory of the running updater (" +
               orvik::quoted_form(install_) + ")")},
      {"a lock elsewhere", updater(P, I, "0", (elsewhere / "lock").string()), 1,
       refused("lock-path " + orvik::quoted_form(elsewhere / "lock") + " is not the update lock of " +
               orvik::quoted_form(install_))},
      {"a lock reached through ..", updater(P, I, "0", I + "/tmp/x/../orvik-bus-cli.update.lock"), 1,
       refused("lock-path " + orvik::quoted_text(I + "/tmp/x/../orvik-bus-cli.update.lock") +
               " is not the update lock of " + orvik::quoted_form(install_))},
      {"a package elsewhere", updater((elsewhere / "tmp" / package.filename()).string(), I, "0", L), 1,
       refused("package " + orvik::quoted_form(elsewhere / "tmp" / package.filename()) + bundle_in)},
      {"a package through a link", updater((tmp / "orvik-bus-cli_2.0.1.zip").string(), I, "0", L), 1,
       refused("package " + orvik::quoted_form(tmp / "orvik-bus-cli_2.0.1.zip") + " leads through a link")},
      {"a package named without a version", updater((tmp / "orvik-bus-cli_2..0.zip").string(), I, "0", L), 1,
       refused("package " + orvik::quoted_form(tmp / "orvik-bus-cli_2..0.zip") + bundle_in)},
      {"a package that fails its checksum", updater((tmp / "orvik-bus-cli_2.0.2.zip").string(), I, "0", L), 1,
       "Error: Kind(InvalidData): \"SHA-256 mismatch for ..."},
      // No process to wait for: the wait ends at once, and the missing lock ends the run before unpacking.
      {"pid 4294967295 and no lock", updater(P, I, "4294967295", I + "/tmp/orvik-bus-cli.update.lock"), 1, "!"},
      {"pid -1", updater(P, I, "-1", L), 2, "error: --wait-pid: -1 is not in 0 to 4294967295..."},
      {"pid 0x10", updater(P, I, "0x10", L), 2, "error: --wait-pid: invalid digit found in string..."},
      {"copy: another installation", copy((unpack / "updater").string(), elsewhere.string(), unpack.string(), L), 1,
       refused("install-dir " + orvik::quoted_form(elsewhere) + " is not the directory of the running orvik_cli (" +
               orvik::quoted_form(install_) + ")")},
      {"copy: an unpack directory that is a link",
       copy((tmp / "bus-cli-update-1-2" / "updater").string(), I, (tmp / "bus-cli-update-1-2").string(), L), 1,
       refused("extract-dir " + orvik::quoted_form(tmp / "bus-cli-update-1-2") + " leads through a link")},
      {"copy: an unpack directory of another name", copy((unpack / "updater").string(), I, (tmp / "bus-cli-update-x-2").string(), L),
       1, refused("extract-dir " + orvik::quoted_form(tmp / "bus-cli-update-x-2") + " is not an unpack directory in " +
                  orvik::quoted_form(tmp))},
      {"copy: the installation's tmp", copy((unpack / "updater").string(), I, tmp.string(), L), 1,
       refused("extract-dir " + orvik::quoted_form(tmp) + " is not an unpack directory in " + orvik::quoted_form(tmp))},
      {"copy: an updater outside", copy((install_ / "updater").string(), I, unpack.string(), L), 1,
       refused("new-updater " + orvik::quoted_form(install_ / "updater") + " is not a file updater below " +
               orvik::quoted_form(unpack))},
      {"copy: another lock", copy((unpack / "updater").string(), I, unpack.string(), (tmp / "other.lock").string()), 1,
       refused("lock-path " + orvik::quoted_form(tmp / "other.lock") + " is not the update lock of " +
               orvik::quoted_form(install_))},
  };
  const std::string installed_updater = read_text(install_ / "updater");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.err == "!") fs::rename(lock(), tmp / "moved.lock");
    auto r = [&] {
      orvik::platform::process::SpawnOptions o;
      o.program = c.args.front();
      o.args.assign(c.args.begin() + 1, c.args.end());
      o.working_dir = install_;
      return orvik::platform::process::run(o);
    }();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status.code, c.status) << r->stderr_text;
    if (c.err == "!") {
      EXPECT_EQ(r->stderr_text, "Error: Kind(NotFound) code 2: " +
                                    quoted_text("cannot read " + orvik::quoted_form(lock()) +
                                                ": No such file or directory (os error 2)") +
                                    "\n");
      fs::rename(tmp / "moved.lock", lock());
    } else if (ends_with(c.err, "...")) {
      EXPECT_EQ(r->stderr_text.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << r->stderr_text;
    } else {
      EXPECT_EQ(r->stderr_text, c.err);
    }
    EXPECT_EQ(read_text(lock()), lock_text);
    EXPECT_EQ(read_text(install_ / "updater"), installed_updater);
    EXPECT_TRUE(fs::exists(unpack / "updater"));
    EXPECT_EQ(unpack_dirs(tmp).size(), 3u) << "nothing unpacked";
  }
}

// ---- The lock through the copy-updater step, the work directory, a pid given again ----

// The owner the lock names.
pid_t lock_owner(const std::string& lock) {
  const std::string key = "\"owner_pid\": ";
  const size_t at = lock.find(key);
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(lock.substr(at + key.size())));
}

std::string command_line(pid_t pid) {
  std::string text = read_text(fs::path("/proc/" + std::to_string(pid) + "/cmdline"));
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// While the copy-updater step still works the lock names it: a second updater is refused and leaves its
// unpack directory, and the client says an update is in progress. The bundle's orvik_cli holds the step at
// its start until the test lets it go, then runs the real one.
TEST_F(SelfUpdate, TheCopyUpdaterStepHoldsTheLock) {
  const fs::path tmp = install_ / "tmp";
  const fs::path gate = cli_.base() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::vector<ZipEntry> bundle = marked_programs();
  for (ZipEntry& e : bundle)
    if (e.name == "orvik_cli") {
      e.name = "orvik_cli.real";
      bundle.push_back({"orvik_cli",
                        "#!/bin/sh\nif [ \"$1\" = copy-updater ]; then cat '" + gate.string() +
                            "' >/dev/null; fi\nexec \"$(dirname \"$0\")/orvik_cli.real\" \"$@\"\n",
                        ZipEntry::Stored, S_IFREG | 0755});
      break;
    }
  publish(bundle);
  ASSERT_NO_FATAL_FAILURE(install_service());

  Outcome r = cli_.run({"update", "--name", "orvik-bus-cli", "--install-dir", install_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The updater has ended and the step waits at the gate.
  const std::string updater_line = (install_ / "updater").string() + " ";
  pid_t step = -1;
  ASSERT_TRUE(wait_until([&] {
    bool updater_runs = false;
    step = -1;
    for (pid_t pid : processes_below(install_)) {
      const std::string line = command_line(pid);
      if (line.rfind(updater_line, 0) == 0 && orvik::platform::process::process_running(pid)) updater_runs = true;
      if (line.find(" copy-updater ") != std::string::npos) step = pid;
    }
    return !updater_runs && step > 0;
  }, 60s)) << update_log();
  EXPECT_EQ(lock_owner(read_text(lock())), step) << "the step holds the lock";
  ASSERT_EQ(unpack_dirs(tmp).size(), 1u);
  const std::string unpack = unpack_dirs(tmp).front();
  const std::string held = read_text(lock());

  // A second updater for the same package.
  auto second = [&] {
    orvik::platform::process::SpawnOptions o;
    o.program = install_ / "updater";
    o.args = {"--package", (tmp / "orvik-bus-cli_2.0.0.zip").string(), "--install-dir", install_.string(),
              "--wait-pid", "0", "--lock-path", lock().string()};
    o.working_dir = install_;
    return orvik::platform::process::run(o);
  }();
  ASSERT_TRUE(second.ok());
  const std::string in_progress = "Update lock " + orvik::quoted_form(lock()) + " is held by running process " +
                                  std::to_string(step) + " (started at unix " +
                                  held.substr(held.rfind(' ') + 1, held.rfind('\n') - held.rfind(' ') - 1) +
                                  "). Another update may be in progress.";
  EXPECT_EQ(second->status.code, 1);
  EXPECT_EQ(second->stderr_text, error_line("AlreadyExists", in_progress));
  EXPECT_EQ(unpack_dirs(tmp), std::vector<std::string>{unpack}) << "the step's unpack directory stays";
  EXPECT_EQ(read_text(lock()), held);

  Outcome again = cli_.run({"update", "--name", "orvik-bus-cli", "--install-dir", install_.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, error_line("AlreadyExists", in_progress));
  EXPECT_EQ(repo_->requests(kBundlePath), 1) << "nothing downloaded again";

  // Let the step go: it finishes the update and removes the lock.
  const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "the step does not wait at the gate";
  ::close(fd);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(lock()) && unpack_dirs(tmp).empty(); }, 60s)) << update_log();
  EXPECT_TRUE(ends_with(read_text(install_ / "updater"), kMarker));
  EXPECT_EQ(update_log(), "");
}

struct WorkDirCase {
  std::string what;
  std::function<void(const fs::path& tmp, const fs::path& elsewhere)> prepare;
  std::vector<std::string> extra;  // arguments after the usual ones
  std::string message;  // "{T}", "{L}", "{I}" standing for the quoted work directory, lock, installation
};

// The work directory must be the installation's own (a link, even to a directory, or a file there is refused)
// and the lock its own, before the service is asked to stop, a lock is written or anything is downloaded.
TEST_F(SelfUpdate, AWorkDirectoryThatIsNotARealDirectoryIsRefusedFirst) {
  publish(marked_programs());
  // A service that runs: a stop request would end it.
  orvik::platform::services::ServiceConfig config;
  config.display_name = kService;
  config.executable = "/bin/sleep";
  config.arguments = {"600"};
  auto service = services::create(kService, config);
  ASSERT_TRUE(service.ok()) << service.error().message;
  ASSERT_TRUE(service->start().ok());
  ASSERT_TRUE(wait_until([&] { return service_state() == services::ServiceState::Running; }));

  const std::string link = "work directory {T} is a link, not a directory of the installation";
  const std::vector<WorkDirCase> cases = {
      {"a link to a directory", [](const fs::path& t, const fs::path& e) { fs::create_directory_symlink(e, t); }, {},
       link},
      {"a link to a directory, download only",
       [](const fs::path& t, const fs::path& e) { fs::create_directory_symlink(e, t); }, {"--download-only"}, link},
      {"a link to nothing", [](const fs::path& t, const fs::path& e) { fs::create_symlink(e / "none", t); }, {}, link},
      {"a file", [](const fs::path& t, const fs::path&) { write_text(t, "a file\n"); }, {},
       "work directory {T} is not a directory"},
      {"the lock a link",
       [](const fs::path& t, const fs::path& e) {
         fs::create_directories(t);
         fs::create_symlink(e / "lock", t / "orvik-bus-cli.update.lock");
       },
       {}, "lock-path {L} is not the update lock of {I}"},
  };
  const fs::path tmp = install_ / "tmp";
  const fs::path elsewhere = cli_.base() / "elsewhere";
  for (const WorkDirCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    c.prepare(tmp, elsewhere);
    std::vector<std::string> args = {"update", "--name", "orvik-bus-cli", "--install-dir", install_.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome r = cli_.run(args);
    std::string message = c.message;
    for (const auto& [mark, path] : {std::pair{"{T}", tmp}, {"{L}", lock()}, {"{I}", install_}})
      if (const size_t at = message.find(mark); at != std::string::npos)
        message.replace(at, 3, orvik::quoted_form(path));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, error_line("InvalidInput", message));
    EXPECT_EQ(service_state(), services::ServiceState::Running) << "no stop request";
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing written through the link";
    EXPECT_EQ(repo_->requests(kBundlePath), 0);
  }
  fs::remove_all(tmp);
}

// A lock naming a running process that started after the lock was taken (its pid given again) is stale.
TEST_F(SelfUpdate, APidGivenAgainMakesTheLockStale) {
  publish(marked_programs());
  const pid_t later = start({"/bin/sleep", "600"});
  const std::string lock_text = "{\n  \"owner_pid\": " + std::to_string(later) + ",\n  \"started_unix\": 1234\n}";
  write_text(lock(), lock_text);
  Outcome r = cli_.run({"update", "--name", "orvik-bus-cli", "--install-dir", install_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_line("Other", "STALE_UPDATE_LOCK " + orvik::quoted_form(lock()) + ": owner_pid " +
                                           std::to_string(later) +
                                           " is not running (lock from unix 1234). Confirm no updater is active, "
                                           "delete this lock file, then retry."));
  EXPECT_EQ(read_text(lock()), lock_text);
  EXPECT_EQ(repo_->requests(kBundlePath), 0);
}

// The client killed inside its write of the lock leaves the lock's temporary file and no lock; the next run
// goes through and removes it, leaving no hidden file behind.
TEST_F(SelfUpdate, AClientKilledInsideItsLockWriteLeavesNothingAfterTheNextRun) {
  if (!TracedRun::supported()) GTEST_SKIP() << "stopping at a system call needs x86-64";
  publish(marked_programs());
  ASSERT_NO_FATAL_FAILURE(install_service());
  const fs::path tmp = install_ / "tmp";
  const auto hidden = [&] {
    std::vector<std::string> out;
    for (const fs::path& dir : {install_, tmp})
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().front() == '.') out.push_back(e.path().lexically_relative(install_).string());
    return out;
  };
  {
    TracedRun traced({"/usr/bin/env", "-C", install_.string(), "ORVIK_REPOSITORY_URL=" + repo_->base_url(),
                      "ORVIK_UPDATE_SERVICE_URL=" + repo_->base_url() + "version", (install_ / "orvik_cli").string(),
                      "update", "--name", "orvik-bus-cli", "--install-dir", install_.string()},
                     (cli_.base() / "traced.out").string());
    ASSERT_TRUE(traced.stop_before([](const PathCall& c) {
      return c.name == "link" && !c.paths.empty() && c.paths[0].find("/.orvik-bus-cli.update.lock.tmp") != std::string::npos;
    })) << read_text(cli_.base() / "traced.out");
    traced.kill();
  }
  EXPECT_FALSE(fs::exists(lock()));
  const std::vector<std::string> left = hidden();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().rfind("tmp/.orvik-bus-cli.update.lock.tmp", 0), 0u) << left.front();

  Outcome r = cli_.run({"update", "--name", "orvik-bus-cli", "--install-dir", install_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(wait_until([&] { return !fs::exists(lock()) && unpack_dirs(tmp).empty(); })) << update_log();
  EXPECT_TRUE(ends_with(read_text(install_ / "updater"), kMarker));
  EXPECT_EQ(hidden(), std::vector<std::string>{});
}

}  // namespace
