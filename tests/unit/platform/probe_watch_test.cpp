// A check whose own descriptors or programs cannot be had must not read that as an answer: every place of
// the platform layer that opens a descriptor or starts a program notes such a failure in the thread's watch.
// Each row runs one of them in this process with no descriptor left.
#include "platform/probe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"

using namespace orvik;
using namespace orvik::platform;

namespace {

// This process cannot open one more descriptor while the guard lives.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(lowest_free);
    rlimit lowered = old_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    lowered_ = lowest_free >= 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~NoMoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  NoMoreDescriptors(const NoMoreDescriptors&) = delete;
  NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;
  bool lowered() const { return lowered_; }

 private:
  rlimit old_{};
  bool lowered_ = false;
};

process::SpawnOptions program(const char* path) {
  process::SpawnOptions o;
  o.program = path;
  return o;
}

struct Row {
  std::string what;
  std::function<void()> probe;  // its result is what a check would have read
  std::string noted;            // the beginning of the noted error
};

std::vector<Row> rows() {
  const pid_t self = ::getpid();
  return {
      {"a file", [] { (void)open_fd("/dev/null", O_RDONLY, "cannot open /dev/null"); }, "cannot open /dev/null: "},
      {"a pipe", [] { (void)open_pipe(); }, "cannot create pipe: "},
      {"a program", [] { (void)process::run(program("/bin/true")); }, "cannot open /dev/null: "},
      {"a process's liveness", [self] { (void)process::process_running(self); },
       "cannot read /proc/" + std::to_string(self) + "/stat: "},
      {"a process's account", [self] { (void)process::runs_as(self, 0); },
       "cannot read /proc/" + std::to_string(self) + "/status: "},
      {"a process's children", [self] { (void)process::children(self); },
       "cannot list /proc/" + std::to_string(self) + "/task: "},
      {"a port's listener", [] { (void)process::tcp_listener_pid(1); }, "cannot open a socket diagnostics socket: "},
  };
}

}  // namespace

TEST(ProbeWatch, EveryDescriptorOrProgramThatCannotBeHadIsNoted) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.what);
    ProbeWatch watch;
    {
      NoMoreDescriptors full;
      ASSERT_TRUE(full.lowered());
      r.probe();
    }
    EXPECT_TRUE(watch.fault().has_value());
    if (!watch.fault()) continue;
    EXPECT_EQ(watch.fault()->os_code, EMFILE);
    EXPECT_EQ(watch.fault()->text().rfind(r.noted, 0), 0u) << watch.fault()->text();
    EXPECT_NE(watch.fault()->text().find(std::strerror(EMFILE)), std::string::npos) << watch.fault()->text();
  }
}

// Failures that are answers stay answers, and nothing is noted without a watch; watches nest, the first
// failure is the one kept.
TEST(ProbeWatch, OnlyFailuresForWantOfResourcesInsideAWatchAreNoted) {
  {
    ProbeWatch watch;
    (void)open_fd("/nonexistent/file", O_RDONLY, "cannot open");
    auto missing = process::run(program("/nonexistent/program"));
    EXPECT_FALSE(missing.ok());
    EXPECT_FALSE(watch.fault().has_value()) << watch.fault()->text();
  }
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.what);
    NoMoreDescriptors full;
    ASSERT_TRUE(full.lowered());
    r.probe();  // no watch: nothing to note in, nothing goes wrong
  }
  ProbeWatch outer;
  {
    ProbeWatch inner;
    note_probe_failure(EMFILE, "first");
    note_probe_failure(ENFILE, "second");
    note_probe_failure(ENOENT, "an answer");
    ASSERT_TRUE(inner.fault().has_value());
    EXPECT_EQ(inner.fault()->text().rfind("first: ", 0), 0u);
  }
  EXPECT_FALSE(outer.fault().has_value());
  note_probe_failure(EAGAIN, "after the inner one");
  ASSERT_TRUE(outer.fault().has_value());
  EXPECT_EQ(outer.fault()->os_code, EAGAIN);
}
