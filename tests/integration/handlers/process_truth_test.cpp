// The managers act on the processes they started, through the real orvik_bus and real servers: each case
// that once gave a false success or lost data is a row. After every row the processes agree with /status
// (a component that reads "running" runs and listens on its configured port; one of which nothing runs
// never reads "running") and no process below the root works in a directory or on a file that was deleted
// under it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/bus_program.h"
#include "integration/api/wire_cases.h"
#include "orvikconfig/orvikconfig.h"
#include "platform/process.h"
#include "postgresql/db_client.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/stack.h"

namespace {

namespace fs = std::filesystem;
namespace proc = orvik::platform::process;
using namespace std::chrono_literals;
using namespace orvik::testing;

// The program each component's processes run (the file name of their executable).
const std::map<std::string, std::string> kPrograms{{"postgres", "postgres"},
                                                   {"redis", "redis-server"},
                                                   {"mosquitto", "mosquitto"},
                                                   {"orvik-core", "node"},
                                                   {"orvik-web-app", "nginx"}};

// A directory whose files cannot grow: a small tmpfs filled up where the machine lets us mount one, else
// an immutable directory. Undone when it goes.
class FullDirectory {
 public:
  explicit FullDirectory(fs::path dir) : dir_(std::move(dir)) {}
  ~FullDirectory() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (immutable_) run_program({"chattr", "-i", dir_.string()});
  }
  FullDirectory(const FullDirectory&) = delete;
  FullDirectory& operator=(const FullDirectory&) = delete;

  // Mounts (or prepares) the directory, holding `file` with `text`.
  bool prepare(const std::string& file, const std::string& text) {
    fs::create_directories(dir_);
    // A tmpfs is world-writable unless told otherwise, and the service takes no such directory.
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
    write_text(dir_ / file, text);
    return true;
  }
  // No more room (or no more entries).
  bool fill() {
    if (mounted_) {
      std::ofstream filler(dir_ / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      for (int i = 0; i < 64 && filler; ++i) filler << block << std::flush;
      return true;
    }
    immutable_ = run_program({"chattr", "+i", dir_.string()}).status == 0;
    return immutable_;
  }
  const char* how() const { return mounted_ ? "a full tmpfs" : "an immutable directory"; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  bool immutable_ = false;
};

// A process's descriptor limit lowered to the lowest descriptor number it does not use, so that it cannot
// open one more descriptor of any kind; put back when the guard goes.
class NoMoreDescriptors {
 public:
  explicit NoMoreDescriptors(pid_t pid) : pid_(pid) {
    if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old_) != 0) return;
    std::vector<int> used;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end; it.increment(ec))
      used.push_back(std::stoi(it->path().filename().string()));
    std::sort(used.begin(), used.end());
    rlim_t lowest_free = 0;
    for (int fd : used)
      if (static_cast<rlim_t>(fd) == lowest_free) ++lowest_free;
    rlimit lowered = old_;
    lowered.rlim_cur = lowest_free;
    lowered_ = ::prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) == 0;
  }
  ~NoMoreDescriptors() {
    if (lowered_) ::prlimit(pid_, RLIMIT_NOFILE, &old_, nullptr);
  }
  NoMoreDescriptors(const NoMoreDescriptors&) = delete;
  NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;
  bool lowered() const { return lowered_; }

 private:
  pid_t pid_;
  rlimit old_{};
  bool lowered_ = false;
};

// A port held by a client: a socket bound to 127.0.0.1:<port> without address reuse and connected to a
// listener elsewhere. Nothing listens on the port, but no server can bind it.
class PortHeldByAClient {
 public:
  explicit PortHeldByAClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sockaddr_in peer = a;
    peer.sin_port = htons(peer_.port());
    held_ = fd_.valid() && peer_.ok() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  }
  bool held() const { return held_; }

 private:
  SilentListener peer_;
  orvik::platform::UniqueFd fd_;
  bool held_ = false;
};

bool leads_group(pid_t pid) {
  auto g = proc::process_group(pid);
  return g.ok() && *g == pid;
}

class ProcessTruth : public StackBusTest {
 protected:
  void SetUp() override {
    StackBusTest::SetUp();
    configured = {{"postgres", ports.postgres}, {"redis", ports.redis}, {"mosquitto", ports.mqtt},
                  {"orvik-core", ports.core}, {"orvik-web-app", ports.web}};
  }

  // The processes of a component: below the base and running its program.
  std::vector<pid_t> processes_of(const std::string& name) const {
    std::vector<pid_t> out;
    for (pid_t p : processes_below(bus->base())) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
      if (!ec && exe.filename() == kPrograms.at(name)) out.push_back(p);
    }
    return out;
  }
  bool runs(const std::string& name) const { return !processes_of(name).empty(); }
  // Its main processes, without those it forks (database backends come and go with each login).
  std::vector<pid_t> roots_of(const std::string& name) const {
    const auto all = processes_of(name);
    std::vector<pid_t> out;
    for (pid_t p : all) {
      const std::string stat = read_text("/proc/" + std::to_string(p) + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long parent = 0;
      if (std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &parent) != 2) continue;
      if (std::find(all.begin(), all.end(), static_cast<pid_t>(parent)) == all.end()) out.push_back(p);
    }
    return out;
  }

  void install(const std::string& name) {
    const std::string extra = name == "orvik-core" || name == "orvik-web-app" ? R"(,"version":"1.0.0")" : "";
    Answer a = post("/reinitialize", named(name, extra + R"(,"force":true)"));
    ASSERT_EQ(a.status, 200) << name << ": " << a.body;
  }
  void start(const std::string& name) {
    Answer a = post("/start", named(name));
    ASSERT_EQ(a.status, 200) << name << ": " << a.body;
    ASSERT_EQ(status(name), "running");
  }

  // The agreement checked after every row.
  void expect_agreement(const std::string& name, bool expect_running) {
    SCOPED_TRACE("agreement of " + name);
    const std::string state = status(name);
    EXPECT_EQ(runs(name), expect_running) << "status " << state;
    if (state == "running") {
      EXPECT_TRUE(runs(name));
      auto holder = proc::tcp_listener_pid(configured.at(name));
      ASSERT_TRUE(holder.ok()) << holder.error().text();
      ASSERT_TRUE(holder->has_value()) << "nobody listens on " << configured.at(name);
      const auto own = processes_of(name);
      EXPECT_NE(std::find(own.begin(), own.end(), **holder), own.end())
          << "port " << configured.at(name) << " is held by pid " << **holder;
    }
    if (!runs(name)) {
      EXPECT_NE(state, "running");
    }
    expect_nothing_deleted_under_a_process();
  }
  // No process below the root works in a deleted directory or holds a deleted file below the base.
  void expect_nothing_deleted_under_a_process() const {
    const std::string base = bus->base().string() + "/";
    for (pid_t p : processes_below(bus->base())) {
      const fs::path dir = "/proc/" + std::to_string(p);
      std::vector<fs::path> links{dir / "cwd"};
      std::error_code ec;
      for (fs::directory_iterator it(dir / "fd", ec), end; !ec && it != end; it.increment(ec)) links.push_back(it->path());
      for (const fs::path& link : links) {
        std::error_code rl;
        const std::string target = fs::read_symlink(link, rl).string();
        if (rl || target.rfind(base, 0) != 0) continue;
        EXPECT_FALSE(target.ends_with(" (deleted)")) << "pid " << p << " " << link << " -> " << target;
      }
    }
  }

  // Puts a value into public.toml as an edit by hand would, past the check /modify runs. A reconfigure reads
  // the file itself (and judges it as /modify judges a value); for the other requests, `reread` has the
  // program start again, as start-up reads the file as it is (the servers of Redis, the broker and the
  // database run on; the core application, which the program runs itself, would not).
  void set_by_hand(const std::string& name, const std::string& field, const std::string& value, bool reread) {
    using Store = orvik::orvikconfig::OrvikConfigInstance;
    const std::map<std::string, std::function<orvik::Status(Store&)>> setters{
        {"redis", [&](Store& s) { return s.set_redis_config(field, value); }},
        {"mosquitto", [&](Store& s) { return s.set_mosquitto_config(field, value); }},
        {"postgres", [&](Store& s) { return s.set_postgres_config(field, value); }},
        {"orvik-core", [&](Store& s) { return s.set_orvik_core_config(field, value); }}};
    Store file(root() / "runtime");
    ASSERT_TRUE(file.loaded());
    const orvik::Status set = setters.at(name)(file);
    ASSERT_TRUE(set.ok()) << set.error().text();
    if (!reread) return;
    ASSERT_EQ(bus->stop_program(), 0);
    ASSERT_TRUE(bus->start());
  }

  std::map<std::string, std::uint16_t> configured;
};

// A port or password changed by /modify, any number of status checks, then each request. The server that
// ran is never left running under a success that says otherwise, never stopped by a start, and never
// loses its data directory while it runs.
TEST_F(ProcessTruth, ModifyThenEachRequestActsOnTheServerThatRuns) {
  struct Row {
    std::string name;
    std::string field;          // modified; "port"/"dbport" get a free port, others a new text
    std::string request;        // "/start", "/reconfigure" or "/uninstall"
    int answer;                 // HTTP status of the request
    bool runs_after;            // a server of the component runs afterwards
    std::string status_after;   // what /status reads afterwards
    bool new_port_after;        // it listens on the modified port
  };
  const std::vector<Row> rows{
      {"redis", "port", "/start", 200, true, "running", true},
      {"redis", "port", "/reconfigure", 200, true, "running", true},
      {"redis", "port", "/uninstall", 200, false, "stopped", false},
      {"mosquitto", "port", "/start", 200, true, "running", true},
      {"mosquitto", "port", "/reconfigure", 200, true, "running", true},
      {"mosquitto", "port", "/uninstall", 200, false, "stopped", false},
      {"orvik-core", "port", "/reconfigure", 200, true, "running", true},
      // The server keeps the password it had: the configured login fails, and neither request stops it.
      {"postgres", "dbpassword", "/start", 500, true, "stopped", false},
      {"postgres", "dbpassword", "/uninstall", 200, false, "initialized", false},
  };
  ASSERT_TRUE(bus->start());
  std::map<std::string, bool> installed;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name + " " + r.field + " then " + r.request);
    if (!installed[r.name]) {
      install(r.name);
      installed[r.name] = true;
    }
    start(r.name);
    const auto before = roots_of(r.name);
    const std::uint16_t old_port = configured.at(r.name);
    const std::string value = r.field == "dbpassword" ? "changed-Pw-" + std::to_string(::getpid()) : std::to_string(free_port());
    ASSERT_EQ(post("/modify", modify_body(r.name, r.field, value)).status, 200);
    if (r.field != "dbpassword") configured[r.name] = static_cast<std::uint16_t>(std::stoi(value));
    // The server runs on as it was; the checks may read it as stopped (its liveness test uses the new
    // section).
    for (int i = 0; i < 2; ++i) (void)status(r.name);
    EXPECT_EQ(roots_of(r.name), before);

    Answer a = post(r.request, named(r.name));
    EXPECT_EQ(a.status, r.answer) << a.body;
    EXPECT_EQ(status(r.name), r.status_after);
    EXPECT_EQ(runs(r.name), r.runs_after);
    if (r.runs_after && r.new_port_after) {
      EXPECT_TRUE(port_accepts(configured.at(r.name)));
      EXPECT_FALSE(port_accepts(old_port));
    }
    if (r.request == "/start" && r.answer != 200) {
      EXPECT_EQ(roots_of(r.name), before) << "a start stopped it";
    }
    if (r.request == "/uninstall") installed[r.name] = false;
    if (r.name == "postgres") {
      // A cluster goes only once its server has ended.
      EXPECT_EQ(fs::exists(root() / "runtime/postgresql/db"), r.runs_after);
    }
    expect_agreement(r.name, r.runs_after);
    if (r.field == "dbpassword" && r.runs_after) {
      // Back to the password the server has, so that the next row starts from a server that answers.
      ASSERT_EQ(post("/modify", modify_body(r.name, r.field, "pg-Pw-5a7c1e93")).status, 200);
      ASSERT_EQ(status(r.name), "running");
    }
  }
}

// The stop request after such a change. The status it refreshes reads "stopped" (the liveness test uses
// the new section) while the server runs; the component table must hand the stop to the manager whatever
// that status says (the manager's stop ends the server it started, whatever state it recorded).
TEST_F(ProcessTruth, ModifyThenStopEndsTheServerThatRuns) {
  ASSERT_TRUE(bus->start());
  for (const auto& [name, field] : std::vector<std::pair<std::string, std::string>>{
           {"redis", "port"}, {"mosquitto", "port"}, {"postgres", "dbpassword"}}) {
    SCOPED_TRACE(name);
    install(name);
    start(name);
    const std::string value = field == "dbpassword" ? std::string("changed-Pw") : std::to_string(free_port());
    ASSERT_EQ(post("/modify", modify_body(name, field, value)).status, 200);
    EXPECT_EQ(post("/stop", named(name)).status, 200);
    EXPECT_FALSE(runs(name));
    expect_agreement(name, false);
  }
}

// Another program on the broker's or the web application's port: the start fails naming it, nothing of
// ours runs, and the status never reads "running".
TEST_F(ProcessTruth, AForeignListenerIsNeverOurComponentRunning) {
  ASSERT_TRUE(bus->start());
  for (const std::string name : {"mosquitto", "orvik-web-app"}) {
    SCOPED_TRACE(name);
    install(name);
    // Another program on the component's port: a listener held by this test process.
    SilentListener other({.port = configured.at(name)});
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(status(name), "stopped");
    Answer a = post("/start", named(name));
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_NE(error_text(a.body).find("port " + std::to_string(configured.at(name)) + " is held by pid " +
                                      std::to_string(::getpid())),
              std::string::npos)
        << a.body;
    EXPECT_EQ(status(name), "stopped");
    EXPECT_EQ(post("/stop", named(name)).status, 200);
    expect_agreement(name, false);
  }
}

// nginx's master killed: a worker keeps the port, but without its master it is no running web application.
// The status reads "stopped"; a start ends the worker (the group the launched master led is ours) and
// launches a new master; a stop ends the worker too, and the port is free afterwards.
TEST_F(ProcessTruth, AWorkerThatOutlivesItsMasterIsNotRunning) {
  ASSERT_TRUE(bus->start());
  install("orvik-web-app");
  for (const std::string request : {"/start", "/stop"}) {
    SCOPED_TRACE(request);
    start("orvik-web-app");
    const auto master = static_cast<pid_t>(std::stol(read_text(root() / "runtime/orvik-web-app/orvik-web-app.pid")));
    const auto workers = proc::children(master);
    ASSERT_FALSE(workers.empty()) << "no worker";
    ASSERT_EQ(::kill(master, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return !proc::process_running(master); }));
    ASSERT_TRUE(port_accepts(ports.web)) << "the worker holds the port";
    EXPECT_EQ(status("orvik-web-app"), "stopped");

    Answer a = post(request, named("orvik-web-app"));
    EXPECT_EQ(a.status, 200) << a.body;
    for (pid_t w : workers) EXPECT_FALSE(proc::process_running(w)) << "worker " << w;
    if (request == "/start") {
      const auto launched =
          static_cast<pid_t>(std::stol(read_text(root() / "runtime/orvik-web-app/orvik-web-app.pid")));
      EXPECT_NE(launched, master);
      EXPECT_TRUE(proc::process_running(launched));
      EXPECT_EQ(status("orvik-web-app"), "running");
      expect_agreement("orvik-web-app", true);
    } else {
      EXPECT_FALSE(port_accepts(ports.web));
      EXPECT_EQ(status("orvik-web-app"), "stopped");
      expect_agreement("orvik-web-app", false);
    }
  }
}

// The component's account can write any pid into the pid files below its runtime directory. A stop never
// signals what such a file names unless it is ours: the processes it names here (started by this test, in
// sessions of their own, some as root, one as the account itself) stay alive, and the stop ends the
// component's real processes, so that the "stopped" it reads afterwards is true.
TEST_F(ProcessTruth, AForgedPidFileNeverDecidesWhatIsSignalled) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  enum class Foreign { RootGroup, AccountNginx, RootNginx, RootNode };
  const std::map<Foreign, std::string> kinds{{Foreign::RootGroup, "a root process group"},
                                             {Foreign::AccountNginx, "the account's own nginx"},
                                             {Foreign::RootNginx, "an nginx run by root"},
                                             {Foreign::RootNode, "a node run by root"}};
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, Foreign>> forged;  // file below the root, what it names
    bool started;  // the component runs when the files are forged
    // The service restarted after the start: it knows the nginx it launched from its launch record only.
    bool restart;
  };
  const std::string web = "runtime/orvik-web-app/";
  const std::vector<Row> rows{
      {"orvik-web-app", {{web + "orvik-web-app.pid", Foreign::RootGroup}, {web + "logs/nginx.pid", Foreign::AccountNginx}},
       true, true},
      {"orvik-web-app", {{web + "logs/nginx.pid", Foreign::AccountNginx}}, true, false},
      {"orvik-web-app", {{web + "logs/nginx.pid", Foreign::RootNginx}}, true, true},
      {"orvik-core", {{"runtime/orvik-core/orvik-core.pid", Foreign::RootNode}}, false, false},
  };
  ASSERT_TRUE(bus->start());
  std::map<std::string, bool> installed;
  for (const Row& r : rows) {
    std::string what = r.name + (r.started ? " running" : " stopped") + (r.restart ? ", service restarted" : "");
    for (const auto& [file, kind] : r.forged) what += ", " + file + " naming " + kinds.at(kind);
    SCOPED_TRACE(what);
    if (!installed[r.name]) {
      install(r.name);
      installed[r.name] = true;
    }
    if (r.started) start(r.name);
    const auto ours = processes_of(r.name);
    ASSERT_EQ(ours.empty(), !r.started);
    if (r.restart) {
      ASSERT_EQ(bus->stop_program(), std::optional<int>(0));
      ASSERT_TRUE(bus->start());
      ASSERT_EQ(status(r.name), "running");
    }

    // Each file names another process, in a session (and group) of its own.
    std::vector<ChildProcess> others;
    std::vector<pid_t> foreign;
    for (const auto& [file, kind] : r.forged) {
      const fs::path dir = bus->base() / ("other-" + std::to_string(others.size()));
      fs::create_directories(dir);
      ASSERT_EQ(::chown(dir.c_str(), service_account_uid(), static_cast<gid_t>(-1)), 0);
      const std::uint16_t other_port = free_port();
      Launch launch;
      std::string program;  // the file name of what it runs
      switch (kind) {
        case Foreign::RootGroup:
          program = "sleep";
          launch.argv = {"setsid", "sleep", "600"};
          break;
        case Foreign::AccountNginx:
        case Foreign::RootNginx:
          // This installation's nginx, run by the account itself or by root, serving another port.
          write_text(dir / "nginx.conf",
                     "daemon off;\nworker_processes 1;\npid " + dir.string() + "/nginx.pid;\nerror_log " +
                         dir.string() + "/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " +
                         dir.string() + ";\n proxy_temp_path " + dir.string() + ";\n fastcgi_temp_path " + dir.string() +
                         ";\n uwsgi_temp_path " + dir.string() + ";\n scgi_temp_path " + dir.string() +
                         ";\n server { listen 127.0.0.1:" + std::to_string(other_port) + "; return 204; }\n}\n");
          program = "nginx";
          launch.argv = {"setsid"};
          if (kind == Foreign::AccountNginx)
            launch.argv.insert(launch.argv.end(), {"setpriv", "--reuid=" + std::to_string(service_account_uid()),
                                                   "--regid=" + std::to_string(service_account_uid()),
                                                   "--clear-groups"});
          launch.argv.insert(launch.argv.end(),
                             {(root() / "assets/nginx/nginx").string(), "-c", (dir / "nginx.conf").string()});
          break;
        case Foreign::RootNode:
          program = "node";
          launch.argv = {"setsid", (root() / "assets/nodejs/node").string(), "-e", "setInterval(() => {}, 1e6)"};
          break;
      }
      others.emplace_back(launch);
      const pid_t leader = others.back().pid();
      ASSERT_TRUE(wait_until([&] {
        auto image = proc::image_path(leader);
        return image.ok() && image->filename() == program && proc::process_running(leader) &&
               (program != "nginx" || port_accepts(other_port));
      })) << "the other process did not come up";
      for (pid_t p : proc::group_members(leader)) foreign.push_back(p);
      write_text(root() / file, std::to_string(leader) + "\n");
    }

    Answer a = post("/stop", named(r.name));
    EXPECT_EQ(a.status, 200) << a.body;
    for (pid_t p : foreign) EXPECT_TRUE(proc::process_running(p)) << "pid " << p << " was signalled";
    for (pid_t p : ours) EXPECT_FALSE(proc::process_running(p)) << "pid " << p << " of ours still runs";
    EXPECT_FALSE(port_accepts(configured.at(r.name)));
    EXPECT_EQ(status(r.name), "stopped");

    for (ChildProcess& other : others) {
      ::kill(-other.pid(), SIGKILL);
      other.wait();
    }
    for (const auto& forged : r.forged) {
      std::error_code ec;
      fs::remove(root() / forged.first, ec);
    }
    expect_agreement(r.name, false);
  }
}

// The service cannot open one more descriptor: no pipe, socket, /proc file or pid file for its probes and no
// program start. Every status answer on a connection opened before is then the truth or an error naming
// the cause, never a state read from a probe that did not run; with descriptors back, the truth again.
TEST_F(ProcessTruth, AStatusCheckThatCannotRunIsAnErrorNeverAState) {
  struct Row {
    std::string name;
    std::string truth;  // the answer once its checks can run
  };
  const std::string all_running =
      "{\n"
      "                postgres: running,\n"
      "                core: running,\n"
      "                mqtt: running,\n"
      "                webapp: running,\n"
      "                redis: running,\n"
      "            }";
  const std::vector<Row> rows{{"postgres", "running"}, {"redis", "running"},     {"mosquitto", "running"},
                              {"orvik-core", "running"}, {"orvik-web-app", "running"}, {"all", all_running}};
  ASSERT_TRUE(bus->start());
  for (const std::string name : {"postgres", "redis", "mosquitto", "orvik-core", "orvik-web-app"}) {
    install(name);
    start(name);
  }
  // One connection for each row, opened while the service can still accept it.
  std::vector<std::unique_ptr<orvik::wire::Conn>> early;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    early.push_back(std::make_unique<orvik::wire::Conn>(bus->port()));
    ASSERT_TRUE(early.back()->ok());
    // The service has taken the connection before its limit goes down.
    ASSERT_TRUE(early.back()->send(
        orvik::wire::request("GET", "/alive", "Host: 127.0.0.1:" + std::to_string(bus->port()) + "\r\n")));
    ASSERT_EQ(early.back()->read().status, 200);
  }
  {
    NoMoreDescriptors full(bus->pid());
    ASSERT_TRUE(full.lowered());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      SCOPED_TRACE("status of " + r.name + " without descriptors");
      ASSERT_TRUE(early[i]->send(orvik::wire::json_post("/status", named(r.name), bus->port())));
      const orvik::wire::RawResponse a = early[i]->read(120s);
      ASSERT_NE(a.status, 0) << "no answer";
      if (a.status == 200) {
        EXPECT_EQ(a.body, r.truth);
      } else {
        EXPECT_EQ(a.status, 500) << a.body;
        const std::string why = error_text(a.body);
        if (r.name != "all") {
          EXPECT_EQ(why.rfind(r.name + ": ", 0), 0u) << why;
        }
        EXPECT_NE(why.find("the status check could not run"), std::string::npos) << why;
        EXPECT_NE(why.find(std::strerror(EMFILE)), std::string::npos) << why;
      }
    }
  }
  for (const Row& r : rows) EXPECT_EQ(status(r.name), r.truth) << r.name;
  for (const std::string name : {"postgres", "redis", "mosquitto", "orvik-core", "orvik-web-app"})
    expect_agreement(name, true);
}

// A start whose program ends at once (its port held by a client socket) fails at once, naming the end (and
// the exit status where the program was our child), instead of after the whole start time-out; nothing of
// the component runs afterwards.
TEST_F(ProcessTruth, AStartWhoseProgramEndsAtOnceFailsAtOnce) {
  struct Row {
    std::string name;
    std::string ended;  // in the error
  };
  const std::vector<Row> rows{
      {"redis", "redis: manager: Redis service ended right after its start; its log: "},
      {"mosquitto", "mosquitto: manager: Mosquitto service ended right after its start; its log: "},
      {"orvik-core", "orvik-core: the application ended right after its start (exit status: "},
  };
  ASSERT_TRUE(bus->start());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    install(r.name);
    PortHeldByAClient client(configured.at(r.name));
    ASSERT_TRUE(client.held());
    Answer a = post("/start", named(r.name));
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_NE(error_text(a.body).find(r.ended), std::string::npos) << a.body;
    EXPECT_EQ(status(r.name), "stopped");
    expect_agreement(r.name, false);
  }
}

// The core application's kill-on-close job once the account has ended the node it holds: the service reaps
// the node, its pid (the group's id) becomes free, and a root process comes to lead a group with that id.
// Whatever closes the job afterwards (a start, a stop, the service's own end) never reaches that group.
TEST_F(ProcessTruth, TheJobNeverKillsAGroupThatGotItsIdAgain) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  enum class Closes { Start, Stop, ServiceEnd };
  struct Row {
    std::string what;
    Closes closes;
  };
  const std::vector<Row> rows{
      {"/start", Closes::Start}, {"/stop", Closes::Stop}, {"the service's end", Closes::ServiceEnd}};
  ASSERT_TRUE(bus->start());
  install("orvik-core");
  for (const Row& r : rows) {
    SCOPED_TRACE("the job closed by " + r.what);
    if (!bus->running()) {
      ASSERT_TRUE(bus->start());
    }
    start("orvik-core");
    const auto node = static_cast<pid_t>(std::stol(read_text(root() / "runtime/orvik-core/orvik-core.pid")));
    ASSERT_TRUE(leads_group(node)) << "the node leads the job's group";

    // The account ends its own node; a reinitialization (no force: nothing of ours runs) reaps it.
    const std::string uid = std::to_string(service_account_uid());
    ASSERT_EQ(run_program({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "kill", "-KILL",
                           std::to_string(node)})
                  .status,
              0);
    ASSERT_TRUE(wait_until([&] { return !proc::process_running(node) && !port_accepts(ports.core); }));
    // A node whose threads are still ending cannot be reaped yet: the request comes again until it was.
    ASSERT_TRUE(wait_until(
        [&] {
          Answer re = post("/reinitialize", named("orvik-core", R"(,"version":"1.0.0")"));
          EXPECT_EQ(re.status, 200) << re.body;
          return !fs::exists("/proc/" + std::to_string(node));
        },
        30s, 200ms))
        << "the node was not reaped";

    // A root process that leads a group with the node's id: a sleep in a session of its own.
    auto decoy = start_with_pid(node, Launch{.argv = {"setsid", "sleep", "600"}});
    if (!decoy) GTEST_SKIP() << "could not start a process with pid " << node;
    ASSERT_TRUE(wait_until([&] {
      auto image = proc::image_path(node);
      return leads_group(node) && image.ok() && image->filename() == "sleep";
    }));
    auto started = proc::process_start_time(node);
    ASSERT_TRUE(started.ok());
    const std::uint64_t since = *started;
    switch (r.closes) {
      case Closes::Start:
        start("orvik-core");
        break;
      case Closes::Stop:
        EXPECT_EQ(post("/stop", named("orvik-core")).status, 200);
        break;
      case Closes::ServiceEnd: {
        // The job's keepers: forks of the service that act once it has gone.
        std::vector<pid_t> keepers;
        for (pid_t c : proc::children(bus->pid())) {
          std::error_code ec;
          auto image = proc::image_path(c);
          if (image.ok() && fs::equivalent(*image, ORVIK_BUS_PROGRAM, ec)) keepers.push_back(c);
        }
        EXPECT_FALSE(keepers.empty()) << "no keeper";
        EXPECT_EQ(bus->stop_program(), std::optional<int>(0));
        for (pid_t k : keepers) EXPECT_TRUE(wait_until([&] { return !proc::process_running(k); })) << "keeper " << k;
        break;
      }
    }
    EXPECT_TRUE(proc::process_running_since(node, since)) << "the root group " << node << " was killed";
    if (bus->running()) {
      EXPECT_EQ(post("/stop", named("orvik-core")).status, 200);
    }
    EXPECT_TRUE(proc::process_running_since(node, since)) << "the root group " << node << " was killed";
  }
}

// What postmaster.pid says is the account's to write: removed, a FIFO, or naming processes that are not
// PostgreSQL (init, this test, another root process). The status still reads the server that runs, and a
// stop either ends that server or fails: never a success while it serves, and nothing else signalled. (A
// server whose postmaster.pid is a FIFO hangs in its own shutdown reading it: that stop fails.)
TEST_F(ProcessTruth, APostmasterPidFileNeverMakesAStopFalse) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  enum class Forged { Removed, Fifo, Init, ThisTest, OtherRoot };
  struct Row {
    std::string what;
    Forged forged;
    bool restart;      // the service restarted after the start: it knows the server from its record only
    bool drop_record;  // and that record is gone too (a server started before records were kept)
  };
  const std::vector<Row> rows{
      {"removed", Forged::Removed, false, false},
      {"a FIFO", Forged::Fifo, true, false},
      {"naming pid 1", Forged::Init, false, false},
      {"naming this test", Forged::ThisTest, false, false},
      {"naming another root process", Forged::OtherRoot, false, false},
      {"removed, without a record", Forged::Removed, true, true},
  };
  ASSERT_TRUE(bus->start());
  install("postgres");
  const fs::path pid_file = root() / "runtime/postgresql/db/postmaster.pid";
  for (const Row& r : rows) {
    SCOPED_TRACE("postmaster.pid " + r.what + (r.restart ? ", service restarted" : ""));
    start("postgres");
    const auto servers = roots_of("postgres");
    ASSERT_EQ(servers.size(), 1u);
    if (r.restart) {
      ASSERT_EQ(bus->stop_program(), std::optional<int>(0));
      ASSERT_TRUE(bus->start());
    }
    if (r.drop_record) fs::remove(bus->platform_dir() / "launches/postgresql.json");

    std::optional<ChildProcess> other;
    std::optional<pid_t> forged;
    fs::remove(pid_file);
    switch (r.forged) {
      case Forged::Removed:
        break;
      case Forged::Fifo:
        ASSERT_EQ(::mkfifo(pid_file.c_str(), 0600), 0);
        ASSERT_EQ(::chown(pid_file.c_str(), service_account_uid(), static_cast<gid_t>(-1)), 0);
        break;
      case Forged::Init:
        forged = 1;
        break;
      case Forged::ThisTest:
        forged = ::getpid();
        break;
      case Forged::OtherRoot:
        other.emplace(Launch{.argv = {"setsid", "sleep", "600"}});
        forged = other->pid();
        ASSERT_TRUE(wait_until([&] { return leads_group(*forged); }));
        break;
    }
    if (forged) {
      write_text(pid_file, std::to_string(*forged) + "\n" + (root() / "runtime/postgresql/db").string() + "\n");
    }

    EXPECT_EQ(status("postgres"), "running");
    Answer a = post("/stop", named("postgres"));
    if (a.status == 200) {
      EXPECT_FALSE(runs("postgres")) << "a stop answered 200 while the server runs";
      EXPECT_FALSE(port_accepts(ports.postgres));
      EXPECT_EQ(status("postgres"), "stopped");
    } else {
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_EQ(roots_of("postgres"), servers);
    }
    if (other) {
      EXPECT_TRUE(proc::process_running(other->pid())) << "another root process was signalled";
    }

    std::error_code ec;
    fs::remove(pid_file, ec);
    if (runs("postgres")) {
      for (pid_t p : processes_of("postgres")) ::kill(p, SIGKILL);
      ASSERT_TRUE(wait_until([&] { return !runs("postgres"); }));
      // Its socket lock names a pid that may stay a zombie here for a while: a new server would wait on it.
      for (const auto& e : fs::directory_iterator(root() / "runtime/postgresql/unix")) fs::remove(e.path());
    }
    expect_agreement("postgres", false);
  }
}

// A version the repository does not have: the working installation stays installed and running.
TEST_F(ProcessTruth, AMissingVersionLeavesTheInstallationAsItWas) {
  ASSERT_TRUE(bus->start());
  install("orvik-web-app");
  start("orvik-web-app");
  const auto before = roots_of("orvik-web-app");
  Answer a = post("/reinitialize", named("orvik-web-app", R"(,"version":"9.9.9","force":true,"purge":true)"));
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_TRUE(fs::exists(root() / "assets/orvik-web-app/index.html"));
  EXPECT_EQ(roots_of("orvik-web-app"), before);
  EXPECT_EQ(status("orvik-web-app"), "running");
  expect_agreement("orvik-web-app", true);
}

// A change that cannot be written is not kept: the store, the file and the next start of the component
// agree on the old value.
TEST_F(ProcessTruth, AModifyThatCannotBeWrittenChangesNothing) {
  ASSERT_TRUE(bus->start());
  install("redis");
  // The store follows a configuration directory inside the root that cannot grow.
  FullDirectory small(root() / "small");
  ASSERT_TRUE(small.prepare("public.toml", read_text(root() / "runtime/public.toml")));
  ASSERT_EQ(post("/reconfigure", "{\"name\":\"redis\",\"file_path\":\"" + (root() / "small").string() + "\"}").status,
            200);
  const std::string file_before = read_text(root() / "small/public.toml");
  ASSERT_TRUE(small.fill()) << "neither a tmpfs nor an immutable directory here";
  SCOPED_TRACE(small.how());
  const std::uint16_t refused = free_port();
  Answer a = post("/modify", modify_body("redis", "port", std::to_string(refused)));
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(read_text(root() / "small/public.toml"), file_before);
  // The next start writes the old port into redis.conf, as public.toml says.
  start("redis");
  EXPECT_TRUE(port_accepts(ports.redis));
  EXPECT_FALSE(port_accepts(refused));
  const std::string conf = read_text(root() / "runtime/redis/redis.conf");
  EXPECT_NE(conf.find(std::to_string(ports.redis)), std::string::npos);
  EXPECT_EQ(conf.find(std::to_string(refused)), std::string::npos);
  expect_agreement("redis", true);
}

// A reconfigure whose file_path names a directory without public.toml leaves the store on its file:
// later modifications land there.
TEST_F(ProcessTruth, AReloadThatFailsKeepsTheStoreOnItsFile) {
  ASSERT_TRUE(bus->start());
  fs::create_directories(root() / "nothing-here");
  Answer a = post("/reconfigure", "{\"name\":\"redis\",\"file_path\":\"" + (root() / "nothing-here").string() + "\"}");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(post("/modify", modify_body("redis", "host", "127.0.0.1")).status, 200);
  EXPECT_EQ(post("/modify", modify_body("orvik-core", "server_name", "kept.example")).status, 200);
  EXPECT_NE(read_text(root() / "runtime/public.toml").find("kept.example"), std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "nothing-here/public.toml"));
}

// What a killed run left half-written (downloads, unpack directories, temporary copies of files that hold
// secrets) is gone after the next start-up; files of other names stay.
TEST_F(ProcessTruth, AKilledRunsLeftoversAreRemovedAtStartUp) {
  const fs::path r = root();
  const std::vector<fs::path> leftovers{r / "tmp/.redis-8.10.2.zip.part-Ab12Cd",
                                        r / "assets/.orvik-core.unpack-Zz9Yy8",
                                        r / "runtime/.public.toml.tmpQw3Er4",
                                        r / "runtime/redis/.redis.conf.tmpAAAAAA",
                                        r / "assets/mosquitto/.bramel-go-auth_2.0.17.dll.copy-x1Y2z3"};
  const std::vector<fs::path> kept{r / "tmp/notes.part-Ab12Cd", r / "runtime/.public.toml.tmp",
                                   r / "runtime/redis/.redis.conf.tmpAAAAA", r / "assets/.hidden"};
  for (const fs::path& p : leftovers) write_text(p.filename().string().find("unpack") != std::string::npos ? p / "main.js" : p, "secret-ish");
  for (const fs::path& p : kept) write_text(p, "kept");
  ASSERT_TRUE(bus->start());
  for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_NE(bus->log_text().find("removed leftover"), std::string::npos);
}

// What a refused value must leave as it was: the files the component reads (the configuration file, the
// cluster directory with its backups beside it), listed with their contents.
std::map<std::string, std::string> component_files(const fs::path& root, const std::string& name) {
  std::map<std::string, std::string> out;
  const std::map<std::string, fs::path> kept{{"redis", "runtime/redis"},
                                             {"mosquitto", "runtime/mosquitto"},
                                             {"postgres", "runtime/postgresql"},
                                             {"orvik-core", "runtime/orvik-core"}};
  for (const auto& entry : fs::directory_iterator(root / kept.at(name))) {
    const std::string file = entry.path().filename().string();
    const bool read = file.ends_with(".conf") || file == "db";
    out[file] = !read ? "" : file == "db" ? read_text(entry.path() / "PG_VERSION") : read_text(entry.path());
  }
  return out;
}

// Each value a component cannot take whole, sent by /modify to a running component and then each request
// that would use it. /modify refuses it by the rule of those requests, naming the field, with nothing written
// (a port another program holds is no property of the value: that one it writes). Put into the file by hand,
// each request refuses it with a clear error naming the field, and the component stays as it was: the same
// processes, listening where they did, the same files (no cluster moved aside or purged), and, with the value
// put back, the old login answers and a reconfigure succeeds.
TEST_F(ProcessTruth, ARefusedValueChangesNothing) {
  struct Row {
    std::string name;
    std::string field;
    std::string value;  // "taken": a port another program listens on
    std::string request;
    std::string extra = "";  // the request's other members
  };
  const std::string taken = "taken";
  const std::string nul_password = std::string("abc") + '\0' + "def";
  const std::vector<Row> rows{
      {"redis", "password", "x\ny", "/reconfigure"},
      {"redis", "password", "x\ny", "/start"},
      {"redis", "password", "x\ny", "/reinitialize", R"(,"force":true)"},
      {"redis", "host", "", "/reconfigure"},
      {"redis", "port", taken, "/reconfigure"},
      {"mosquitto", "dbpassword", "x\ny", "/reconfigure"},
      {"mosquitto", "host", "#x", "/reconfigure"},
      {"mosquitto", "host", "#x", "/start"},
      {"mosquitto", "host", " 127.0.0.1", "/reconfigure"},
      {"mosquitto", "host", "127.0.0.1 ", "/reconfigure"},
      {"mosquitto", "host", "", "/reconfigure"},
      {"mosquitto", "port", taken, "/reconfigure"},
      // Hosts neither the server nor its check could read: refused before the server is stopped.
      {"mosquitto", "host", "[::1]", "/reconfigure"},
      {"mosquitto", "host", "[::1]", "/start"},
      {"mosquitto", "host", "-h", "/reconfigure"},
      {"mosquitto", "host", "mqtt://127.0.0.1:1883", "/reconfigure"},
      {"redis", "host", "[::1]", "/reconfigure"},
      {"redis", "host", "[::1]", "/start"},
      {"redis", "host", "-h", "/reconfigure"},
      {"redis", "host", "redis://127.0.0.1:6379", "/reconfigure"},
      // Hosts a server here cannot bind: refused before the server is stopped.
      {"redis", "host", "::ffff:127.0.0.1", "/reconfigure"},
      {"redis", "host", "fe80::1", "/reconfigure"},
      {"redis", "host", "nowhere.invalid", "/reconfigure"},
      {"redis", "host", "203.0.113.1", "/reconfigure"},
      {"redis", "host", "203.0.113.1", "/start"},
      {"mosquitto", "host", "::ffff:127.0.0.1", "/reconfigure"},
      {"mosquitto", "host", "fe80::1", "/reconfigure"},
      {"mosquitto", "host", "nowhere.invalid", "/reconfigure"},
      {"mosquitto", "host", "203.0.113.1", "/reconfigure"},
      {"mosquitto", "host", "203.0.113.1", "/start"},
      {"postgres", "dbhost", "[::1]", "/reconfigure"},
      {"postgres", "dbpassword", nul_password, "/reinitialize", R"(,"force":true,"purge":true)"},
      {"postgres", "dbpassword", nul_password, "/reinitialize", R"(,"force":true)"},
      {"postgres", "dbpassword", nul_password, "/reconfigure"},
      {"postgres", "dbpassword", nul_password, "/start"},
      {"postgres", "dbuser", "pg_evil", "/reinitialize", R"(,"force":true,"purge":true)"},
      {"postgres", "dbuser", "pg_evil", "/reinitialize", R"(,"force":true)"},
      {"postgres", "dbuser", std::string(64, 'u'), "/reinitialize", R"(,"force":true,"purge":true)"},
      {"postgres", "dbuser", "public", "/reinitialize", R"(,"force":true,"purge":true)"},
      {"postgres", "dbuser", "none", "/reinitialize", R"(,"force":true)"},
      {"orvik-core", "port", "70000", "/reconfigure"},
      {"orvik-core", "port", taken, "/reconfigure"},
  };
  const StackSecrets secrets;
  const std::map<std::pair<std::string, std::string>, std::string> originals{
      {{"redis", "password"}, secrets.redis_password},   {{"redis", "host"}, "127.0.0.1"},
      {{"redis", "port"}, std::to_string(ports.redis)},  {{"mosquitto", "dbpassword"}, secrets.mqtt_password},
      {{"mosquitto", "host"}, "127.0.0.1"},              {{"mosquitto", "port"}, std::to_string(ports.mqtt)},
      {{"postgres", "dbpassword"}, secrets.db_password}, {{"postgres", "dbuser"}, secrets.db_user},
      {{"postgres", "dbhost"}, "127.0.0.1"},
      {{"orvik-core", "port"}, std::to_string(ports.core)}};
  ASSERT_TRUE(bus->start());
  std::set<std::string> installed;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name + " " + r.field + " " + nlohmann::json(r.value).dump() + " then " + r.request + r.extra);
    if (installed.insert(r.name).second) install(r.name);
    if (status(r.name) != "running") start(r.name);
    const auto before = roots_of(r.name);
    const auto files_before = component_files(root(), r.name);
    SilentListener other;
    ASSERT_TRUE(other.ok());
    const std::string value = r.value == taken ? std::to_string(other.port()) : r.value;
    const std::string toml_before = read_text(root() / "runtime/public.toml");
    Answer modified = post("/modify", any_modify_body(r.name, r.field, value));
    if (r.value == taken) {
      ASSERT_EQ(modified.status, 200) << modified.body;
    } else {
      EXPECT_EQ(modified.status, 500) << modified.body;
      EXPECT_NE(error_text(modified.body).find(r.field), std::string::npos) << modified.body;
      EXPECT_EQ(read_text(root() / "runtime/public.toml"), toml_before);
      set_by_hand(r.name, r.field, value, r.request != "/reconfigure");
    }

    Answer a = post(r.request, named(r.name, r.extra));
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_NE(error_text(a.body).find(r.field), std::string::npos) << a.body;
    EXPECT_EQ(roots_of(r.name), before) << "the component was stopped or started again";
    EXPECT_TRUE(port_accepts(configured.at(r.name)));
    EXPECT_EQ(component_files(root(), r.name), files_before);

    ASSERT_EQ(post("/modify", any_modify_body(r.name, r.field, originals.at({r.name, r.field}))).status, 200);
    EXPECT_EQ(status(r.name), "running") << "the old login no longer answers";
    EXPECT_EQ(roots_of(r.name), before);
    expect_agreement(r.name, true);
  }
  for (const std::string& name : installed) {
    SCOPED_TRACE(name);
    Answer a = post("/reconfigure", named(name));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(status(name), "running");
    expect_agreement(name, true);
  }
}

// A host that passes the form of a host but that no server here can bind, in the store of a stopped Redis or
// broker: the start refuses it naming the field, starts nothing and leaves the configuration file as it was.
TEST_F(ProcessTruth, AStartOnAHostNoServerHereCanBindStartsNothing) {
  ASSERT_TRUE(bus->start());
  for (const std::string name : {"redis", "mosquitto"}) {
    install(name);
    const auto files_before = component_files(root(), name);
    for (const std::string host : {"::ffff:127.0.0.1", "fe80::1", "nowhere.invalid", "203.0.113.1"}) {
      SCOPED_TRACE(name + " on " + host);
      set_by_hand(name, "host", host, true);
      Answer a = post("/start", named(name));
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_NE(error_text(a.body).find("host cannot be bound here"), std::string::npos) << a.body;
      EXPECT_FALSE(runs(name));
      EXPECT_EQ(component_files(root(), name), files_before);
      expect_agreement(name, false);
    }
    ASSERT_EQ(post("/modify", modify_body(name, "host", "127.0.0.1")).status, 200);
    start(name);
    expect_agreement(name, true);
  }
}

// A reconfigure that fails once the server has stopped (its new port is held by a client socket: the value
// passes every check, but the server cannot bind it) answers why the start failed and puts the previous
// configuration back: the configuration file as it was, the server running on its previous port.
TEST_F(ProcessTruth, AReconfigureThatFailsAfterTheStopPutsTheServerBack) {
  struct Row {
    std::string name;
    std::string ended;  // in the error
    std::string conf;   // its configuration file below the root ("": none)
  };
  const std::vector<Row> rows{
      {"redis", "redis: manager: Redis service ended right after its start; its log: ", "runtime/redis/redis.conf"},
      {"mosquitto", "mosquitto: manager: Mosquitto service ended right after its start; its log: ",
       "runtime/mosquitto/mosquitto.conf"},
      {"orvik-core", "orvik-core: the application ended right after its start (exit status: ", ""},
  };
  ASSERT_TRUE(bus->start());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    install(r.name);
    start(r.name);
    const std::uint16_t port = configured.at(r.name);
    const std::string conf = r.conf.empty() ? "" : read_text(root() / r.conf);
    const std::uint16_t held = free_port();
    PortHeldByAClient client(held);
    ASSERT_TRUE(client.held());
    ASSERT_EQ(post("/modify", modify_body(r.name, "port", std::to_string(held))).status, 200);

    Answer a = post("/reconfigure", named(r.name));
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_NE(error_text(a.body).find(r.ended), std::string::npos) << a.body;
    if (!r.conf.empty()) {
      EXPECT_EQ(read_text(root() / r.conf), conf);
    }
    EXPECT_TRUE(runs(r.name));
    EXPECT_TRUE(port_accepts(port));
    // The store keeps the new port, as after a modify; given the port it runs on again, it reads running.
    ASSERT_EQ(post("/modify", modify_body(r.name, "port", std::to_string(port))).status, 200);
    EXPECT_EQ(status(r.name), "running");
    expect_agreement(r.name, true);
  }
}

// The stack's configured login into a database of the server on the port.
orvik::Result<orvik::postgresql::DbClient> db_login(std::uint16_t port, const std::string& dbname) {
  const StackSecrets secrets;
  return orvik::postgresql::DbClient::connect(
      {"127.0.0.1", port, secrets.db_user, secrets.db_password, dbname, std::chrono::seconds(10)});
}

// Whether the database holds PostGIS: asked in that database, as the core application finds it there.
bool has_postgis(std::uint16_t port, const std::string& dbname) {
  auto client = db_login(port, dbname);
  EXPECT_TRUE(client.ok()) << dbname << ": " << client.error().text();
  if (!client.ok()) return false;
  orvik::postgresql::QueryResult found;
  auto err = client->exec("SELECT 1 FROM pg_extension WHERE extname = 'postgis';", {}, &found);
  EXPECT_FALSE(err) << err->text;
  return !err && found.rows == 1;
}

// A database name change is answered 200 only with the database in place as the core application needs it:
// made when missing, PostGIS there when the database was there without it (the configured login then gets
// in at once), the server running on as it was.
TEST_F(ProcessTruth, ADatabaseNameChangeIsDoneAndAnsweredSo) {
  struct Row {
    std::string dbname;
    bool made_before;  // the database exists, without PostGIS, before the change
  };
  const Row rows[] = {{"other_db", false}, {"bare_db", true}};
  ASSERT_TRUE(bus->start());
  install("postgres");
  start("postgres");
  const auto before = roots_of("postgres");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.dbname);
    if (r.made_before) {
      auto admin = db_login(ports.postgres, "postgres");
      ASSERT_TRUE(admin.ok()) << admin.error().text();
      ASSERT_FALSE(admin->simple_query("CREATE DATABASE " + r.dbname + ";"));
      ASSERT_FALSE(has_postgis(ports.postgres, r.dbname));
    }
    ASSERT_EQ(post("/modify", modify_body("postgres", "dbname", r.dbname)).status, 200);
    Answer a = post("/reconfigure", named("postgres"));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(has_postgis(ports.postgres, r.dbname));
    EXPECT_EQ(roots_of("postgres"), before);
    EXPECT_EQ(status("postgres"), "running");
    expect_agreement("postgres", true);
  }
}

// The broker on a host name or an IPv6 address: it binds what its configuration names and its check reaches
// it there, so a reconfigure, the status and a start after a stop all see it running.
TEST_F(ProcessTruth, TheBrokerOnAnyHostItTakesPassesItsCheck) {
  ASSERT_TRUE(bus->start());
  install("mosquitto");
  start("mosquitto");
  for (const std::string host : {"localhost", "::1"}) {
    SCOPED_TRACE(host);
    ASSERT_EQ(post("/modify", modify_body("mosquitto", "host", host)).status, 200);
    Answer a = post("/reconfigure", named("mosquitto"));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(read_text(root() / "runtime/mosquitto/mosquitto.conf")
                  .find("listener " + std::to_string(ports.mqtt) + " " + host + "\n"),
              std::string::npos);
    EXPECT_EQ(status("mosquitto"), "running");
    expect_agreement("mosquitto", true);
    EXPECT_EQ(post("/stop", named("mosquitto")).status, 200);
    expect_agreement("mosquitto", false);
    a = post("/start", named("mosquitto"));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(status("mosquitto"), "running");
    expect_agreement("mosquitto", true);
  }
}

}  // namespace
