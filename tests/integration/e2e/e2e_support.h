// What the whole-stack tests share: running a client program, a private package repository whose web
// application listens on the test's own port, and the ids the components' processes run with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace e2e {

struct Outcome {
  int status = -1;  // exit status, or -1 when the program did not end normally
  std::string out;  // stdout and stderr together
};

// Runs a program with extra environment, output collected in a file below `scratch`.
Outcome run_client(const std::filesystem::path& scratch, const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env = {});

// Polls `done` for up to 30 seconds (a hang guard, not a speed requirement).
template <typename Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    ::usleep(100 * 1000);
  }
  return done();
}

// The shared packages, linked into a private repository below `base`, with a web application that listens
// on `web_port` (the shared one listens on a fixed port).
std::filesystem::path private_repository(const std::filesystem::path& base, std::uint16_t web_port);

// The processes below `dir` (`except` aside) that do not run as the service account, real and effective
// ids alike, each as "pid <n> (uid line): <command line>"; `seen` counts those looked at.
std::vector<std::string> processes_not_as_account(const std::filesystem::path& dir, pid_t except, int& seen);

}  // namespace e2e
