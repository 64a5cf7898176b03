// `orvik_cli update` run as a program against a local repository that also stands in for the update-version
// service: what each version answer leads to, the name, os and current-version rules, the dispatcher's
// download, retries, checksum, wait, unpacking over a running Launcher and the start of the new one, a
// package placed whole or not at all (also by a run killed midway and the run after it), and hostile
// repositories and archives, endless downloads included. (The core application's update through the real
// orvik_bus is in cli_bus_test.cpp.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "common/path_text.h"
#include "common/unique_fd.h"
#include "fixtures/bus_program.h"
#include "fixtures/repo_server.h"
#include "fixtures/zip_writer.h"
#include "package_manager/http_download.h"
#include "package_manager/package_manager.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/env.h"
#include "support/repository.h"
#include "traced_run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::quoted_form;
using orvik::quoted_text;
using orvik::UniqueFd;
using namespace orvik::testing;
using orvik::testing::cli::CliRoot;
using orvik::testing::cli::Outcome;

namespace {

const std::string kLatest = "2.1.0";
const std::string kPackage = "dispatcher_2.1.0.zip";
const std::string kPackagePath = "/windows/dispatcher/dispatcher_2.1.0.zip";

std::string shown(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

// With a system error's code, as errors that carry one show it.
std::string error_line(const std::string& kind, const std::string& message, std::optional<int> code = std::nullopt) {
  return "Error: Kind(" + kind + ")" + (code ? " code " + std::to_string(*code) : "") + ": " + quoted_text(message) +
         "\n";
}

// Records how it was started (argument count and directory) next to itself, says something, then stays.
std::string launcher_script(const std::string& version) {
  return "#!/bin/sh\n"
         "# dispatcher " + version + "\n"
         "{ echo \"args=$#\"; echo \"cwd=$(pwd)\"; } > launched.txt.part && mv launched.txt.part launched.txt\n"
         "echo \"launcher " + version + " output\"\n"
         "while :; do sleep 1; done\n";
}

std::vector<ZipEntry> dispatcher_entries(const std::string& version) {
  return {
      {"Launcher", launcher_script(version), ZipEntry::Deflate, S_IFREG | 0755},
      {"lib/", "", ZipEntry::Stored, S_IFDIR | 0755},
      {"lib/data.txt", "data of " + version + "\n", ZipEntry::Deflate, S_IFREG | 0644},
  };
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

class CliUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_dir_ = cli_.base() / "repo";
    repo_ = cli::serve_update_repository(cli_, repo_dir_);
    ASSERT_TRUE(repo_);
    // Nothing listens where a control request would go.
    cli_.set_service_port(free_port());
    install_ = cli_.base() / "dispatcher";
  }

  void TearDown() override {
    kill_processes_below(cli_.base());
    children_.clear();
    repo_->stop();
  }

  // The package for `version` in the repository, with its checksum file (lower case and a line feed).
  fs::path publish(const std::string& version, const std::vector<ZipEntry>& entries) {
    const fs::path file = repo_dir_ / "windows" / "dispatcher" / ("dispatcher_" + version + ".zip");
    fs::create_directories(file.parent_path());
    orvik::testing::write_zip(file, entries);
    add_checksum(file);
    return file;
  }

  // A child of the test (a copy of sleep, or sleep itself), killed at the end.
  pid_t child(const fs::path& program, const char* seconds) {
    children_.emplace_back(Launch{.argv = {program.string(), seconds}});
    return children_.back().pid();
  }


  std::vector<std::string> dispatcher(std::vector<std::string> extra) const {
    std::vector<std::string> args{"update", "--name", "dispatcher", "--install-dir", install_.string(),
                                  "--current-version", "1.0.0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Package requests: everything but the version lookups.
  int package_requests() const {
    return repo_->total_requests() - repo_->requests("/version");
  }

  CliRoot cli_;
  fs::path repo_dir_, install_;
  std::unique_ptr<RepoServer> repo_;
  std::vector<ChildProcess> children_;
};

struct VersionCase {
  std::string what;
  int status;         // of the version service
  std::string body;
  std::string error;  // "" : the run succeeds with kLatest
};

// Each answer leads to the version it names, or to its error before any package is asked for.
TEST_F(CliUpdate, VersionAnswers) {
  publish(kLatest, dispatcher_entries(kLatest));
  const auto unusable = [](const std::string& version, const std::string& why) {
    return error_line("InvalidData", "unusable version from update service: " +
                                         (why.empty() ? "invalid version " + quoted_text(version) +
                                                            ": only letters, digits and . _ + - are allowed, "
                                                            "without \"..\""
                                                      : why));
  };
  const std::string big(70 * 1024, '1');
  const std::vector<VersionCase> cases = {
      {"record", 200, R"({"version":"2.1.0"})", ""},
      {"record with blanks", 200, "{ \"version\" : \"  2.1.0\\n\" , \"notes\": \"x\" }", ""},
      {"quoted text", 200, "\"2.1.0\"", ""},
      {"text with a line end", 200, "2.1.0\n", ""},
      {"empty version: the whole answer", 200, R"({"version":""})", unusable(R"({"version":""})", "")},
      {"blank", 200, "  \n ", error_line("InvalidData", "Empty version response from update service")},
      {"empty", 200, "", error_line("InvalidData", "Empty version response from update service")},
      {"not found", 404, "no such name",
       error_line("Other", "Failed to fetch latest version. HTTP status 404 Not Found")},
      {"server error", 500, R"({"version":"2.1.0"})",
       error_line("Other", "Failed to fetch latest version. HTTP status 500 Internal Server Error")},
      {"HTML page", 200, "<html><body>2.1.0</body></html>",
       unusable("<html><body>2.1.0</body></html>", "")},
      {"climbing", 200, "../x", unusable("../x", "")},
      {"path", 200, "2.1.0/../../x", unusable("2.1.0/../../x", "")},
      {"too long", 200, std::string(65, '1'), unusable("", "it is longer than 64 characters")},
      {"too large", 200, big, ""},  // checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    repo_->reset_counts();
    repo_->set_version("dispatcher", c.status, c.body);
    fs::remove_all(install_);
    Outcome r = cli_.run(dispatcher({"--download-only"}));
    if (c.what == "too large") {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("the answer is longer than 65536 bytes"), std::string::npos) << r.err;
      EXPECT_EQ(package_requests(), 0);
      continue;
    }
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "true\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(repo_->requests(kPackagePath), 1);
      EXPECT_TRUE(fs::exists(install_ / kPackage));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.error);
      EXPECT_EQ(package_requests(), 0) << "nothing asked after a refusal";
      EXPECT_FALSE(fs::exists(install_)) << "no directory made either";
    }
  }
  // Every lookup asked for the name and the os.
  for (const auto& q : repo_->version_queries()) EXPECT_EQ(q, "name=dispatcher&os=windows");
}

struct RuleCase {
  std::vector<std::string> args;
  std::string query;  // the version lookup made, "" for none
  int status;
  std::string out;
  std::string err;
};

TEST_F(CliUpdate, NameOsAndCurrentVersionRules) {
  publish(kLatest, dispatcher_entries(kLatest));
  for (const char* name : {"dispatcher", "orvik-core", "orvik-bus-cli"}) repo_->set_version(name, 200, kLatest);
  const std::string dir = install_.string();
  const std::string only = error_line("InvalidInput", "Only dispatcher, orvik-core, and orvik-bus-cli are supported");
  const std::string os_rule = error_line("InvalidInput", "os must be windows or linux");
  const std::string latest = error_line("Other", "Already latest");
  const std::vector<RuleCase> cases = {
      {{"update", "--name", "Dispatcher"}, "", 1, "", only},
      {{"update", "--name", "orvik_core"}, "", 1, "", only},
      {{"update", "--name", ""}, "", 1, "", only},
      // The name is looked at before the os.
      {{"update", "--name", "x", "--os", "linux"}, "", 1, "", only},
      {{"update", "--name", "orvik-core", "--os", "linux"}, "", 1, "",
       error_line("Unsupported",
                  "linux updates require running orvik_cli on Linux (distro and release are read from /etc/os-release)")},
      {{"update", "--name", "orvik-core", "--os", ""}, "", 1, "", os_rule},
      {{"update", "--name", "orvik-core", "--os", "macos"}, "", 1, "", os_rule},
      // Blanks around the name and capitals in the os are accepted.
      {{"update", "--name", " orvik-core ", "--os", " WINDOWS ", "--download-only"}, "name=orvik-core&os=windows", 0,
       "true\n", ""},
      // The core application with --download-only asks no service (nothing listens at the control port).
      {{"update", "--name", "orvik-core", "--download-only"}, "name=orvik-core&os=windows", 0, "true\n", ""},
      {{"update", "--name", "orvik-core", "--current-version", "   ", "--download-only"}, "name=orvik-core&os=windows",
       0, "true\n", ""},
      {{"update", "--name", "orvik-core", "--current-version", " 2.1.0 "}, "name=orvik-core&os=windows", 1, "", latest},
      {{"update", "--name", "orvik-bus-cli", "--current-version", "2.1.0"}, "name=orvik-bus-cli&os=windows", 1, "",
       latest},
      {{"update", "--name", "dispatcher", "--install-dir", dir, "--current-version", "2.1.0"},
       "name=dispatcher&os=windows", 1, "", latest},
      {{"update", "--name", "dispatcher", "--install-dir", dir}, "name=dispatcher&os=windows", 1, "",
       error_line("InvalidInput", "dispatcher update requires --current-version")},
      {{"update", "--name", "dispatcher", "--install-dir", " ", "--current-version", "1"},
       "name=dispatcher&os=windows", 1, "", error_line("InvalidInput", "dispatcher update requires --install-dir")},
      {{"update", "--name", "dispatcher", "--current-version", "1"}, "name=dispatcher&os=windows", 1, "",
       error_line("InvalidInput", "dispatcher update requires --install-dir")},
      // The bundle's own update: this repository has no bundle.
      {{"update", "--name", "orvik-bus-cli", "--install-dir", dir}, "name=orvik-bus-cli&os=windows", 1, "",
       error_line("Other", "Failed to download package. HTTP status 404 Not Found")},
      // Versions are compared, never ordered: a newer current version goes back to the latest.
      {{"update", "--name", "dispatcher", "--install-dir", dir, "--current-version", "2.2.0", "--download-only"},
       "name=dispatcher&os=windows", 0, "true\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    const size_t asked = repo_->version_queries().size();
    Outcome r = cli_.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    const auto queries = repo_->version_queries();
    if (c.query.empty()) {
      EXPECT_EQ(queries.size(), asked);
    } else {
      ASSERT_EQ(queries.size(), asked + 1);
      EXPECT_EQ(queries.back(), c.query);
    }
  }
  EXPECT_EQ(repo_->requests(kPackagePath), 1) << "only the downgrade downloaded";
}

TEST_F(CliUpdate, DownloadOnlyLeavesTheVerifiedPackage) {
  publish(kLatest, dispatcher_entries(kLatest));
  repo_->set_version("dispatcher", 200, kLatest);
  for (int run = 1; run <= 2; ++run) {
    Outcome r = cli_.run(dispatcher({"--download-only"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "true\n");
    EXPECT_EQ(names_in(install_), (std::set<std::string>{kPackage, kPackage + ".checksum"}));
    EXPECT_EQ(repo_->requests(kPackagePath), run) << "a cached package is never reused";
  }
  EXPECT_EQ(read_text(install_ / kPackage), read_text(repo_dir_ / "windows/dispatcher" / kPackage));

  // A full update needs a process to wait for; the package is downloaded first and stays.
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--process-id", "0"},
                                         {"--process-id", "4294967295"}}) {
    SCOPED_TRACE(shown(extra));
    Outcome r = cli_.run(dispatcher(extra));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error_line("InvalidInput", "dispatcher full update requires --process-id"));
    EXPECT_EQ(names_in(install_), (std::set<std::string>{kPackage, kPackage + ".checksum"}));
  }
}

// The whole update: it waits for a real process to end, unpacks while the old Launcher still runs (replacing
// it by rename: a running program cannot be written into) and starts the new one, which does not hold the
// client's output.
TEST_F(CliUpdate, FullUpdateWaitsUnpacksOverTheRunningLauncherAndStartsTheNewOne) {
  publish(kLatest, dispatcher_entries(kLatest));
  repo_->set_version("dispatcher", 200, kLatest);
  fs::create_directories(install_ / "lib");
  fs::copy_file("/bin/sleep", install_ / "Launcher");
  write_text(install_ / "lib" / "data.txt", "data of 1.0.0\n");
  write_text(install_ / "lib" / "kept.txt", "not in the package\n");
  const pid_t old_launcher = child(install_ / "Launcher", "600");
  ASSERT_TRUE(wait_until([&] { return orvik::platform::process::image_path(old_launcher).ok(); }));
  const pid_t waited = child("/bin/sleep", "2");

  Outcome r = cli_.run(dispatcher({"--process-id", std::to_string(waited)}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "true\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(orvik::platform::process::process_running(waited)) << "unpacked before the process had ended";

  EXPECT_EQ(read_text(install_ / "Launcher"), launcher_script(kLatest));
  EXPECT_EQ(fs::status(install_ / "Launcher").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(read_text(install_ / "lib" / "data.txt"), "data of 2.1.0\n");
  EXPECT_EQ(read_text(install_ / "lib" / "kept.txt"), "not in the package\n");
  EXPECT_TRUE(orvik::platform::process::process_running(old_launcher));
  const std::string old_image = fs::read_symlink("/proc/" + std::to_string(old_launcher) + "/exe").string();
  EXPECT_EQ(old_image, (install_ / "Launcher").string() + " (deleted)") << "replaced by rename";

  ASSERT_TRUE(wait_until([&] { return fs::exists(install_ / "launched.txt"); }));
  EXPECT_EQ(read_text(install_ / "launched.txt"), "args=0\ncwd=" + install_.string() + "\n");
  ASSERT_TRUE(wait_until([&] { return read_text(install_ / "launcher.log").find("launcher 2.1.0 output\n") !=
                                      std::string::npos; }));
  EXPECT_EQ(names_in(install_), (std::set<std::string>{"Launcher", "lib", kPackage, kPackage + ".checksum",
                                                       "launched.txt", "launcher.log"}));
}

TEST_F(CliUpdate, FailedAttemptsAreRetriedThreeTimes) {
  publish(kLatest, dispatcher_entries(kLatest));
  repo_->set_version("dispatcher", 200, kLatest);
  repo_->set_fault(RepoServer::Fault::ErrorStatus, kPackage, 503, 2);
  Outcome r = cli_.run(dispatcher({"--download-only"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "true\n");
  EXPECT_EQ(repo_->requests(kPackagePath), 3);

  fs::remove_all(install_);
  repo_->reset_counts();
  repo_->set_fault(RepoServer::Fault::ErrorStatus, kPackage, 503);
  r = cli_.run(dispatcher({"--download-only"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_line("Other", "Failed to download package. HTTP status 503 Service Unavailable"));
  EXPECT_EQ(repo_->requests(kPackagePath), 3);
  EXPECT_EQ(repo_->requests(kPackagePath + ".checksum"), 1) << "fetched first";
  EXPECT_TRUE(names_in(install_).empty()) << "the checksum file goes with the package";
}

// A package refused by its checksum unpacks nothing and leaves nothing: neither the package nor its checksum
// file stays in the installation directory, whichever way the checksum file refuses it.
TEST_F(CliUpdate, AWrongChecksumUnpacksNothingAndLeavesNothing) {
  const fs::path published = publish(kLatest, dispatcher_entries(kLatest));
  repo_->set_version("dispatcher", 200, kLatest);
  repo_->set_fault(RepoServer::Fault::WrongChecksum, ".checksum");
  const pid_t ended = ended_pid();

  Outcome r = cli_.run(dispatcher({"--process-id", std::to_string(ended)}));
  EXPECT_EQ(r.status, 1);
  const fs::path package = install_ / kPackage;
  EXPECT_EQ(r.err, error_line("InvalidData", "SHA-256 mismatch for " + quoted_form(package) + ": checksum file " +
                                                 quoted_form(package.string() + ".checksum") + " expected " +
                                                 std::string(64, '0') + ", computed " +
                                                 *orvik::package_manager::sha256_file(published)));
  EXPECT_EQ(names_in(install_), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(install_ / "launched.txt"));
  repo_->set_fault(RepoServer::Fault::None);

  const fs::path checksum = repo_dir_ / "windows/dispatcher" / (kPackage + ".checksum");
  const std::string bound =
      "download to " + quoted_form(package.string() + ".checksum") + " stopped: the answer is longer than " +
      std::to_string(orvik::package_manager::kChecksumFileMaxBytes) + " bytes";
  struct Case {
    std::string what;
    std::uintmax_t size;  // of the checksum file, sparse; 0: blank
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a blank checksum file", 0,
       error_line("InvalidData", "empty checksum file " + quoted_form(package.string() + ".checksum"))},
      {"one byte past the bound", orvik::package_manager::kChecksumFileMaxBytes + 1, error_line("InvalidData", bound, 27)},
      {"100 MiB", std::uintmax_t{100} << 20, error_line("InvalidData", bound, 27)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(checksum, " \n");
    if (c.size != 0) fs::resize_file(checksum, c.size);
    repo_->reset_counts();
    r = cli_.run(dispatcher({"--download-only"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(names_in(install_), std::set<std::string>{});
    EXPECT_EQ(repo_->requests(kPackagePath + ".checksum"), 1) << "a refusal is not tried again";
    EXPECT_EQ(repo_->requests(kPackagePath), 0) << "the package is refused before a byte of it is written";
  }
}

// A repository that is gone or cuts a package short: the error, and no file under the package's name.
TEST_F(CliUpdate, ClosedAndTruncatingRepositories) {
  auto entries = dispatcher_entries(kLatest);
  entries.push_back({"big.bin", std::string(512 * 1024, 'x'), ZipEntry::Stored, S_IFREG | 0644});
  publish(kLatest, entries);
  repo_->set_version("dispatcher", 200, kLatest);
  repo_->set_fault(RepoServer::Fault::Truncate, kPackage);
  Outcome r = cli_.run(dispatcher({"--download-only"}));
  EXPECT_EQ(r.status, 1);
  const std::string url = repo_->base_url() + kPackagePath.substr(1);
  EXPECT_EQ(r.err.rfind("Error: Kind(Other): \"error sending request for url (" + url + "): ", 0), 0u) << r.err;
  EXPECT_EQ(repo_->requests(kPackagePath), 3);
  EXPECT_TRUE(names_in(install_).empty()) << *names_in(install_).begin();

  const std::uint16_t nobody = free_port();
  cli_.set_env("ORVIK_REPOSITORY_URL", "http://127.0.0.1:" + std::to_string(nobody) + "/");
  r = cli_.run(dispatcher({"--download-only"}));
  EXPECT_EQ(r.status, 1);
  // The checksum file is the first thing asked for.
  EXPECT_EQ(r.err.rfind("Error: Kind(Other): \"error sending request for url (http://127.0.0.1:" +
                            std::to_string(nobody) + kPackagePath + ".checksum): ",
                        0),
            0u)
      << r.err;
  EXPECT_TRUE(names_in(install_).empty());

  // An address that is not loopback must be https.
  cli_.set_env("ORVIK_UPDATE_SERVICE_URL", "http://update.example/version");
  r = cli_.run(dispatcher({"--download-only"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_line("InvalidInput", "ORVIK_UPDATE_SERVICE_URL: plain http is accepted only for loopback "
                                              "hosts; use https"));
}

TEST_F(CliUpdate, HostileArchivesWriteNothingOutside) {
  repo_->set_version("dispatcher", 200, kLatest);
  const pid_t ended = ended_pid();
  const std::string pid = std::to_string(ended);

  // Names that climb out are skipped; the rest is installed.
  auto climbing = dispatcher_entries(kLatest);
  climbing.push_back({"../escaped.txt", "out", ZipEntry::Deflate, S_IFREG | 0644});
  climbing.push_back({"lib/../../escaped2.txt", "out", ZipEntry::Deflate, S_IFREG | 0644});
  publish(kLatest, climbing);
  Outcome r = cli_.run(dispatcher({"--process-id", pid}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(cli_.base() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(cli_.base() / "escaped2.txt"));
  EXPECT_TRUE(fs::exists(install_ / "Launcher"));
  for (pid_t p : processes_below(install_)) ::kill(p, SIGKILL);
  fs::remove_all(install_);

  // A link that points out fails the unpacking, and nothing of the package is put in place.
  auto linking = dispatcher_entries(kLatest);
  linking.push_back({"lib/out", "../../../outside", ZipEntry::Stored, S_IFLNK | 0777});
  publish(kLatest, linking);
  r = cli_.run(dispatcher({"--process-id", pid}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_line("Other", "trying to unpack outside of destination path: " + install_.string()));
  EXPECT_EQ(names_in(install_), (std::set<std::string>{kPackage, kPackage + ".checksum"}));
  EXPECT_FALSE(fs::exists(cli_.base() / "outside"));

  // A package without its Launcher.
  fs::remove_all(install_);
  publish(kLatest, {{"lib/data.txt", "x", ZipEntry::Deflate, S_IFREG | 0644}});
  r = cli_.run(dispatcher({"--process-id", pid}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, error_line("NotFound", "Launcher not found at " + (install_ / "Launcher").string()));
}

TEST_F(CliUpdate, DirectoriesWithBlanksAndBytesThatAreNotText) {
  publish(kLatest, dispatcher_entries(kLatest));
  repo_->set_version("dispatcher", 200, kLatest);
  const pid_t ended = ended_pid();

  install_ = cli_.base() / "my dispatcher" / " v 2 ";
  Outcome r = cli_.run(dispatcher({"--process-id", std::to_string(ended)}));
  // The directory is taken trimmed, like every text of the command.
  install_ = cli_.base() / "my dispatcher" / " v 2";
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(wait_until([&] { return fs::exists(install_ / "launched.txt"); }));
  EXPECT_EQ(read_text(install_ / "launched.txt"), "args=0\ncwd=" + install_.string() + "\n");

  // Relative to the client's working directory.
  for (pid_t p : processes_below(cli_.base())) ::kill(p, SIGKILL);
  r = cli_.run({"update", "--name", "dispatcher", "--install-dir", "relative/dir", "--current-version", "1.0.0",
                "--process-id", std::to_string(ended)});
  EXPECT_EQ(r.status, 0) << r.err;
  install_ = cli_.root() / "relative" / "dir";
  ASSERT_TRUE(wait_until([&] { return fs::exists(install_ / "launched.txt"); }));
  EXPECT_EQ(read_text(install_ / "launched.txt"), "args=0\ncwd=" + install_.string() + "\n");
  EXPECT_TRUE(wait_until([&] { return read_text(install_ / "launcher.log").find("launcher 2.1.0 output") !=
                                     std::string::npos; }));

  // Not UTF-8: refused on the command line, nothing made.
  install_ = cli_.base() / "bad\xFF";
  r = cli_.run(dispatcher({"--download-only"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("UTF-8"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(install_));
}

// ---- a package placed whole or not at all ----

// A tree to build: each relative path with a file's content, or "/" for a directory; the Launcher is the one
// program.
using Layout = std::map<std::string, std::string>;

void build(const fs::path& dir, const Layout& layout) {
  for (const auto& [rel, content] : layout) {
    if (content == "/")
      fs::create_directories(dir / rel);
    else
      write_text(dir / rel, content, rel == "Launcher" ? fs::perms(0755) : fs::perms(0644));
  }
}

// The installation as a test compares it: the dispatcher packages (a killed download's partial ones too, never
// taken for a package) and what a Launcher writes left out.
TreeSnapshot installed(const fs::path& install) {
  return snapshot_tree(install, [](const fs::path& rel) {
    const std::string name = rel.string();
    return name.rfind("dispatcher_", 0) == 0 || name.rfind(".dispatcher_", 0) == 0 || name == "launched.txt" ||
           name == "launcher.log";
  });
}

const Layout kOldLayout = {
    {"a.exe", "old a\n"}, {"b.dll", "old b\n"}, {"z.cfg", "old z\n"}, {"m", "/"},
    {"m/old.txt", "old m\n"}, {"kept.txt", "not in the package\n"}, {"zz", "/"},
};

// What a package of placed_package() makes of kOldLayout.
const Layout kNewLayout = {
    {"Launcher", "#!/bin/sh\nexit 0\n"}, {"a.exe", "new a\n"}, {"b.dll", "new b\n"}, {"z.cfg", "new z\n"},
    {"m", "/"}, {"m/old.txt", "old m\n"}, {"m/new.txt", "new m\n"}, {"y", "/"}, {"y/new.txt", "new y\n"},
    {"kept.txt", "not in the package\n"}, {"zz", "/"}, {"zz/new.txt", "new zz\n"},
};

// Adds, replaces and enters: in name order the Launcher is added first and zz/new.txt last. With `m_as_file`
// it holds a file m where the installation has a directory.
std::vector<ZipEntry> placed_package(bool m_as_file) {
  std::vector<ZipEntry> entries = {
      {"Launcher", "#!/bin/sh\nexit 0\n", ZipEntry::Deflate, S_IFREG | 0755},
      {"a.exe", "new a\n", ZipEntry::Deflate, S_IFREG | 0644},
      {"b.dll", "new b\n", ZipEntry::Deflate, S_IFREG | 0644},
      {"y/new.txt", "new y\n", ZipEntry::Deflate, S_IFREG | 0644},
      {"z.cfg", "new z\n", ZipEntry::Deflate, S_IFREG | 0644},
      {"zz/new.txt", "new zz\n", ZipEntry::Deflate, S_IFREG | 0644},
  };
  entries.push_back(m_as_file ? ZipEntry{"m", "m as a file\n", ZipEntry::Deflate, S_IFREG | 0644}
                              : ZipEntry{"m/new.txt", "new m\n", ZipEntry::Deflate, S_IFREG | 0644});
  return entries;
}

class CliPlacement : public CliUpdate {
 protected:
  void SetUp() override {
    CliUpdate::SetUp();
    repo_->set_version("dispatcher", 200, kLatest);
    const fs::path expected = cli_.base() / "expected";
    build(expected / "old", kOldLayout);
    build(expected / "new", kNewLayout);
    old_ = installed(expected / "old");
    new_ = installed(expected / "new");
  }
  void TearDown() override {
    set_immutable(install_ / "z.cfg", false);
    CliUpdate::TearDown();
  }

  // The old installation, made afresh.
  void make_old() {
    fs::remove_all(install_);
    build(install_, kOldLayout);
    ASSERT_EQ(installed(install_), old_);
  }

  // What an unpacking left beside the installation.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const std::string& name : names_in(cli_.base()))
      if (name.rfind("." + install_.filename().string() + ".", 0) == 0) out.push_back(name);
    return out;
  }

  std::vector<std::string> full_update() const { return dispatcher({"--process-id", std::to_string(ended_pid())}); }

  TreeSnapshot old_, new_;
};

struct PlacementCase {
  std::string what;
  bool m_as_file;
  std::function<bool(const fs::path& install)> obstruct;  // false: cannot here
  std::function<void(const fs::path& install)> clear;
  std::string kind;
  int code;
  std::string error;  // <install>: the installation's path
};

// A package that cannot be placed leaves the installation exactly as it was, whatever entry stops it, with
// nothing left beside it; the error names the entry, and once the cause is gone a run places the package.
TEST_F(CliPlacement, APackageThatCannotBePlacedLeavesTheInstallationAsItWas) {
  std::unique_ptr<SmallMount> mount;
  const std::vector<PlacementCase> cases = {
      {"a file where the installation has a directory", true, [](const fs::path&) { return true; },
       [](const fs::path&) {}, "Other", 21, "cannot replace directory \"<install>/m\": Is a directory (os error 21)"},
      {"an installed file that cannot be kept (immutable)", false,
       [](const fs::path& install) { return set_immutable(install / "z.cfg", true); },
       [](const fs::path& install) { set_immutable(install / "z.cfg", false); },
       "PermissionDenied", 1, "cannot keep \"<install>/z.cfg\": Operation not permitted (os error 1)"},
      {"a directory of the installation on a file system of its own", false,
       [&](const fs::path& install) {
         mount = std::make_unique<SmallMount>(install / "zz", 1 << 20);
         return mount->mounted();
       },
       [&](const fs::path&) { mount.reset(); },
       "Other", 18, "cannot move into place \"<install>/zz/new.txt\": Invalid cross-device link (os error 18)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(make_old());
    ASSERT_TRUE(c.obstruct(install_)) << "cannot set up the obstacle here";
    publish(kLatest, placed_package(c.m_as_file));
    Outcome r = cli_.run(full_update());
    EXPECT_EQ(r.status, 1);
    std::string error = c.error;
    error.replace(error.find("<install>"), 9, install_.string());
    EXPECT_EQ(r.err, error_line(c.kind, error, c.code));
    EXPECT_EQ(installed(install_), old_) << snapshot_differences(installed(install_), old_);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    c.clear(install_);
    publish(kLatest, placed_package(false));
    r = cli_.run(full_update());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(installed(install_), new_) << snapshot_differences(installed(install_), new_);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A run killed before any step that changes a file (a rename, link, unlink or directory made) leaves what the
// next run puts right before it unpacks: the installation as it was, or the new one once the killed run had
// committed its change, and nothing beside it.
TEST_F(CliPlacement, ARunKilledAtAnyStepIsPutRightByTheNextRun) {
  if (!TracedRun::supported()) GTEST_SKIP() << "stopping at a system call needs x86-64";
  // The traced run has this process's environment.
  ScopedEnv repository("ORVIK_REPOSITORY_URL", repo_->base_url());
  ScopedEnv service("ORVIK_UPDATE_SERVICE_URL", repo_->base_url() + "version");
  std::vector<std::string> argv = full_update();
  argv.insert(argv.begin(), ORVIK_CLI_PROGRAM);
  const auto changes = [](const PathCall& c) {
    return c.name == "rename" || c.name == "link" || c.name == "unlink" || c.name == "mkdir";
  };
  int nth = 1, old_kept = 0, new_kept = 0;
  for (;; ++nth) {
    SCOPED_TRACE("killed before change " + std::to_string(nth));
    ASSERT_NO_FATAL_FAILURE(make_old());
    publish(kLatest, placed_package(false));
    {
      TracedRun traced(argv, (cli_.base() / "traced.out").string(), cli_.root().string());
      if (!traced.stop_before(changes, nth)) {
        EXPECT_EQ(traced.finish(), 0) << read_text(cli_.base() / "traced.out");
        break;
      }
      traced.kill();
    }
    // A package the next run refuses before it changes anything: what it leaves is what it put right.
    publish(kLatest, placed_package(true));
    Outcome r = cli_.run(full_update());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot replace directory"), std::string::npos) << r.err;
    const TreeSnapshot now = installed(install_);
    EXPECT_TRUE(now == old_ || now == new_) << "a mixed installation:\n" << snapshot_differences(now, old_);
    old_kept += now == old_ ? 1 : 0;
    new_kept += now == new_ ? 1 : 0;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  EXPECT_EQ(installed(install_), new_) << "the run left alone";
  EXPECT_GT(old_kept, 10) << "kills before the commit";
  EXPECT_GT(new_kept, 0) << "kills after it";
}

// ---- endless downloads ----

struct EndlessCase {
  std::string what;
  RepoServer::Fault fault;
  bool bundle;      // else the dispatcher package
  std::string why;  // after "download to <file> stopped: "; <dir>: the file's directory
};

// The dispatcher package and the client's own bundle from a repository that sends without end, into a file
// system of the test's own (300 MiB): the download stops, with nothing left, before it leaves less than
// 256 MiB free there, and a declared length past 4 GiB is refused before the body; the error names the bound.
TEST_F(CliUpdate, EndlessDownloadsStopAtTheirBoundWithNothingLeft) {
  repo_->set_version("dispatcher", 200, kLatest);
  repo_->set_version("orvik-bus-cli", 200, kLatest);
  const std::string reserve = "it would leave less than 268435456 bytes free on the file system of <dir>";
  const std::string bound = "the answer is longer than 4294967296 bytes";
  const std::vector<EndlessCase> cases = {
      {"dispatcher, no length", RepoServer::Fault::Endless, false, reserve},
      {"dispatcher, a length past the bound", RepoServer::Fault::Oversize, false, bound},
      {"bundle, no length", RepoServer::Fault::Endless, true, reserve},
      {"bundle, a length past the bound", RepoServer::Fault::Oversize, true, bound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install_);
    const fs::path dir = c.bundle ? install_ / "tmp" : install_;
    fs::create_directories(dir);
    SmallMount small(dir, std::uintmax_t{300} << 20);
    ASSERT_TRUE(small.mounted()) << "cannot mount a tmpfs here";
    const std::string file = c.bundle ? "orvik-bus-cli_" + kLatest + ".zip" : kPackage;
    // The checksum file, fetched first, names some digest; the package never ends.
    const fs::path listed = repo_dir_ / "windows" / (c.bundle ? "orvik-bus-cli" : "dispatcher") / (file + ".checksum");
    fs::create_directories(listed.parent_path());
    write_text(listed, std::string(64, 'a') + "\n");
    repo_->reset_counts();
    repo_->set_fault(c.fault, file);
    const std::uint64_t streamed = repo_->streamed();

    Outcome r = c.bundle ? cli_.run({"update", "--name", "orvik-bus-cli", "--install-dir", install_.string()})
                         : cli_.run(dispatcher({"--download-only"}));
    EXPECT_EQ(r.status, 1);
    std::string why = c.why;
    if (const auto at = why.find("<dir>"); at != std::string::npos) why.replace(at, 5, quoted_form(dir));
    const bool endless = c.fault == RepoServer::Fault::Endless;
    EXPECT_EQ(r.err, error_line(endless ? "Other" : "InvalidData",
                                "download to " + quoted_form(dir / file) + " stopped: " + why, endless ? 28 : 27));
    EXPECT_EQ(names_in(dir), std::set<std::string>{}) << "nothing left";
    EXPECT_EQ(package_requests(), 2) << "the checksum file, then one attempt: another would end the same way";
    // What the server handed over beyond what was taken waits in the connection's buffers.
    EXPECT_LT(repo_->streamed() - streamed, std::uint64_t{150} << 20) << "the reserve was not kept";
  }
}

// ---- cut downloads ----

// The signals' default actions while a run is started, whatever this test inherited (nohup ignores SIGHUP,
// and a run keeps a signal ignored).
class DefaultSignalsForChildren {
 public:
  DefaultSignalsForChildren() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) before_[i] = ::signal(kSignals[i], SIG_DFL);
  }
  ~DefaultSignalsForChildren() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::signal(kSignals[i], before_[i]);
  }

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  sighandler_t before_[3] = {};
};

struct CutCase {
  std::string what;
  bool bundle;  // else the dispatcher package
  int sig;
};

// The dispatcher package and the client's own bundle cut mid-body (the repository stalls halfway): SIGTERM,
// SIGINT and SIGHUP end the run as the signal does, with nothing of the download left at once; what a
// SIGKILL left goes with the next run, which here fetches a newer version, so neither the partial package
// nor the checksum file fetched before it stays. The run after a cut downloads the package whole.
TEST_F(CliUpdate, ACutDownloadLeavesNothing) {
  const std::vector<CutCase> cases = {
      {"dispatcher, SIGTERM", false, SIGTERM}, {"dispatcher, SIGINT", false, SIGINT},
      {"dispatcher, SIGHUP", false, SIGHUP},   {"dispatcher, SIGKILL", false, SIGKILL},
      {"bundle, SIGTERM", true, SIGTERM},      {"bundle, SIGINT", true, SIGINT},
      {"bundle, SIGHUP", true, SIGHUP},        {"bundle, SIGKILL", true, SIGKILL},
  };
  // Large enough that half of it is well under way.
  const std::vector<ZipEntry> entries = {{"big.bin", std::string(4 << 20, 'b'), ZipEntry::Stored, S_IFREG | 0644}};
  for (const std::string& version : {kLatest, std::string("2.2.0")}) {
    const fs::path dispatcher = repo_dir_ / "windows/dispatcher" / ("dispatcher_" + version + ".zip");
    const fs::path bundle = repo_dir_ / "windows/orvik-bus-cli" / ("orvik-bus-cli_" + version + ".zip");
    for (const fs::path& file : {dispatcher, bundle}) {
      fs::create_directories(file.parent_path());
      write_zip(file, entries);
      add_checksum(file);
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install_);
    const std::string name = c.bundle ? "orvik-bus-cli" : "dispatcher";
    const fs::path dir = c.bundle ? install_ / "tmp" : install_;
    const auto file = [&](const std::string& version) { return name + "_" + version + ".zip"; };
    const auto run_args = [&] {
      return c.bundle ? std::vector<std::string>{"update", "--name", name, "--install-dir", install_.string(),
                                                 "--download-only"}
                      : dispatcher({"--download-only"});
    };
    repo_->set_version(name, 200, kLatest);
    repo_->set_fault(RepoServer::Fault::StallMidBody, file(kLatest), 500, 1);
    const std::uintmax_t half = fs::file_size(repo_dir_ / "windows" / name / file(kLatest)) / 2;

    ChildProcess cut;
    {
      DefaultSignalsForChildren defaults;
      cut = cli_.start(run_args());
    }
    const std::string part_start = "." + file(kLatest) + ".part-";
    const auto half_written = [&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(part_start, 0) == 0 && fs::file_size(e.path(), ec) == half) return true;
      return false;
    };
    ASSERT_TRUE(wait_until(half_written, 60s)) << "the download never reached half";
    ASSERT_EQ(::kill(cut.pid(), c.sig), 0);
    EXPECT_EQ(cut.wait(60s), std::optional<int>(128 + c.sig)) << "it ends as the signal ends it";
    repo_->set_fault(RepoServer::Fault::None);  // the stalled answer ends

    std::string next = kLatest;
    if (c.sig == SIGKILL) {
      EXPECT_EQ(names_in(dir).size(), 2u) << "the partial package and its checksum file stay until the next run";
      next = "2.2.0";
      repo_->set_version(name, 200, next);
    } else {
      EXPECT_EQ(names_in(dir), std::set<std::string>{}) << "nothing left at once";
    }
    Outcome r = cli_.run(run_args());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(dir), (std::set<std::string>{file(next), file(next) + ".checksum"}));
    EXPECT_EQ(read_text(dir / file(next)), read_text(repo_dir_ / "windows" / name / file(next)));
  }
}

// The sweep before a download takes only what a killed run of this client left of its own packages in the
// directory it downloads to: partial files no run writes any more and checksum files without their package.
// A partial file another run still writes (locked), the checksum file of that package, other programs' and
// other kinds' temporaries, complete pairs, and links (never followed) all stay.
TEST_F(CliUpdate, TheSweepTakesOnlyWhatACutOfItsOwnLeft) {
  publish(kLatest, dispatcher_entries(kLatest));
  repo_->set_version("dispatcher", 200, kLatest);
  fs::create_directories(install_);
  const fs::path outside = cli_.base() / "outside.txt";
  write_text(outside, "not the client's");
  const std::set<std::string> left = {".dispatcher_2.0.0.zip.part-Abc123", ".dispatcher_2.0.0.zip.checksum.part-Abc124",
                                      "dispatcher_2.0.0.zip.checksum"};
  const std::set<std::string> kept = {
      "dispatcher_1.0.0.zip", "dispatcher_1.0.0.zip.checksum",          // a complete pair
      ".dispatcher_1.5.0.zip.part-Live01", "dispatcher_1.5.0.zip.checksum",  // another run writes this one
      ".redis-7.zip.part-Abc123", ".dispatcher_2.0.0.zip.tmpAbc123", ".dispatcher_2.0.0.zip.part-Abc12",
      ".dispatcher_...zip.part-Abc123", ".dispatcher_2.0.0.tar.part-Abc123", "notes.checksum",
      ".dispatcher_2.0.0.zip.copy-Abc123"};
  for (const auto& set : {left, kept})
    for (const std::string& name : set) write_text(install_ / name, "x");
  fs::create_symlink(outside, install_ / ".dispatcher_3.0.0.zip.part-Link01");
  fs::create_symlink(outside, install_ / "dispatcher_4.0.0.zip.checksum");
  UniqueFd live(::open((install_ / ".dispatcher_1.5.0.zip.part-Live01").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(live.valid());
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);

  Outcome r = cli_.run(dispatcher({"--download-only"}));
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> expected = kept;
  expected.insert({kPackage, kPackage + ".checksum", ".dispatcher_3.0.0.zip.part-Link01",
                   "dispatcher_4.0.0.zip.checksum"});
  EXPECT_EQ(names_in(install_), expected);
  EXPECT_EQ(read_text(outside), "not the client's");
  for (const std::string& name : left) EXPECT_NE(cli_.log_text().find(name), std::string::npos) << name << " is logged";
}

}  // namespace
