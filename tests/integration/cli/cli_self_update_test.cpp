// A self-update of the client's bundle from end to end, with the built programs: an installation whose
// orvik_bus runs as the platform service, a repository serving a bundle made of the same programs with a marker
// appended (ELF ignores trailing bytes), `orvik_cli update --name orvik-bus-cli`, and what the updater and the
// copy-updater step leave behind. Then bundles the updater must refuse, and locks that stop the hand-over.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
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
#include "platform/process.h"
#include "platform/services.h"

namespace fs = std::filesystem;
namespace services = orvik::platform::services;
using namespace std::chrono_literals;
using orvik::quoted_text;
using orvik::testing::free_port;
using orvik::testing::port_accepts;
using orvik::testing::read_text;
using orvik::testing::RepoServer;
using orvik::testing::write_text;
using orvik::testing::ZipEntry;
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
const std::vector<Program> kPrograms = {
    {"orvik_cli", ORVIK_CLI_PROGRAM}, {"orvik_bus", ORVIK_BUS_PROGRAM}, {"updater", ORVIK_UPDATER_PROGRAM}};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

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
    ::setenv("ORVIK_PLATFORM_DIR", cli_.platform_dir().c_str(), 1);
    install_ = fs::canonical(cli_.root());
    fs::copy(fs::path(ORVIK_SOURCE_DIR) / "conf", install_ / "conf", fs::copy_options::recursive);
    port_ = free_port();
    const fs::path conf = install_ / "conf" / "public.toml";
    std::string text = read_text(conf);
    text.replace(text.find("service_port = 2000"), 19, "service_port = " + std::to_string(port_));
    write_text(conf, text);
    for (const Program& p : kPrograms) fs::copy_file(p.built, install_ / p.name);
    cli_.set_program(install_ / "orvik_cli");

    repo_dir_ = cli_.base() / "repo";
    fs::create_directories(repo_dir_);
    repo_ = std::make_unique<RepoServer>(repo_dir_);
    ASSERT_TRUE(repo_->start());
    cli_.set_env("ORVIK_REPOSITORY_URL", repo_->base_url());
    cli_.set_env("ORVIK_UPDATE_SERVICE_URL", repo_->base_url() + "version");
    repo_->set_version("orvik-bus-cli", 200, "2.0.0");
  }

  void TearDown() override {
    if (auto svc = services::open(kService); svc.ok()) {
      if (auto st = svc->query_status(); st.ok() && st->pid) ::kill(*st->pid, SIGKILL);
      (void)svc->delete_service(1s);
    }
    for (pid_t p : orvik::testing::processes_below(cli_.base())) ::kill(p, SIGKILL);
    for (pid_t child : orvik::platform::process::children(::getpid())) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    repo_->stop();
    ::unsetenv("ORVIK_PLATFORM_DIR");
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
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> args;
      std::vector<std::string> copy = argv;
      for (auto& a : copy) args.push_back(a.data());
      args.push_back(nullptr);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return pid;
  }

  void self_update_replaces_the_bundle(std::chrono::milliseconds unreaped);

  CliRoot cli_;
  fs::path install_, repo_dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<RepoServer> repo_;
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

TEST_F(SelfUpdate, ReplacesTheThreeProgramsOfALiveInstallation) { self_update_replaces_the_bundle(0ms); }

// The exited client stays a zombie for a while: a zombie has ended.
TEST_F(SelfUpdate, AnUnreapedClientCountsAsEnded) {
  self_update_replaces_the_bundle(3s);
}

}  // namespace
