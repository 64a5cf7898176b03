// The orvik_bus program, started for real on a temporary root and driven over HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/path_text.h"
#include "orvik_settings.h"
#include "fixtures/bus_program.h"
#include "platform/fd.h"
#include "platform/services.h"
#include "support/files.h"
#include "support/guards.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using namespace orvik::testing;

// A connection to 127.0.0.1:port, or an empty handle.
orvik::platform::UniqueFd connect_to(std::uint16_t port) {
  orvik::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  auto pos = t.rfind('\n');
  return pos == std::string::npos ? t : t.substr(pos + 1);
}

class OrvikBusProgram : public ::testing::Test {
 protected:
  // Starts the program with its output in files; `cwd` empty: the test's own directory.
  void launch(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    Launch l;
    l.argv = {ORVIK_BUS_PROGRAM};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    l.cwd = cwd;
    l.out = stdout_;
    l.err = stderr_;
    program_ = ChildProcess(l);
    ASSERT_TRUE(program_.running());
  }

  // The same under one of prlimit's limits (soft and hard), such as "--nofile=64", on one processor: one
  // worker thread, so what the program holds at rest does not depend on the machine's cores.
  void launch_limited(const std::vector<std::string>& args, const std::string& limit) {
    Launch l;
    l.argv = {"taskset", "-c", "0", "prlimit", limit, ORVIK_BUS_PROGRAM};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    l.out = stdout_;
    l.err = stderr_;
    program_ = ChildProcess(l);
    ASSERT_TRUE(program_.running());
  }

  // The exit status (128 + signal when killed), or none when still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return program_.wait(limit); }

  void kill_program() { program_.kill(); }

  // Waits until GET /alive answers; fails when the program ends first.
  bool wait_ready(std::uint16_t port, std::chrono::milliseconds limit = 60s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (program_.wait(0ms)) {
        ADD_FAILURE() << "orvik_bus ended during start-up: " << read_text(stderr_);
        return false;
      }
      httplib::Client c("127.0.0.1", port);
      c.set_connection_timeout(1s);
      if (auto r = c.Get("/alive"); r && r->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "orvik_bus did not answer on port " << port;
    return false;
  }

  httplib::Result post(std::uint16_t port, const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60s);
    return c.Post(path.c_str(), body, "application/json");
  }

  void set_in_public_toml(const std::string& from, const std::string& to) {
    fs::path p = root_ / "conf" / "public.toml";
    std::string text = read_text(p);
    auto pos = text.find(from);
    ASSERT_NE(pos, std::string::npos) << from;
    text.replace(pos, from.size(), to);
    write_text(p, text);
  }

  // Redis's status checks held at a gate the test opens.
  HeldRedisCheck hold_redis_checks() { return HeldRedisCheck(root_, temp_.ports().redis, base_ / "redis_gate"); }

  std::string log_text() { return read_text(root_ / "tmp" / "orvik_bus.log"); }
  // The program's log holds `line` (the handler of a request logs its arrival, a manager each step).
  bool logged(const std::string& line) {
    return wait_until([&] { return log_text().find(line) != std::string::npos; }, 60s);
  }
  static std::string status_received(const std::string& name) {
    return "received status query request for Json(StatusAPIResquestBody { name: \"" + name + "\" })";
  }

  TempRoot temp_{TempRoot::Conf::Shipped};
  fs::path base_ = temp_.base(), root_ = temp_.path();
  fs::path stdout_ = base_ / "stdout.txt", stderr_ = base_ / "stderr.txt";
  ChildProcess program_;
};

TEST_F(OrvikBusProgram, FreshRootReportsEveryComponentUninitialized) {
  std::uint16_t port = free_port();
  launch({"--root-path", root_.string(), "--port", std::to_string(port)});
  ASSERT_TRUE(wait_ready(port));

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"name":"postgres"})", 200, "uninitialized"},
      {R"({"name":"redis"})", 200, "uninitialized"},
      {R"({"name":"mosquitto"})", 200, "uninitialized"},
      {R"({"name":"orvik-core"})", 200, "uninitialized"},
      {R"({"name":"orvik-web-app"})", 200, "uninitialized"},
      {R"(["redis"])", 200, "uninitialized"},
      {R"({"name":"all"})", 200, kAllUninitialized},
      {R"({"name":"ALL"})", 403, ""},
      {R"({"name":"core"})", 403, ""},
      {R"({"name":""})", 403, ""},
      {R"({"name":"redis "})", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post(port, "/status", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    EXPECT_FALSE(r->has_header("Content-Type"));
  }

  // A refused body never reaches the handler.
  auto bad = post(port, "/status", "{}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 409);
  EXPECT_EQ(bad->body, R"({"error":"Json deserialize error: missing field `name` at line 1 column 2"})");

  EXPECT_TRUE(fs::is_directory(root_ / "assets"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "runtime" / "public.toml"));
  EXPECT_NE(log_text().find("received status query request for Json(StatusAPIResquestBody { name: \"all\" })"),
            std::string::npos);
}

// Start-up creates the managers in the order core application, web application, broker, PostgreSQL, Redis
// (not the order of the status block), each followed by its first status check.
TEST_F(OrvikBusProgram, StartUpCreatesAndChecksTheManagersInTheirOrder) {
  std::uint16_t port = free_port();
  launch({"--root-path", root_.string(), "--port", std::to_string(port)});
  ASSERT_TRUE(wait_ready(port));
  const std::string log = log_text();
  const std::vector<std::string> in_order = {
      "OrvikCORE instance created.",
      "create Nginx dependency",
      "mosquitto: manager: new mosquitto instance created.",
      "mosquitto: manager: check_status: mosquitto binary not available.",
      "New postgres instance created.",
      "\"lib\" directory not found at",  // PostgreSQL's check
      "redis: manager: new redis instance created.",
      "redis: manager: check_status: redis-server not found.",
  };
  std::size_t after = 0;
  for (const std::string& line : in_order) {
    const std::size_t at = log.find(line, after);
    ASSERT_NE(at, std::string::npos) << "\"" << line << "\" not logged after what comes before it:\n" << log;
    after = at + line.size();
  }
}

TEST_F(OrvikBusProgram, AliveAndUnknownRoutes) {
  std::uint16_t port = free_port();
  launch({"--root-path", root_.string(), "--port", std::to_string(port)});
  ASSERT_TRUE(wait_ready(port));

  httplib::Client c("127.0.0.1", port);
  auto alive = c.Get("/alive");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
  EXPECT_EQ(alive->body, "Orvik Technologies");
  EXPECT_EQ(alive->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // Outside the route table (a path with the wrong method included): the framework's 404, empty body.
  for (std::string path : {"/alive", "/nothing", "/status/redis"}) {
    SCOPED_TRACE(path);
    auto r = post(port, path, R"({"name":"redis"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "");
  }
  auto get_status = c.Get("/status");
  ASSERT_TRUE(get_status);
  EXPECT_EQ(get_status->status, 404);
}

TEST_F(OrvikBusProgram, AliveAnswersWhileAStatusCheckHoldsTheManagerLock) {
  std::uint16_t port = free_port();
  launch({"--root-path", root_.string(), "--port", std::to_string(port)});
  ASSERT_TRUE(wait_ready(port));
  const HeldRedisCheck held = hold_redis_checks();

  std::atomic<bool> first_done{false};
  auto first = std::async(std::launch::async, [&] {
    auto r = post(port, "/status", R"({"name":"redis"})");
    first_done = true;
    return r ? r->body : std::string("no answer");
  });
  ASSERT_TRUE(held.wait_held()) << "the check of Redis never ran its client";
  // "all" waits for the same lock; the other components' checks run beside it.
  auto all = std::async(std::launch::async, [&] {
    auto r = post(port, "/status", R"({"name":"all"})");
    return r ? r->body : std::string("no answer");
  });
  std::vector<std::future<std::string>> others;
  for (const char* name : {"postgres", "mosquitto", "orvik-core", "orvik-web-app"}) {
    others.push_back(std::async(std::launch::async, [&, name] {
      auto r = post(port, "/status", std::string(R"({"name":")") + name + R"("})");
      return r ? r->body : std::string("no answer");
    }));
  }
  ASSERT_TRUE(logged(status_received("all")));
  ASSERT_FALSE(first_done.load()) << "the held check ended before /alive was asked";

  for (int i = 0; i < 5; ++i) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(2s);
    auto started = Clock::now();
    auto r = c.Get("/alive");
    ASSERT_TRUE(r) << "GET /alive got no answer while the Redis check held its lock";
    EXPECT_EQ(r->body, "Orvik Technologies");
    EXPECT_LT(Clock::now() - started, 2s);
  }
  for (auto& f : others) EXPECT_EQ(f.get(), "uninitialized");
  EXPECT_FALSE(first_done.load()) << "the held check ended before /alive was asked";
  EXPECT_EQ(all.wait_for(0s), std::future_status::timeout) << "\"all\" passed the held lock";

  held.open();
  EXPECT_EQ(first.get(), "stopped");
  std::string expected = kAllUninitialized;
  const std::string redis_line = "redis: uninitialized,";
  expected.replace(expected.find(redis_line), redis_line.size(), "redis: stopped,");
  EXPECT_EQ(all.get(), expected);
}

TEST_F(OrvikBusProgram, StopSignalWhileIdleEndsWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::uint16_t port = free_port();
    launch({"--root-path", root_.string(), "--port", std::to_string(port)});
    ASSERT_TRUE(wait_ready(port));
    ASSERT_EQ(::kill(program_.pid(), sig), 0);
    auto code = wait_exit(30s);
    ASSERT_TRUE(code.has_value()) << "still running after the stop signal";
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(port_accepts(port));
  }
  // From a console the dispatcher attempt fails, is logged, and the server served anyway.
  const std::string log = log_text();
  auto failed = log.find("ERROR - Failed to start service ");
  auto started = log.find("INFO - service started");
  ASSERT_NE(failed, std::string::npos) << log;
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_LT(failed, started);
  EXPECT_EQ(log.find("Start service"), std::string::npos);
}

// With the root's own template missing, the search climbs above the root. A template that another account
// planted there (its directory writable by all), or a link it put in a template's place, is no template:
// nothing of it reaches the live configuration, the program starts, and its log names what it passed by.
TEST_F(OrvikBusProgram, TemplatesOtherAccountsCouldPlantAreNotMerged) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  fs::remove(root_ / "conf" / "template_public.toml");
  const fs::path secret = base_ / "secret.toml";  // root's alone
  write_text(secret, "planted_secret = \"root-only\"\n", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path conf = base_ / "conf", planted = conf / "template_public.toml";
  struct Case {
    std::string what, account, command;
  };
  const std::vector<Case> cases{
      {"a file", "orvik",
       "mkdir -p \"$1\" && printf 'station_url = \"http://127.0.0.1:1/planted\"\\nplanted_key = 1\\n' > \"$2\""},
      {"a link to root's file", "nobody", "mkdir -p \"$1\" && ln -s \"$3\" \"$2\""},
  };
  fs::permissions(base_, fs::perms::all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(conf);
    fs::remove(root_ / "runtime" / "public.toml");
    fs::remove(root_ / "tmp" / "orvik_bus.log");
    RunResult made = run_captured(Launch{.argv = {"runuser", "-u", c.account, "--", "sh", "-c", c.command, "sh",
                                                  conf.string(), planted.string(), secret.string()}});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::uint16_t port = free_port();
    launch({"--root-path", root_.string(), "--port", std::to_string(port)});
    ASSERT_TRUE(wait_ready(port));
    const std::string live = read_text(root_ / "runtime" / "public.toml");
    EXPECT_EQ(live.find("planted"), std::string::npos) << live;
    EXPECT_NE(log_text().find("template " + orvik::quoted_form(planted) + " counts as absent: " +
                              orvik::quoted_form(base_) + " can be written by other accounts"),
              std::string::npos)
        << log_text();
    ASSERT_EQ(::kill(program_.pid(), SIGTERM), 0);
    ASSERT_TRUE(wait_exit(30s).has_value());
  }
  fs::permissions(base_, fs::perms(0755));
}

TEST_F(OrvikBusProgram, StopSignalDuringARequestAnswersItFirst) {
  std::uint16_t port = free_port();
  launch({"--root-path", root_.string(), "--port", std::to_string(port)});
  ASSERT_TRUE(wait_ready(port));
  const HeldRedisCheck held = hold_redis_checks();

  auto request = std::async(std::launch::async, [&] { return post(port, "/status", R"({"name":"redis"})"); });
  // The handler has the request, and its answer has not come: it is in flight when the stop arrives.
  ASSERT_TRUE(held.wait_held()) << "the check of Redis never ran its client";
  ASSERT_EQ(request.wait_for(0s), std::future_status::timeout) << "the request was answered before the stop";
  ASSERT_EQ(::kill(program_.pid(), SIGTERM), 0);
  // The stop waits for it: the program still runs while the gate is shut, and not a new connection is taken.
  ASSERT_TRUE(wait_until([&] { return !port_accepts(port); }, 60s)) << "still accepting after the stop";
  EXPECT_FALSE(wait_exit(0ms).has_value()) << "ended with a request in flight";
  held.open();
  auto r = request.get();
  ASSERT_TRUE(r) << "the request in flight was cut off by the stop";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "stopped");
  auto code = wait_exit(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

// A stop that arrives while start-up still runs its status checks is kept and honoured once the server exists.
TEST_F(OrvikBusProgram, StopSignalDuringStartUpEndsWithStatusZero) {
  const HeldRedisCheck held = hold_redis_checks();
  std::uint16_t port = free_port();
  launch({"--root-path", root_.string(), "--port", std::to_string(port)});
  // Start-up's check of Redis, its last, waits at the gate.
  ASSERT_TRUE(held.wait_held()) << "start-up's check of Redis never ran its client";
  ASSERT_FALSE(port_accepts(port)) << "start-up was expected to be still checking Redis";
  ASSERT_EQ(::kill(program_.pid(), SIGTERM), 0);
  EXPECT_FALSE(wait_exit(0ms).has_value()) << "start-up was cut short by the stop";
  held.open();
  auto code = wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << "the stop during start-up was lost";
  EXPECT_EQ(*code, 0);
}

TEST_F(OrvikBusProgram, PortChoice) {
  std::uint16_t configured = free_port();
  set_in_public_toml("service_port = " + std::to_string(temp_.ports().service),
                     "service_port = " + std::to_string(configured));

  // Without --port: the configured service_port.
  launch({"--root-path", root_.string()});
  ASSERT_TRUE(wait_ready(configured));
  kill_program();

  // --port wins over service_port.
  std::uint16_t given = free_port();
  while (given == configured) given = free_port();
  launch({"--root-path", root_.string(), "--port", std::to_string(given)});
  ASSERT_TRUE(wait_ready(given));
  EXPECT_FALSE(port_accepts(configured));
}

TEST_F(OrvikBusProgram, NoRootPathServesTheCurrentDirectory) {
  std::uint16_t port = free_port();
  launch({"--port", std::to_string(port)}, root_);
  ASSERT_TRUE(wait_ready(port));
  EXPECT_TRUE(fs::is_regular_file(root_ / "tmp" / "orvik_bus.log"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "runtime" / "public.toml"));
}

TEST_F(OrvikBusProgram, StartUpFailuresEndWithStatusOne) {
  {
    SCOPED_TRACE("port in use");
    SilentListener taken;
    launch({"--root-path", root_.string(), "--port", std::to_string(taken.port())});
    auto code = wait_exit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(last_line(read_text(stderr_)).rfind("Error: ", 0), 0u) << read_text(stderr_);
  }
  {
    SCOPED_TRACE("configuration that does not parse");
    write_text(root_ / "runtime" / "public.toml", "service_port = = 7\n[postgres\n");
    launch({"--root-path", root_.string(), "--port", std::to_string(free_port())});
    auto code = wait_exit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(last_line(read_text(stderr_)), "Error: Kind(NotFound): configuration file not found");
  }
  {
    SCOPED_TRACE("no configuration to seed from");
    fs::remove_all(root_ / "runtime");
    fs::remove_all(root_ / "conf");
    launch({"--root-path", root_.string(), "--port", std::to_string(free_port())});
    auto code = wait_exit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_NE(last_line(read_text(stderr_)).find("cannot create"), std::string::npos) << read_text(stderr_);
  }
}

// What another program could put in place of the configuration or its seed (special_files()). The start-up
// ends at once with the error of a file that cannot be read, never waiting on it. (Its address space is
// bounded, so that a read without bound fails in moments.)
TEST_F(OrvikBusProgram, SpecialFilesInPlaceOfTheConfigurationEndTheStartUp) {
  const fs::path live = root_ / "runtime" / "public.toml";
  const fs::path seed = root_ / "conf" / "public.toml";
  const std::string seed_text = read_text(seed);
  auto start_up = [&] {
    launch_limited({"--root-path", root_.string(), "--port", std::to_string(free_port())}, "--as=4294967296");
    auto code = wait_exit(60s);
    if (!code) kill_program();
    return code;
  };
  for (const auto& special : special_files()) {
    SCOPED_TRACE(special.what);
    {
      SCOPED_TRACE("as runtime/public.toml");
      fs::remove_all(root_ / "runtime");
      fs::create_directories(root_ / "runtime");
      special.make(live);
      EXPECT_EQ(start_up(), 1);
      EXPECT_EQ(last_line(read_text(stderr_)), "Error: Kind(NotFound): configuration file not found");
      EXPECT_NE(log_text().find("read public " + orvik::quoted_form(live) + ": not a regular file\r\n"),
                std::string::npos)
          << log_text();
    }
    {
      SCOPED_TRACE("as conf/public.toml");
      fs::remove_all(root_ / "runtime");
      fs::remove(seed);
      special.make(seed);
      EXPECT_EQ(start_up(), 1);
      EXPECT_NE(last_line(read_text(stderr_))
                    .find("copy " + orvik::quoted_form(seed) + " to " + orvik::quoted_form(live) +
                          ": not a regular file"),
                std::string::npos)
          << read_text(stderr_);
      EXPECT_FALSE(fs::exists(fs::symlink_status(live)));
      fs::remove(seed);
      write_text(seed, seed_text);
    }
  }
}

TEST_F(OrvikBusProgram, FailuresBeforeLoggingWriteNoLog) {
  {
    SCOPED_TRACE("missing root");
    fs::path missing = base_ / "missing";
    launch({"--root-path", missing.string(), "--port", std::to_string(free_port())});
    auto code = wait_exit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(read_text(stderr_).rfind("Error: ", 0), 0u) << read_text(stderr_);
    EXPECT_FALSE(fs::exists(missing));
  }
  {
    SCOPED_TRACE("tmp cannot be created");
    write_text(root_ / "tmp", "a file where the directory belongs");
    launch({"--root-path", root_.string(), "--port", std::to_string(free_port())});
    auto code = wait_exit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(read_text(stderr_).rfind("Error: ", 0), 0u) << read_text(stderr_);
    EXPECT_FALSE(fs::exists(root_ / "assets"));
    for (auto& e : fs::recursive_directory_iterator(base_)) EXPECT_NE(e.path().filename(), "orvik_bus.log");
  }
}

// The components run as the service account below the root: a root that account cannot reach (a directory on
// the way, or the root itself, of mode 0700) ends the start-up at once, naming the directory that bars it and
// what to do, before anything is made below the root.
TEST_F(OrvikBusProgram, ARootTheAccountCannotReachEndsTheStartUp) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string what;
    fs::path closed;  // mode 0700
    fs::path root;
  };
  const std::vector<Case> cases = {
      {"a directory on the way", base_ / "closed", base_ / "closed" / "root"},
      {"the root itself", base_ / "own", base_ / "own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.root);
    fs::copy(root_ / "conf", c.root / "conf", fs::copy_options::recursive);
    fs::permissions(c.closed, fs::perms(0700));
    launch({"--root-path", c.root.string(), "--port", std::to_string(free_port())});
    auto code = wait_exit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(last_line(read_text(stderr_)),
              "Error: Kind(PermissionDenied): the account " + orvik::quoted_text(orvik::settings::kServiceAccount) +
                  " cannot enter " + orvik::quoted_form(c.closed) +
                  " (owner root, mode 0700) on the way to the root " + orvik::quoted_form(c.root) +
                  ": choose a place it can reach (for example below /var/lib), or let it through with chmod o+x " +
                  orvik::quoted_form(c.closed));
    for (const char* made : {"tmp", "runtime", "assets"}) EXPECT_FALSE(fs::exists(c.root / made)) << made;
  }
}

TEST_F(OrvikBusProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const std::string root = root_.string();
  const std::vector<Case> errors = {
      {{"--root-path", root, "--port", "70000"}, 2},
      {{"--root-path", root, "--port", "65536"}, 2},
      {{"--root-path", root, "--port", "-1"}, 2},
      {{"--root-path", root, "--port", "abc"}, 2},
      {{"--root-path", root, "--port"}, 2},
      {{"--root-path", root, "--port", "2001", "--port", "2002"}, 2},
      {{"--root-path", root, "--root-path", root}, 2},
      {{"--root-path", root, "--bogus"}, 2},
      {{"--root-path", root, "positional"}, 2},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    launch(c.args);
    auto code = wait_exit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code);
    EXPECT_FALSE(read_text(stderr_).empty());
    // Nothing else ran.
    EXPECT_FALSE(fs::exists(root_ / "tmp"));
  }

  launch({"--version"});
  auto code = wait_exit(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(read_text(stdout_), "orvik_bus v0.1.0\n");

  launch({"--help"});
  code = wait_exit(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  const std::string help = read_text(stdout_);
  for (const char* part : {"About", "--root-path", "ROOT_PATH", "--port", "PORT"})
    EXPECT_NE(help.find(part), std::string::npos) << part << " in " << help;
}

TEST_F(OrvikBusProgram, StartedByTheServiceLayerAttachesAndStopsOnItsStop) {
  namespace svc = orvik::platform::services;
  std::uint16_t port = free_port();
  svc::ServiceConfig config;
  config.display_name = "OrvikBUS";
  config.executable = ORVIK_BUS_PROGRAM;
  config.arguments = {"--root-path", root_.string(), "--port", std::to_string(port)};
  config.start_type = svc::StartType::Demand;
  ServiceGuard guard("OrvikBUS");
  auto created = svc::create("OrvikBUS", config);
  ASSERT_TRUE(created.ok()) << created.error().debug();
  ASSERT_TRUE(created->start({"Started by OrvikCLI"}).ok());
  ASSERT_TRUE(wait_ready(port));

  std::string log = log_text();
  EXPECT_NE(log.find("INFO - Start service"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO - Started"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to start service"), std::string::npos) << log;
  EXPECT_EQ(log.find("service started"), std::string::npos) << "logged before the service stopped";

  // A stop by SIGTERM ends well inside the grace period (no SIGKILL needed).
  auto started = Clock::now();
  auto stopped = created->stop(60s);
  ASSERT_TRUE(stopped.ok()) << stopped.error().debug();
  EXPECT_LT(Clock::now() - started, 30s);
  auto status = created->query_status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, svc::ServiceState::Stopped);
  EXPECT_FALSE(port_accepts(port));
}

// More connections than the program has descriptors: the accept failure is logged once for the whole
// shortage, the connections it holds are still served, and once they go it accepts again. The program starts
// with a limit of 64 (a bound of 32 connections); at rest, its limit is lowered to a few descriptors above
// what it holds then, so accept runs out long before the bound holds it back, whatever the program holds on
// this machine.
TEST_F(OrvikBusProgram, ConnectionsPastTheDescriptorLimit) {
  std::uint16_t port = free_port();
  launch_limited({"--root-path", root_.string(), "--port", std::to_string(port)}, "--nofile=64");
  ASSERT_TRUE(wait_ready(port));

  // A kept-alive connection taken before the flood.
  httplib::Client kept("127.0.0.1", port);
  kept.set_keep_alive(true);
  kept.set_read_timeout(60s);
  auto before = kept.Get("/alive");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);

  // Four spare descriptors: room for a request's own files once the flood is gone.
  const auto held = static_cast<rlim_t>(std::distance(fs::directory_iterator(fs::path("/proc") /
                                                                             std::to_string(program_.pid()) / "fd"),
                                                      fs::directory_iterator()));
  const rlimit lowered{held + 4, 64};
  ASSERT_EQ(::prlimit(program_.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);

  std::vector<orvik::platform::UniqueFd> flood;
  for (int k = 0; k < 150; ++k) {
    flood.push_back(connect_to(port));
    ASSERT_TRUE(flood.back().valid()) << k;  // the listener's backlog takes them all
  }
  const std::string failure = "ERROR - the control API cannot accept a connection: ";
  ASSERT_TRUE(wait_until([&] { return log_text().find(failure) != std::string::npos; }, 120s)) << log_text();
  EXPECT_EQ(log_text().find("its bound; new ones wait"), std::string::npos) << log_text();

  // Out of descriptors, and still serving the connection it has.
  auto during = kept.Get("/alive");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->body, "Orvik Technologies");

  flood.clear();
  ASSERT_TRUE(wait_ready(port));
  auto after = post(port, "/status", R"({"name":"redis"})");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "uninitialized");

  // Once per shortage: every failure line is followed by the recovery before the next one.
  const std::string log = log_text();
  const std::string recovered = "INFO - the control API accepts connections again";
  const std::size_t failures = count_of(log, failure);
  EXPECT_GE(failures, 1u);
  EXPECT_EQ(count_of(log, recovered), failures) << log;
  std::size_t at = 0;
  for (std::size_t k = 0; k < failures; ++k) {
    const auto f = log.find(failure, at);
    const auto r = log.find(recovered, f);
    ASSERT_NE(r, std::string::npos) << log;
    EXPECT_FALSE(log.find(failure, f + 1) < r) << "logged again before accepting again:\n" << log;
    at = r;
  }
}

}  // namespace
