/*
 * Shared helpers for end-to-end tests. run_client forks, redirects standard input from /dev/null,
 * sends standard output and error into one file, execs the program and waits, returning its status
 * and the file's text. private_repository links the shared packages into a directory of its own.
 * It then stages a web application bound to a given port, archives the stage with tar and writes
 * its checksum, running both tools through run_client. processes_not_as_account compares the Uid
 * line of /proc/<pid>/status for each process below a directory against the service account.
 */
#include "integration/e2e/e2e_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "fixtures/bus_program.h"
#include "fixtures/repo_server.h"
#include "orvik_settings.h"

namespace e2e {
namespace fs = std::filesystem;
using orvik::testing::read_text;
using orvik::testing::write_text;

// Runs a client program with extra environment, output collected in a file below `scratch`.
Outcome run_client(const fs::path& scratch, const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env) {
  // Every call truncates this same file, so it holds only the latest program's output.
  const fs::path out = scratch / "client_output.txt";
  pid_t pid = ::fork();
  // A failed fork yields the default Outcome: status -1 with no output.
  if (pid < 0) return {};
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // The variables are set only in the child and override any inherited value.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A program ended by a signal reports -1.
  return Outcome{WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_text(out)};
}

fs::path private_repository(const fs::path& base, std::uint16_t web_port) {
  const fs::path repo = base / "packages";
  orvik::testing::link_repository(fs::path(ORVIK_TEST_PACKAGES) / "windows", repo / "windows");
  const fs::path stage = base / "webapp_stage";
  write_text(stage / "index.html",
             "<!doctype html><html><body><p>Orvik web application 1.0.0</p></body></html>\n");
  write_text(stage / "static" / "app.js", "console.log('web application');\n");
  write_text(stage / "nginx.conf", "server {\n    listen 127.0.0.1:" + std::to_string(web_port) +
                                       ";\n    root \"$root_path\";\n    location / { index index.html; }\n}\n");
  fs::permissions(stage, fs::perms(0755));
  fs::permissions(stage / "static", fs::perms(0755));
  const fs::path web_dir = repo / "windows" / "orvik-web-app";
  const fs::path archive = web_dir / "orvik-web-app_1.0.0.tar.gz";
  // Removing a file that does not exist is not an error here.
  fs::remove(archive);
  fs::remove(web_dir / "orvik-web-app_1.0.0.tar.gz.checksum");
  // With -C and ".", archive entries are relative to the stage, such as "./index.html".
  Outcome tar = run_client(base, {"tar", "-C", stage.string(), "-czf", archive.string(), "."});
  if (tar.status != 0) throw std::runtime_error("tar failed: " + tar.out);
  Outcome sum = run_client(base, {"sha256sum", archive.string()});
  if (sum.status != 0) throw std::runtime_error("sha256sum failed: " + sum.out);
  // A SHA-256 digest is 64 hex characters, which sha256sum prints before the file name.
  write_text(web_dir / "orvik-web-app_1.0.0.tar.gz.checksum", sum.out.substr(0, 64) + "\n");
  return repo;
}

std::vector<std::string> processes_not_as_account(const fs::path& dir, pid_t except, int& seen) {
  std::vector<std::string> wrong;
  seen = 0;
  const passwd* pw = ::getpwnam(orvik::settings::kServiceAccount);
  // A missing account is reported as the only entry, and seen stays 0.
  if (pw == nullptr) return {std::string("no account ") + orvik::settings::kServiceAccount};
  // For uid 998 this is "Uid:\t998\t998\t", so both the real and effective ids must match. The
  // saved and filesystem ids that follow are not compared.
  const std::string expected = "Uid:\t" + std::to_string(pw->pw_uid) + "\t" + std::to_string(pw->pw_uid) + "\t";
  for (pid_t pid : orvik::testing::processes_below(dir)) {
    if (pid == except) continue;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    const std::string st = read_text(proc / "status");
    const auto at = st.find("\nUid:\t");
    if (at == std::string::npos) continue;  // ended meanwhile
    ++seen;
    // If there is no newline after the Uid line, substr stops at the end of the text.
    const std::string line = st.substr(at + 1, st.find('\n', at + 1) - at - 1);
    if (line.starts_with(expected)) continue;
    std::string cmdline = read_text(proc / "cmdline");
    // Command-line arguments are separated by NULs and are joined here with spaces.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    wrong.push_back("pid " + std::to_string(pid) + " (" + line + "): " + cmdline);
  }
  return wrong;
}

}  // namespace e2e
