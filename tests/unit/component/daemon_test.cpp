// The shared daemon life cycle with each component's texts: Redis and the broker through one table, so a
// name or text that goes astray in either component's table shows here. Stand-in programs only; no
// server runs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/path_text.h"
#include "common/text.h"
#include "logging/log.h"
#include "mosquitto/manager.h"
#include "platform/services.h"
#include "redis/manager.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_root.h"

using namespace orvik;
using namespace orvik::testing;
namespace fs = std::filesystem;

namespace {

// A manager whose recorded state the test can set (a stop acts only on Running).
template <typename M>
struct Open : M {
  using M::M;
  using M::set_state;
};

struct Made {
  std::unique_ptr<component::DaemonComponent> daemon;
  std::function<void(int)> set_port;
  std::function<void()> mark_running;
};

// Status checks of a start: two, so a test that sits out the wait fails fast.
constexpr int kShortWait = 2;

template <typename M, typename Options, typename Config>
Made make(const fs::path& root, SupportedOsType os, int start_attempts, Config section) {
  Options o;
  o.os = os;
  o.start_attempts = start_attempts;
  o.stop_checks = 2;
  o.pause = std::chrono::milliseconds(10);
  auto m = std::make_unique<Open<M>>(root, o);
  auto* raw = m.get();
  m->update_configuration(section);
  return {std::move(m),
          [raw, section](int port) mutable {
            section.port = port;
            raw->update_configuration(section);
          },
          [raw] { raw->set_state(ComponentState::Running); }};
}

struct Kind {
  std::string component;
  std::string service;  // its registration
  std::function<Made(const fs::path&, SupportedOsType, int start_attempts)> make;
  // Below the asset directory; the server comes first.
  std::vector<std::string> windows_programs;
  std::vector<std::string> linux_programs;
  std::string windows_found;
  std::string firewall_added;  // "$port" stands for the port
  std::string start_failed;    // the beginning of the error
  std::string stop_failed;     // likewise
  std::string last_program;     // the one the probe test leaves without its execute bit
  std::string probe_failed[2];  // Windows form, Linux form
  std::string linux_launch_log;  // "$conf" stands for the quoted configuration path
  std::string linux_launch_error;
  std::string pid_unreadable;
  std::string bin_missing;  // "$local" stands for the quoted usr/local path
};

std::vector<Kind> kinds() {
  orvikconfig::RedisConfig redis;
  redis.host = "127.0.0.1";
  orvikconfig::MosquittoConfig broker = mosquitto::MQTTInstance::default_config();
  broker.host = "127.0.0.1";
  return {
      {"redis",
       redis::kServiceName,
       [redis](const fs::path& root, SupportedOsType os, int attempts) {
         return make<redis::RedisInstance, redis::RedisOptions>(root, os, attempts, redis);
       },
       {"redis-server", "redis-cli"},
       {"usr/local/bin/redis-server", "usr/local/bin/redis-cli"},
       "redis: manager: windows_start: found redis-server.exe.",
       "added firewall rule for redis port",
       "redis: manager: windows_start: Failed to start redis service ",
       "redis: manager: stop: failed to stop redis service ",
       "redis-cli",
       {"redis: manager: windows_prepare: attempt to run redis-cli failed",
        "redis: manager: linux_prepare: attempt to run redis-cli failed"},
       "redis: manager: linux_start: could not start redis-server with $conf.",
       "redis: manager: linux_start: attempt to run redis-server failed",
       "redis: manager: start: cannot get pid from pid file. Check log file for details.",
       "\"bin\" directory not found at $local. Redis might not work"},
      {"mosquitto",
       mosquitto::kServiceName,
       [broker](const fs::path& root, SupportedOsType os, int attempts) {
         return make<mosquitto::MQTTInstance, mosquitto::MosquittoOptions>(root, os, attempts, broker);
       },
       {"mosquitto", "mosquitto_pub", "mosquitto_sub"},
       {"usr/local/sbin/mosquitto", "usr/local/bin/mosquitto_pub", "usr/local/bin/mosquitto_sub"},
       "mosquitto: manager: windows_start: found mosquitto.exe.",
       "added firewall rule for port $port",
       "mosquitto: manager: windows_start: Failed to \n                        start broker service ",
       "mosquitto: manager: stop: failed to stop broker service ",
       "mosquitto_sub",
       {"mosquitto: manager: windows_prepare: attempt to run mosquitto_sub.exe failed",
        "mosquitto: manager: linux_prepare: attempt to run mosquitto_sub failed"},
       "mosquitto: manager: linux_start: could not start mosquitto as a daemon with $conf.",
       "mosquitto: manager: linux_start: attempt to run mosquitto failed",
       "mosquitto: manager: start: cannot get pid from pid file. Check log file for details",
       "\"bin\" directory not found at $local. Mosquitto might not work"},
  };
}

// A stand-in program; one that is not executable cannot be started.
void write_program(const fs::path& p, const std::string& body, bool executable = true) {
  write_script(p, body, executable ? fs::perms(0755) : fs::perms(0604));
}

std::string with(std::string text, const std::string& key, const std::string& value) {
  return text::replace_placeholders(text, {{key, value}});
}

bool begins(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// One component in a root of its own.
struct Subject {
  Subject(const Kind& k, SupportedOsType os, int start_attempts = kShortWait)
      : made(k.make(root.path(), os, start_attempts)), d(*made.daemon) {}
  TempRoot root;
  Made made;
  component::DaemonComponent& d;
};

}  // namespace

TEST(DaemonTexts, WindowsStartAndStopWithoutARegisteredService) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.component);
    Subject subject(k, SupportedOsType::Windows);
    Made& m = subject.made;
    component::DaemonComponent& d = subject.d;
    for (const auto& p : k.windows_programs) write_program(d.assets_dir() / p, "exit 1\n");
    write_text(d.runtime_conf_path(), "conf");
    write_text(d.runtime_log_path(), "old log");

    // Everything up to the service start, which has nothing registered to start.
    const int port = free_port();
    m.set_port(port);
    log::Capture cap;
    Status st = d.start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::Other);
    EXPECT_TRUE(begins(st.error().message, k.start_failed)) << st.error().message;
    EXPECT_TRUE(cap.contains(log::Level::Trace, k.windows_found));
    EXPECT_TRUE(cap.contains(log::Level::Trace, k.component + ": manager: windows_start: removing old log files."));
    EXPECT_TRUE(cap.contains(log::Level::Trace, with(k.firewall_added, "$port", std::to_string(port))));
    EXPECT_FALSE(fs::exists(d.runtime_log_path()));
    EXPECT_EQ(d.state(), ComponentState::Stopped);

    // A port outside the range never reaches the firewall.
    m.set_port(70000);
    st = d.start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(st.error().message, k.component + ": manager: windows_start: port 70000 is out of range (1-65535)");

    // A stop of a service that is not there fails and leaves the state as it was.
    m.mark_running();
    st = d.stop();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(begins(st.error().message, k.stop_failed)) << st.error().message;
    EXPECT_EQ(d.state(), ComponentState::Running);
  }
}

TEST(DaemonTexts, LinuxLaunchAndPidFile) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.component);
    Subject subject(k, SupportedOsType::Linux);
    component::DaemonComponent& d = subject.d;
    subject.made.set_port(free_port());
    write_text(d.runtime_conf_path(), "conf");
    const fs::path server = d.assets_dir() / k.linux_programs.front();

    // A server that cannot be started.
    write_program(server, "exit 0\n", false);
    log::Capture cap;
    Status st = d.start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, k.linux_launch_error);
    EXPECT_TRUE(cap.contains(log::Level::Error, with(k.linux_launch_log, "$conf", quoted_form(d.runtime_conf_path()))));

    // A server whose pid file holds no pid.
    write_program(server, "printf x > \"" + d.runtime_pid_path().string() + "\"\n");
    st = d.start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(st.error().message, k.pid_unreadable);
    EXPECT_FALSE(d.pid());
  }
}

TEST(DaemonTexts, ProbesOfBothForms) {
  for (const Kind& k : kinds()) {
    for (SupportedOsType os : {SupportedOsType::Windows, SupportedOsType::Linux}) {
      const bool windows = os == SupportedOsType::Windows;
      SCOPED_TRACE(k.component + (windows ? " windows" : " linux"));
      Subject subject(k, os);
      component::DaemonComponent& d = subject.d;
      // The VC runtime the broker's Windows form copies next to its programs: present, so nothing is fetched.
      write_text(subject.root.path() / "assets/vc-redist/vcruntime140.dll", "dll");
      const auto& programs = windows ? k.windows_programs : k.linux_programs;
      for (size_t i = 0; i < programs.size(); ++i)
        write_program(d.assets_dir() / programs[i], "exit 0\n", i + 1 < programs.size());

      log::Capture cap;
      Status st = windows ? d.windows_prepare() : d.linux_prepare();
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind, IoErrorKind::Other);
      EXPECT_EQ(st.error().message, k.probe_failed[windows ? 0 : 1]);
      const std::string head = k.component + (windows ? ": manager: windows_prepare: " : ": manager: linux_prepare: ");
      const std::string last = k.last_program + (windows ? ".exe" : "");
      EXPECT_TRUE(cap.contains(log::Level::Error, head + last + " is not executable."));
      for (size_t i = 0; i + 1 < programs.size(); ++i) {
        std::string name = fs::path(programs[i]).filename().string();
        EXPECT_TRUE(cap.contains(log::Level::Trace, head + "found " + name + (windows ? ".exe." : " binary.")))
            << name;
      }
    }
    // Without the Linux tree: named before the first missing program.
    Subject bare(k, SupportedOsType::Linux);
    log::Capture cap;
    Status st = bare.d.linux_prepare();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::NotFound);
    EXPECT_TRUE(cap.contains(log::Level::Error,
                             with(k.bin_missing, "$local", quoted_form(bare.d.assets_dir() / "usr/local"))));
  }
}

// A server that ends right after its start (its port taken, a bad configuration) fails the start at once,
// in both forms, with what is known of its end; the wait for it to listen or for its pid file is not sat
// out. The wait is long (a minute), so the server has ended before it runs out however busy the machine:
// a start that sat it out would fail with the time-out instead.
TEST(DaemonTexts, AServerThatEndsAtOnceFailsTheStartAtOnce) {
  constexpr int kMinute = 6000;  // checks 10 ms apart
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.component);
    {
      Subject subject(k, SupportedOsType::Windows, kMinute);
      component::DaemonComponent& d = subject.d;
      subject.made.set_port(free_port());
      const fs::path server = subject.root.base() / "ends-at-once";
      write_program(server, "exit 3\n");
      platform::services::ServiceConfig c;
      c.display_name = k.service;
      c.executable = server;
      ASSERT_TRUE(platform::services::create(k.service, c).ok());
      ASSERT_TRUE(d.start_service().ok());
      Status st = d.wait_service_running();
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind, IoErrorKind::Other);
      EXPECT_TRUE(begins(st.error().message, k.component + ": manager: ")) << st.error().message;
      EXPECT_NE(st.error().message.find(" service ended right after its start; its log: " +
                                        quoted_form(d.runtime_log_path())),
                std::string::npos)
          << st.error().message;
    }
    {
      Subject subject(k, SupportedOsType::Linux);
      component::DaemonComponent& d = subject.d;
      subject.made.set_port(free_port());
      write_text(d.runtime_conf_path(), "conf");
      const fs::path server = d.assets_dir() / k.linux_programs.front();
      write_program(server, "exit 3\n");
      Status st = d.start();
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, k.component + ": manager: linux_start: " + server.filename().string() +
                                        " ended right after its start (exit status: 3); its log: " +
                                        quoted_form(d.runtime_log_path()));
      EXPECT_FALSE(d.pid());
    }
  }
}
