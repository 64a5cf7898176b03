// The web application end to end: installed from a local repository, served by the real nginx, stopped,
// reconfigured, reinitialised and removed. Stand-in nginx programs force the failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/path_text.h"
#include "logging/log.h"
#include "orvikwebapp/manager.h"
#include "platform/firewall.h"
#include "platform/account.h"
#include "utils/confined.h"
#include "platform/process.h"
#include "support/ports.h"
#include "support/processes.h"
#include "unit/dependency/dep_test_util.h"

using namespace orvik;
using namespace deptest;
using orvikwebapp::OrvikWebAppInstance;
using orvikwebapp::OrvikWebAppOptions;
using orvikconfig::OrvikWebConfig;
namespace proc = orvik::platform::process;
using orvik::testing::free_port;
using orvik::testing::wait_until;

namespace {

std::string fragment(int port) {
  return "server {\n    listen 127.0.0.1:" + std::to_string(port) +
         ";\n    root \"$root_path\";\n    location / { index index.html; }\n}\n";
}

// Kills every nginx that the test may have left, whatever happened: the manager's own process and the
// masters named by the pid files in the runtime directory and its backups.
class NginxGuard {
 public:
  NginxGuard(const fs::path& root, const OrvikWebAppInstance* app) : root_(root), app_(app) {}
  ~NginxGuard() {
    std::vector<std::int64_t> pids;
    if (app_ && app_->nginx_pid()) pids.push_back(*app_->nginx_pid());
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_ / "runtime", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      auto name = it->path().filename().string();
      if (name != "nginx.pid" && name != "orvik-web-app.pid") continue;
      try {
        pids.push_back(std::stoll(read_text(it->path())));
      } catch (...) {
      }
    }
    for (auto pid : pids) {
      auto image = proc::image_path(pid);
      if (image.ok() && image->string().rfind(root_.string(), 0) == 0) proc::kill_process_tree(pid);
    }
  }

 private:
  fs::path root_;
  const OrvikWebAppInstance* app_;
};

class WebApp : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    // The real nginx package, and web application packages that listen on this test's port.
    fs::path nginx_pkg = fs::path(ORVIK_TEST_PACKAGES) / "windows/nginx/nginx-1.27.0_orvik.tar.gz";
    ASSERT_TRUE(fs::exists(nginx_pkg)) << nginx_pkg;
    fs::create_directories(env.repo_file("nginx", "").parent_path());
    fs::copy_file(nginx_pkg, env.repo_file("nginx", "nginx-1.27.0_orvik.tar.gz"));
    fs::copy_file(nginx_pkg.string() + ".checksum", env.repo_file("nginx", "nginx-1.27.0_orvik.tar.gz.checksum"));
    publish_app("1.0.0", fragment(port));
    publish_app("1.0.1", fragment(port));
    fs::create_directories(env.root() / "conf/nginx");
    fs::copy_file(fs::path(ORVIK_SOURCE_DIR) / "conf/nginx/nginx.conf", env.root() / "conf/nginx/nginx.conf");
    env.serve();
    app = std::make_unique<OrvikWebAppInstance>(env.root(), options);
    guard = std::make_unique<NginxGuard>(env.root(), app.get());
    OrvikWebConfig config;
    config.port = port;
    app->update_configuration(config);
  }
  void TearDown() override {
    guard.reset();
    app.reset();
  }

  void publish_app(const std::string& version, const std::string& conf) {
    fs::path file = env.repo_file("orvik-web-app", "orvik-web-app_" + version + ".tar.gz");
    fs::create_directories(file.parent_path());
    pmtest::write_tar_gz(file, {{"index.html", "<p>web app " + version + "</p>\n"},
                                {"static", "", AE_IFDIR, 0755},
                                {"static/app.js", "console.log(1);\n"},
                                {"nginx.conf", conf}});
    add_checksum(file);
  }

  std::string page(const std::string& target = "/") { return http_get(port, target); }
  bool port_free() { return page().empty(); }

  DepEnv env;
  int port = 0;
  OrvikWebAppOptions options;
  std::unique_ptr<OrvikWebAppInstance> app;
  std::unique_ptr<NginxGuard> guard;
};

std::vector<fs::path> backups(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(root / "runtime")) {
    if (e.path().filename().string().rfind("orvik-web-app.bak.", 0) == 0) out.push_back(e.path());
  }
  return out;
}

}  // namespace

TEST_F(WebApp, InstallServeStopAndReconfigure) {
  log::Capture cap;
  auto st = app->reinitialized(false, false, "1.0.0");
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(app->state(), ComponentState::Initialized);
  const fs::path runtime = app->runtime_dir();
  EXPECT_EQ(read_text(runtime / "run.conf"),
            "server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root \"" +
                app->asset_dir().string() + "\";\n    location / { index index.html; }\n}\n");
  EXPECT_TRUE(fs::exists(runtime / "conf/nginx.conf"));
  EXPECT_TRUE(fs::exists(runtime / "conf/mime.types"));
  EXPECT_EQ(app->check_status(), ComponentState::Stopped);

  st = app->start();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(app->state(), ComponentState::Running);
  ASSERT_TRUE(app->nginx_pid());
  EXPECT_EQ(read_text(runtime / "orvik-web-app.pid"), std::to_string(*app->nginx_pid()));
  ASSERT_TRUE(wait_until([&] { return app->check_status() == ComponentState::Running; }));
  std::string answer = page();
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("<p>web app 1.0.0</p>"), std::string::npos) << answer;
  EXPECT_NE(page("/static/app.js").find("console.log(1);"), std::string::npos);
  // nginx keeps the started process as its master: its own pid file names the recorded pid.
  ASSERT_TRUE(wait_until([&] { return fs::exists(runtime / "logs/nginx.pid"); }));
  EXPECT_EQ(std::stoll(read_text(runtime / "logs/nginx.pid")), *app->nginx_pid());

  auto rules = platform::firewall::rules();
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].name, "\"OrvikWebApp port 80\"");
  EXPECT_EQ((*rules)[0].port, 80);
  EXPECT_TRUE(cap.contains(log::Level::Trace, "added firewall rule for port 80"));

  auto text = app->logs();
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_NE(text->find("start worker process"), std::string::npos) << *text;

  // A second start finds it running and starts nothing.
  const auto first = *app->nginx_pid();
  ASSERT_TRUE(app->start().ok());
  EXPECT_TRUE(cap.contains(log::Level::Trace, "orvikwebapp: manager: start: orvik-web-app is already running"));
  EXPECT_EQ(*app->nginx_pid(), first);

  ASSERT_TRUE(app->stop().ok());
  EXPECT_EQ(app->state(), ComponentState::Stopped);
  ASSERT_TRUE(wait_until([&] { return port_free(); }));
  ASSERT_TRUE(wait_until([&] { return !proc::process_running(first); }));
  EXPECT_EQ(app->check_status(), ComponentState::Stopped);
  // Stopping again runs nothing.
  ASSERT_TRUE(app->stop().ok());

  // Reconfiguring a stopped application starts it.
  st = app->reconfigure();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(app->state(), ComponentState::Running);
  EXPECT_NE(*app->nginx_pid(), first);
  ASSERT_TRUE(wait_until([&] { return page().find("web app 1.0.0") != std::string::npos; }));

  // Reconfiguring a running one: the old master must have ended before the new one starts, and the new one
  // still answers the quit signal afterwards.
  const auto second = *app->nginx_pid();
  st = app->reconfigure();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_NE(*app->nginx_pid(), second);
  EXPECT_FALSE(proc::process_running(second));
  ASSERT_TRUE(wait_until([&] { return page().find("web app 1.0.0") != std::string::npos; }));
  const auto third = *app->nginx_pid();
  ASSERT_TRUE(wait_until([&] {
    const fs::path pid_file = runtime / "logs/nginx.pid";
    return fs::exists(pid_file) && read_text(pid_file).find(std::to_string(third)) == 0;
  }));
  ASSERT_TRUE(app->stop().ok());
  ASSERT_TRUE(wait_until([&] { return !proc::process_running(third); }));
}

TEST_F(WebApp, ReinitializeWithBackupOrPurgeThenUninstall) {
  ASSERT_TRUE(app->reinitialized(false, false, "1.0.0").ok());
  ASSERT_TRUE(app->start().ok());
  ASSERT_TRUE(wait_until([&] { return app->check_status() == ComponentState::Running; }));
  const auto first = *app->nginx_pid();

  // Running and not forced: refused, nothing changes.
  auto st = app->reinitialized(false, false, "1.0.1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::Other);
  EXPECT_EQ(st.error().message, "service is running; pass --force to reinit");
  EXPECT_EQ(app->state(), ComponentState::Running);
  EXPECT_TRUE(backups(env.root()).empty());
  EXPECT_NE(page().find("web app 1.0.0"), std::string::npos);

  // Forced without purge: stopped, the old runtime data kept as a backup, the new version installed.
  st = app->reinitialized(true, false, "1.0.1");
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(app->state(), ComponentState::Initialized);
  ASSERT_TRUE(wait_until([&] { return !proc::process_running(first); }));
  auto saved = backups(env.root());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(fs::exists(saved[0] / "run.conf"));
  EXPECT_TRUE(fs::exists(saved[0] / "orvik-web-app.pid"));
  // The renewed runtime directory has its nginx tree again.
  EXPECT_TRUE(fs::exists(app->runtime_dir() / "conf/nginx.conf"));
  EXPECT_EQ(read_text(app->asset_dir() / "index.html"), "<p>web app 1.0.1</p>\n");
  ASSERT_TRUE(app->start().ok());
  ASSERT_TRUE(wait_until([&] { return page().find("web app 1.0.1") != std::string::npos; }));

  // Forced with purge: no further backup.
  st = app->reinitialized(true, true, "1.0.0");
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(backups(env.root()).size(), 1u);
  EXPECT_FALSE(fs::exists(app->runtime_dir() / "orvik-web-app.pid"));
  ASSERT_TRUE(app->start().ok());
  ASSERT_TRUE(wait_until([&] { return page().find("web app 1.0.0") != std::string::npos; }));

  // Uninstall stops it and leaves an empty runtime directory.
  const auto last = *app->nginx_pid();
  log::Capture cap;
  ASSERT_TRUE(app->uninstall().ok());
  EXPECT_TRUE(cap.contains(log::Level::Trace, "server application is running. Shuting down previous instance ..."));
  EXPECT_TRUE(cap.contains(log::Level::Trace, "removing previous runtime data"));
  EXPECT_TRUE(cap.contains(log::Level::Trace, "removing previous assets"));
  EXPECT_EQ(app->state(), ComponentState::Uninitialized);
  ASSERT_TRUE(wait_until([&] { return !proc::process_running(last); }));
  EXPECT_TRUE(fs::is_directory(app->runtime_dir()));
  EXPECT_TRUE(fs::is_empty(app->runtime_dir()));
  EXPECT_FALSE(fs::exists(app->asset_dir()));
  EXPECT_EQ(app->check_status(), ComponentState::Uninitialized);
}

TEST_F(WebApp, VersionsAndPackagesThatCannotBeInstalled) {
  ASSERT_TRUE(app->reinitialized(false, false, "1.0.0").ok());
  fs::path marker = app->runtime_dir() / "marker";
  write_text(marker, "x");
  env.server().reset_counts();
  for (std::string bad : {"", "../1.0.0", "1.0/0", "1..0", "1.0.0 ", "1.0.0\n"}) {
    auto st = app->reinitialized(true, true, bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput) << bad;
  }
  EXPECT_EQ(env.server().total_requests(), 0);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(app->state(), ComponentState::Initialized);

  // A version the repository does not have: the download error, and the installed application stays as
  // it was (the package is fetched before anything is reset).
  auto st = app->reinitialized(false, false, "9.9.9");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(app->state(), ComponentState::Uninitialized);
  EXPECT_TRUE(fs::exists(app->asset_dir() / "index.html"));
  EXPECT_TRUE(fs::exists(marker));

  // A package without its static folder: judged before anything is reset, so the installed application
  // stays as it was, its state too.
  publish_app("2.0.0", fragment(port));
  {
    fs::path file = env.repo_file("orvik-web-app", "orvik-web-app_2.0.0.tar.gz");
    pmtest::write_tar_gz(file, {{"index.html", "x"}, {"nginx.conf", fragment(port)}});
    add_checksum(file);
  }
  st = app->reinitialized(false, true, "2.0.0");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(st.error().message, "Asset not found at location " + (app->asset_dir() / "static").string());
  EXPECT_NE(app->state(), ComponentState::Uninitialized);
  EXPECT_TRUE(fs::exists(app->asset_dir() / "static"));
  EXPECT_TRUE(fs::exists(marker));
}

// Without nginx running: status probes, logs, stop and uninstall of what is not there.
TEST_F(WebApp, StatusLogsAndUninstallWithoutNginx) {
  OrvikWebAppInstance fresh(env.root());
  log::Capture cap;
  EXPECT_FALSE(fresh.config().has_value());
  EXPECT_EQ(fresh.check_status(), ComponentState::Uninitialized);

  write_text(fresh.asset_dir() / "index.html", "x");
  // No section held: the probe goes to port 3000 (free, or answered by some program that is not our nginx).
  EXPECT_EQ(fresh.check_status(), ComponentState::Stopped);
  EXPECT_TRUE(cap.contains("orvikwebapp: manager: is_port_listening: 127.0.0.1:3000 not listening (") ||
              cap.contains("orvikwebapp: manager: check_status: port 3000 is answered by "))
      << cap.all_text();
  OrvikWebConfig config;
  for (int bad : {-1, 65536}) {
    config.port = bad;
    fresh.update_configuration(config);
    EXPECT_EQ(fresh.check_status(), ComponentState::Stopped);
    EXPECT_TRUE(cap.contains(log::Level::Error, "orvikwebapp: manager: is_port_listening: invalid address 127.0.0.1:" +
                                                    std::to_string(bad) + " (invalid socket address syntax)"));
  }
  // Another program answers on the port: that is not our nginx running (Stopped with index.html),
  // Uninitialized without.
  config.port = env.server().port();
  fresh.update_configuration(config);
  EXPECT_EQ(fresh.check_status(), ComponentState::Stopped);
  fs::remove(fresh.asset_dir() / "index.html");
  EXPECT_EQ(fresh.check_status(), ComponentState::Uninitialized);

  // Not running: stop runs nothing.
  EXPECT_TRUE(fresh.stop().ok());
  EXPECT_EQ(fresh.state(), ComponentState::Uninitialized);

  auto logs = fresh.logs();
  ASSERT_FALSE(logs.ok());
  EXPECT_EQ(logs.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(logs.error().message, "service not started or log files got deleted.");

  ASSERT_TRUE(fresh.uninstall().ok());
  EXPECT_TRUE(fs::is_directory(fresh.runtime_dir()));
  EXPECT_TRUE(fs::is_empty(fresh.runtime_dir()));
  EXPECT_FALSE(fs::exists(fresh.asset_dir()));
  EXPECT_EQ(fresh.state(), ComponentState::Uninitialized);

  // A root that is not a directory: the runtime directory cannot be made again.
  write_text(env.root() / "runtime/file", "x");
  OrvikWebAppInstance blocked(env.root() / "runtime/file");
  EXPECT_FALSE(blocked.uninstall().ok());
}

TEST_F(WebApp, RunConfFromTheFragment) {
  struct Case {
    std::string fragment, expected;
  };
  const std::string root = app->asset_dir().string();
  const Case cases[] = {
      {"root \"$root_path\"; alias \"$root_path/static\";", "root \"" + root + "\"; alias \"" + root + "/static\";"},
      {"no placeholder here", "no placeholder here"},
      {"$root_pathx $root", root + "x $root"},
  };
  fs::create_directories(app->asset_dir() / "static");
  write_text(app->asset_dir() / "index.html", "x");
  fs::create_directories(app->runtime_dir());
  for (const auto& c : cases) {
    write_text(app->asset_dir() / "nginx.conf", c.fragment);
    log::Capture cap;
    ASSERT_TRUE(app->prepare_internal().ok());
    EXPECT_EQ(read_text(app->runtime_dir() / "run.conf"), c.expected);
    EXPECT_TRUE(cap.contains(log::Level::Trace, "found nginx.conf."));
    EXPECT_TRUE(cap.contains(log::Level::Trace,
                             "orvikwebapp: manager: prepare_configurations: writing configurations to run.conf"));
  }
  // Required in order: index.html, static, nginx.conf.
  fs::remove(app->asset_dir() / "index.html");
  fs::remove(app->asset_dir() / "nginx.conf");
  auto st = app->prepare_internal();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Asset not found at location " + (app->asset_dir() / "index.html").string());

  // A root that cannot be written safely into nginx configuration is refused.
  fs::path odd = env.root() / "odd$root";
  OrvikWebAppInstance other(odd);
  fs::create_directories(other.asset_dir() / "static");
  fs::create_directories(other.runtime_dir());
  write_text(other.asset_dir() / "index.html", "x");
  write_text(other.asset_dir() / "nginx.conf", "root \"$root_path\";");
  st = other.prepare_internal();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput);
  EXPECT_FALSE(fs::exists(other.runtime_dir() / "run.conf"));
}

// Stand-in nginx programs (shell scripts in place of the executable) for the start paths. They never
// listen, so launches wait only briefly for a port.
class WebAppLaunch : public ::testing::Test {
 protected:
  static OrvikWebAppOptions quick() {
    OrvikWebAppOptions o;
    o.settle_wait = std::chrono::milliseconds(200);
    return o;
  }
  OrvikWebAppInstance make(const std::string& script, OrvikWebAppOptions options = quick()) {
    OrvikWebAppInstance app(env.root(), options);
    app.update_configuration(section);
    write_script(app.nginx().path() / "nginx", script);
    // The stand-in records beside itself, running as the account nginx runs as.
    EXPECT_TRUE(orvik::confined::give_to(orvik::confined::Owner::Account, app.nginx().path(), {}).ok());
    fs::create_directories(app.runtime_dir());
    return app;
  }
  static OrvikWebConfig on_free_port() {
    OrvikWebConfig c;
    c.port = free_port();
    return c;
  }
  DepEnv env;
  const OrvikWebConfig section = on_free_port();  // the launch checks that nobody else holds its port
};

// Runs like nginx in the foreground until its quit request arrives, its pid in logs/nginx.pid as nginx keeps
// it; records every argument list.
const char* kForegroundNginx =
    "dir=\"$(dirname \"$0\")\"\n"
    "echo \"$@\" >> \"$dir/args\"\n"
    "case \"$*\" in *\"-s quit\"*) kill \"$(cat \"$dir/running\")\" 2>/dev/null; exit 0;; esac\n"
    "echo $$ > \"$dir/running\"\n"
    "mkdir -p logs && echo $$ > logs/nginx.pid\n"
    "exec sleep 30\n";

TEST_F(WebAppLaunch, PidFileFirewallAndFailures) {
  {
    // nginx runs in the foreground: one that ends right after its start is a failed start.
    auto app = make("exit 1\n");
    log::Capture cap;
    auto st = app.launch();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message.rfind("orvik-web-app: nginx ended right after its start (exit status: 1)", 0), 0u)
        << st.error().message;
    EXPECT_TRUE(cap.contains(log::Level::Error, "orvikwebapp: manager: launch: nginx ended right after its start (exit status: 1)"));
    EXPECT_EQ(app.state(), ComponentState::Stopped);
  }
  {
    // Launch, stop, launch: the pid file holds the second nginx only.
    auto app = make(kForegroundNginx);
    ASSERT_TRUE(app.launch().ok());
    auto first = *app.nginx_pid();
    ASSERT_TRUE(app.stop().ok());
    EXPECT_FALSE(proc::process_running(first));
    ASSERT_TRUE(app.launch().ok());
    auto second = *app.nginx_pid();
    EXPECT_NE(first, second);
    EXPECT_EQ(read_text(app.runtime_dir() / "orvik-web-app.pid"), std::to_string(second));
    EXPECT_EQ(app.state(), ComponentState::Running);
    ASSERT_TRUE(app.stop().ok());
  }
  {
    // One that keeps running is never joined by a second.
    OrvikWebAppOptions options = quick();
    options.previous_exit_wait = std::chrono::milliseconds(200);
    auto app = make("exec sleep 30\n", options);
    ASSERT_TRUE(app.launch().ok());
    auto first = *app.nginx_pid();
    auto st = app.launch();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              "orvik-web-app: nginx (pid " + std::to_string(first) + ") is still running; not starting another");
    EXPECT_EQ(*app.nginx_pid(), first);
    EXPECT_EQ(read_text(app.runtime_dir() / "orvik-web-app.pid"), std::to_string(first));
    proc::kill_process_tree(first);
  }
  {
    // The pid file cannot be written: the failure is returned, the state stays.
    auto app = make("exit 0\n");
    fs::remove(app.runtime_dir() / "orvik-web-app.pid");
    fs::create_directories(app.runtime_dir() / "orvik-web-app.pid/x");
    EXPECT_FALSE(app.launch().ok());
    EXPECT_EQ(app.state(), ComponentState::Uninitialized);
    fs::remove_all(app.runtime_dir() / "orvik-web-app.pid");
  }
  {
    // nginx cannot be started.
    auto app = make("exit 0\n");
    fs::remove(app.nginx().path() / "nginx");
    log::Capture cap;
    auto st = app.launch();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::Other);
    EXPECT_EQ(st.error().message.rfind("Attempt to run server application failed ", 0), 0u) << st.error().message;
    EXPECT_TRUE(cap.contains(log::Level::Error, "server application could not be started."));
    EXPECT_EQ(app.state(), ComponentState::Uninitialized);
  }
  {
    // The firewall rule cannot be recorded: logged, and nginx still starts.
    write_text(env.root() / "not-a-dir", "x");
    ::setenv("ORVIK_PLATFORM_DIR", (env.root() / "not-a-dir").c_str(), 1);
    auto app = make(kForegroundNginx);
    log::Capture cap;
    ASSERT_TRUE(app.launch().ok());
    EXPECT_TRUE(cap.contains("failed to add firewall rule for port 80 err="));
    ASSERT_TRUE(app.stop().ok());
  }
}

// The pid files read as decimal numbers: leading zeros and a line end belong to a valid pid.
TEST_F(WebAppLaunch, PidFilesWithLeadingZeros) {
  auto app = make(kForegroundNginx);
  fs::create_directories(app.runtime_dir() / "logs");
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::string text;
    bool read;
  } cases[] = {{"0000000000" + me + "\n", true}, {"0" + me, true}, {me + "\r\n", true},
               {"0x" + me, false}, {"-" + me, false}, {"", false}};
  for (const char* file : {"logs/nginx.pid", "orvik-web-app.pid"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file) + " holding \"" + c.text + "\"");
      fs::remove(app.runtime_dir() / "logs/nginx.pid");
      fs::remove(app.runtime_dir() / "orvik-web-app.pid");
      write_text(app.runtime_dir() / file, c.text);
      const auto roots = app.own_processes().claimed;
      EXPECT_EQ(roots.size(), c.read ? 1u : 0u);
      if (c.read && !roots.empty()) {
        EXPECT_EQ(roots[0], ::getpid());
      }
    }
  }
}

TEST_F(WebAppLaunch, StopReconfigureAndOtherSystems) {
  {
    // The quit request is run with the configuration; a failing stop prevents the launch.
    auto app = make(kForegroundNginx);
    ASSERT_TRUE(app.launch().ok());
    ASSERT_TRUE(wait_until([&] { return fs::exists(app.runtime_dir() / "logs/nginx.pid"); }));
    ASSERT_TRUE(app.stop().ok());
    EXPECT_EQ(app.state(), ComponentState::Stopped);
    const std::string conf = (app.runtime_dir() / "conf/nginx.conf").string();
    EXPECT_EQ(read_text(app.nginx().path() / "args"), "-c " + conf + "\n-c " + conf + " -s quit\n");

    ASSERT_TRUE(app.launch().ok());
    const auto pid = *app.nginx_pid();
    ASSERT_TRUE(wait_until([&] { return fs::exists(app.runtime_dir() / "logs/nginx.pid"); }));
    fs::remove(app.nginx().path() / "nginx");
    log::Capture cap;
    auto st = app.reconfigure();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message.rfind("Attempt to stop orvik-web-app failed ", 0), 0u) << st.error().message;
    EXPECT_TRUE(cap.contains(log::Level::Error, "orvik-web-app could not be stopped."));
    EXPECT_EQ(app.state(), ComponentState::Running);
    EXPECT_TRUE(proc::process_running(pid));
    proc::kill_process_tree(pid);
  }
  {
    OrvikWebAppOptions options;
    options.os = SupportedOsType::NotSupported;
    OrvikWebAppInstance app(env.root(), options);
    auto st = app.launch();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::Unsupported);
    EXPECT_EQ(st.error().message, "Unsupported OS: Trying to start in unsupported OS");
    EXPECT_EQ(app.state(), ComponentState::Error);
  }
  {
    // The Linux form starts nginx from sbin/, Running whatever its exit status, and records no pid.
    OrvikWebAppOptions options;
    options.os = SupportedOsType::Linux;
    OrvikWebAppInstance app(env.root() / "linux", options);
    fs::create_directories(app.runtime_dir());
    log::Capture cap;
    auto st = app.launch();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message.rfind("Attempt to run orvik-web-app failed ", 0), 0u) << st.error().message;
    EXPECT_TRUE(cap.contains(log::Level::Error, "orvik-web-app could not be started."));
    write_script(app.nginx().path() / "sbin/nginx", "exit 1\n");
    ASSERT_TRUE(app.launch().ok());
    EXPECT_EQ(app.state(), ComponentState::Running);
    EXPECT_FALSE(app.nginx_pid().has_value());
    EXPECT_FALSE(fs::exists(app.runtime_dir() / "orvik-web-app.pid"));
  }
}

// The Linux form with the shipped template: nginx stays in the foreground ("daemon off"), so the launch
// does not wait for it, and the directories the template names are laid out.
TEST_F(WebAppLaunch, LinuxFormKeepsNginxInTheForeground) {
  OrvikWebAppOptions options = quick();
  options.os = SupportedOsType::Linux;
  options.nginx_run_limit = std::chrono::milliseconds(300);  // a launch that waited for nginx would fail
  OrvikWebAppInstance layout(env.root(), options);  // for its paths only
  // An unpacked nginx and web application: prepare lays out the runtime directory only.
  fs::create_directories(layout.nginx().path() / "conf");
  write_text(layout.nginx().path() / "conf/mime.types", "types {}\n");
  write_script(layout.nginx().path() / "sbin/nginx", kForegroundNginx);
  // The stand-in records beside itself, running as the account nginx runs as.
  ASSERT_TRUE(orvik::confined::give_to(orvik::confined::Owner::Account, layout.nginx().path(), "sbin").ok());
  fs::create_directories(layout.asset_dir() / "static");
  write_text(layout.asset_dir() / "index.html", "x");
  write_text(layout.asset_dir() / "nginx.conf", "root \"$root_path\";");
  fs::create_directories(env.root() / "conf/nginx");
  fs::copy_file(fs::path(ORVIK_SOURCE_DIR) / "conf/nginx/nginx.conf", env.root() / "conf/nginx/nginx.conf");
  OrvikWebAppInstance fresh(env.root(), options);  // sees the unpacked nginx

  auto st = fresh.prepare("1.0.0");
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_NE(read_text(fresh.runtime_dir() / "conf/nginx.conf").find("daemon off;"), std::string::npos);
  for (const char* dir : {"logs", "temp"}) EXPECT_TRUE(fs::is_directory(fresh.runtime_dir() / dir)) << dir;

  st = fresh.launch();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(fresh.state(), ComponentState::Running);
  const fs::path running = layout.nginx().path() / "sbin/running";
  ASSERT_TRUE(wait_until([&] { return fs::exists(running) && !read_text(running).empty(); }));
  const auto pid = std::stoi(read_text(running));
  EXPECT_TRUE(proc::process_running(pid));
  EXPECT_FALSE(fs::exists(fresh.runtime_dir() / "orvik-web-app.pid"));

  ASSERT_TRUE(fresh.stop().ok());
  ASSERT_TRUE(wait_until([&] { return !proc::process_running(pid); }));
}

// A manager that has not seen the running nginx (a new service process) finds it through nginx's own pid
// file: whatever state it recorded, its stop ends that nginx, and it never starts a second one beside it.
TEST_F(WebApp, StaleStateNeverStartsASecondNginx) {
  ASSERT_TRUE(app->reinitialized(false, false, "1.0.0").ok());
  ASSERT_TRUE(app->start().ok());
  const auto running = *app->nginx_pid();
  ASSERT_TRUE(wait_until([&] { return fs::exists(app->runtime_dir() / "logs/nginx.pid"); }));

  OrvikWebAppOptions quick;
  quick.previous_exit_wait = std::chrono::milliseconds(300);
  OrvikWebAppInstance later(env.root(), quick);
  later.update_configuration(*app->config());  // the section only: the state it records is its own
  ASSERT_EQ(later.state(), ComponentState::Uninitialized);
  auto st = later.reconfigure();  // the recorded state is not Running; the stop ends that nginx all the same
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_FALSE(proc::process_running(running));
  ASSERT_TRUE(later.nginx_pid().has_value());
  EXPECT_NE(*later.nginx_pid(), static_cast<std::uint32_t>(running));
  EXPECT_EQ(read_text(app->runtime_dir() / "orvik-web-app.pid"), std::to_string(*later.nginx_pid()));
  ASSERT_TRUE(wait_until([&] { return page().find("web app 1.0.0") != std::string::npos; }));

  // Once it has seen the state, it stops and restarts its own nginx.
  EXPECT_EQ(later.check_status(), ComponentState::Running);
  const auto second = *later.nginx_pid();
  st = later.reconfigure();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_FALSE(proc::process_running(second));
  ASSERT_TRUE(wait_until([&] { return page().find("web app 1.0.0") != std::string::npos; }));
  ASSERT_TRUE(later.stop().ok());
  ASSERT_TRUE(wait_until([&] { return port_free(); }));
}
