// A request on a component is one turn, through the real orvik_bus with real Redis and the broker: a
// reconfigure that waits behind a start never runs between the start's steps, a reconfigure the component
// refuses leaves the configuration on what the server runs with, and the web application's section is judged
// like the others. Requests are held behind a reinitialization waiting at its package's download, so every
// ordering below follows from the gate, not from how fast anything runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "fixtures/bus_program.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/repository.h"
#include "support/stack.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvik::testing;

void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Redis's server program run through a stand-in that records each launch and holds it at a gate of its own
// until the test opens it: a reconfigure's apply waits there between reading the file and the store taking
// it. The gates of a case live in a directory of their own; all open at the end.
class HeldRedisLaunches {
 public:
  HeldRedisLaunches(const fs::path& root, const fs::path& records) : records_(records) {
    for (const auto& entry : fs::recursive_directory_iterator(root / "assets" / "redis"))
      if (entry.path().filename() == "redis-server") servers_.push_back(entry.path());
    for (const fs::path& server : servers_) fs::rename(server, server.string() + ".real");
  }
  ~HeldRedisLaunches() {
    open_all();
    for (const fs::path& server : servers_) fs::rename(server.string() + ".real", server);
  }
  bool found() const { return !servers_.empty(); }

  // A new case: launches counted from 1 again, every gate shut.
  void begin(const std::string& name) {
    open_all();
    dir_ = account_writable_dir(records_ / name);
    for (const fs::path& server : servers_)
      write_text(server,
                 "#!/bin/sh\necho launch >>'" + (dir_ / "launches").string() + "'\nn=$(wc -l <'" +
                     (dir_ / "launches").string() + "')\nwhile [ ! -e '" + dir_.string() + "/open-'$n ] && [ ! -e '" +
                     dir_.string() + "/open-all' ]; do sleep 0.05; done\nexec '" + server.string() + ".real' \"$@\"\n",
                 fs::perms(0755));
  }
  std::size_t launched() const { return occurrences(read_text(dir_ / "launches"), "launch"); }
  void open(std::size_t launch) const { write_text(dir_ / ("open-" + std::to_string(launch)), ""); }
  void open_all() const {
    if (!dir_.empty()) write_text(dir_ / "open-all", "");
  }

 private:
  fs::path records_, dir_;
  std::vector<fs::path> servers_;
};

class ComponentTurns : public StackBusTest {
 protected:
  fs::path runtime_toml() const { return root() / "runtime" / "public.toml"; }

  std::future<Answer> send(const std::string& route, const std::string& body) {
    return std::async(std::launch::async, [this, route, body] { return bus->post(route, body, 300s); });
  }
  // Sends the request and waits until the program has logged its arrival (before any lock).
  std::future<Answer> send_logged(const std::string& route, const std::string& body, const std::string& arrival) {
    const std::size_t before = occurrences(bus->log_text(), arrival);
    auto sent = send(route, body);
    EXPECT_TRUE(wait_until([&] { return occurrences(bus->log_text(), arrival) > before; }, 60s)) << arrival;
    return sent;
  }
  // The file as the store writes it, after a modify that changes nothing.
  std::string file_in_force() {
    EXPECT_EQ(post("/modify", modify_body("redis", "password", StackSecrets().redis_password)).status, 200);
    return read_text(runtime_toml());
  }
  void install_and_start(const std::string& name, const std::string& extra = "") {
    const Answer installed = post("/reinitialize", named(name, extra));
    ASSERT_EQ(installed.status, 200) << installed.body;
    const Answer started = post("/start", named(name));
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_EQ(status(name), "running");
  }
};

// A start waits behind a reinitialization held at its download, and a reconfigure of the same component
// (the file in force edited by hand: a new port, or a new password) waits behind the start. The start runs
// whole on the values it read, then the reconfigure moves the server to the new ones: both answer 200, the
// server runs on the file's values, and the status reads "running".
TEST_F(ComponentTurns, AReconfigureBehindAWaitingStartEndsOnTheNewValues) {
  ASSERT_TRUE(bus->start());
  struct Case {
    std::string name, package, section, field;
    bool port;
  };
  const std::vector<Case> cases{
      {"redis", "/redis-8.10.2.zip", "redis", "port", true},
      {"redis", "/redis-8.10.2.zip", "redis", "password", false},
      {"mosquitto", "/mosquitto_2.0.17.tar.gz", "mosquitto", "port", true},
  };
  std::uint16_t redis_port = ports.redis, mqtt_port = ports.mqtt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.field);
    std::uint16_t& port = c.name == "redis" ? redis_port : mqtt_port;
    ASSERT_EQ(post("/stop", named(c.name)).status, 200);
    ASSERT_EQ(post("/clean", "{}").status, 200);  // the reinitialization downloads again
    std::string edited = read_text(runtime_toml());
    const std::uint16_t new_port = free_port();
    if (c.port) {
      replace_once(edited, "[" + c.section + "]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port),
                   "[" + c.section + "]\nhost = \"127.0.0.1\"\nport = " + std::to_string(new_port));
    } else {
      replace_once(edited, "password = \"" + StackSecrets().redis_password + "\"", "password = \"rd-Rotated-c9\"");
    }

    // The arrival waited for below is this case's, not an earlier case's download of the same package.
    repo->reset_counts();
    repo->hold(c.package);
    auto reinitialized = send("/reinitialize", named(c.name, R"(,"force":true)"));
    ASSERT_TRUE(repo->wait_for_arrival(c.package, 120s)) << "the download never started";
    auto started = send_logged("/start", named(c.name),
                               "received start request for Json(StartAPIResquestBody { name: \"" + c.name + "\"");
    write_text(runtime_toml(), edited);
    auto reconfigured =
        send_logged("/reconfigure", named(c.name),
                    "received reconfigure request for Json(ReconfigureAPIRequestBody { name: \"" + c.name + "\"");
    repo->release(c.package);

    const Answer r = reinitialized.get(), s = started.get(), g = reconfigured.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(g.status, 200) << g.body;
    EXPECT_EQ(status(c.name), "running");
    if (c.port) {
      EXPECT_TRUE(port_accepts(new_port));
      EXPECT_FALSE(port_accepts(port));
      port = new_port;
    }
    EXPECT_EQ(read_text(runtime_toml()), edited);
  }
}

// Redis and the broker run; a file whose Redis port is the broker's passes the store's checks, and Redis
// refuses it while it still runs (the port is held by a program not its own). Given in another directory or
// as a hand edit of the file in force: 500 saying the configuration in force stays, Redis runs on and reads
// "running", a start finds it running, the refused file is not written (not even the template's keys it
// lacks), and a modify of another component writes the configuration in force into the store's own file,
// which puts a refused hand edit back.
TEST_F(ComponentTurns, AReconfigureTheComponentRefusesLeavesTheConfigurationOnWhatRuns) {
  ASSERT_TRUE(bus->start());
  install_and_start("redis");
  install_and_start("mosquitto");
  const std::string in_force = file_in_force();

  const fs::path alt = root() / "alt";
  for (const bool other_directory : {true, false}) {
    SCOPED_TRACE(other_directory ? "another directory" : "the file in force edited by hand");
    std::string refused = in_force;
    replace_once(refused, "[redis]\nhost = \"127.0.0.1\"\nport = " + std::to_string(ports.redis),
                 "[redis]\nhost = \"127.0.0.1\"\nport = " + std::to_string(ports.mqtt));
    replace_once(refused, "title = \"Orvik BUS\"\n", "");
    const fs::path file = other_directory ? alt / "public.toml" : runtime_toml();
    write_text(file, refused);
    const Answer a = reconfigure_from(file, "redis");
    EXPECT_EQ(a.status, 500) << a.body;
    const std::string error = error_text(a.body);
    EXPECT_NE(error.find("port " + std::to_string(ports.mqtt) + " is held by"), std::string::npos) << error;
    EXPECT_NE(error.find("the configuration in force stays"), std::string::npos) << error;
    EXPECT_EQ(read_text(file), refused);

    EXPECT_EQ(status("redis"), "running");
    EXPECT_EQ(status("mosquitto"), "running");
    EXPECT_TRUE(port_accepts(ports.redis));
    const Answer started = post("/start", named("redis"));
    EXPECT_EQ(started.status, 200) << started.body;
    const Answer other = post("/modify", modify_body("mosquitto", "dbpassword", "mq-Rotated-4e"));
    EXPECT_EQ(other.status, 200) << other.body;
    std::string expected = in_force;
    replace_once(expected, "dbpassword = \"" + StackSecrets().mqtt_password + "\"\ndbname = \"orvikdb\"\n\n[redis]",
                 "dbpassword = \"mq-Rotated-4e\"\ndbname = \"orvikdb\"\n\n[redis]");
    EXPECT_EQ(read_text(runtime_toml()), expected);
    EXPECT_EQ(read_text(file), other_directory ? refused : expected);
    ASSERT_EQ(post("/modify", modify_body("mosquitto", "dbpassword", StackSecrets().mqtt_password)).status, 200);
  }
}

// Redis runs; a reconfigure names another directory whose file moves Redis to a new port. Its first round
// restarts Redis there and waits at the launch; meanwhile the directory's file is edited and a modify of
// another component changes the store, so the file is read again. When that later round does not end with the
// store taking the file (the file no longer loads, Redis refuses the new section, or the file changes at every
// round until the rounds run out), Redis is put back on the values in force before the answer: 500 saying
// the configuration in force stays, Redis running on its port and reading "running", a start finding it so.
TEST_F(ComponentTurns, AReconfigureNotTakenAtALaterRoundPutsRedisBackOnTheValuesInForce) {
  ASSERT_TRUE(bus->start());
  install_and_start("redis");
  const std::string in_force = file_in_force();
  const std::string redis_line = "[redis]\nhost = \"127.0.0.1\"\nport = " + std::to_string(ports.redis);
  const auto on_port = [&](std::uint16_t port) {
    std::string text = in_force;
    replace_once(text, redis_line, "[redis]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port));
    return text;
  };
  SilentListener foreign;  // a program not ours on a port
  ASSERT_TRUE(foreign.ok());
  HeldRedisLaunches held(root(), bus->base() / "launches");
  ASSERT_TRUE(held.found());

  struct Case {
    std::string what;
    std::vector<std::string> edits;  // the file as each held launch leaves it, in order
    std::string error;
  };
  const std::uint16_t first = free_port();
  std::vector<std::string> changing;
  for (int round = 1; round <= 4; ++round) changing.push_back(on_port(free_port()));
  const std::vector<Case> cases{
      {"the file no longer loads", {in_force.substr(0, in_force.find(redis_line)) + "[redis]\nport = true\n"},
       "expected an integer for key `redis.port`"},
      {"Redis refuses the new section", {on_port(foreign.port())}, "port " + std::to_string(foreign.port()) + " is held by"},
      {"the file changes at every round", changing, "the configuration kept changing while redis took it"},
  };
  const fs::path alt = root() / "alt";
  std::size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    held.begin("case-" + std::to_string(++index));
    write_text(alt / "public.toml", on_port(first));
    auto reconfigured = send("/reconfigure", named("redis", ",\"file_path\":\"" + alt.string() + "\""));
    const auto answered = [&] { return reconfigured.wait_for(0s) == std::future_status::ready; };
    std::size_t launches = 0;
    while (!answered()) {
      ASSERT_TRUE(wait_until([&] { return held.launched() > launches || answered(); }, 120s));
      if (held.launched() == launches) continue;
      ++launches;
      if (launches <= c.edits.size()) {
        write_text(alt / "public.toml", c.edits[launches - 1]);
        const Answer beside = post("/modify", modify_body("mosquitto", "dbname", StackSecrets().db_name));
        ASSERT_EQ(beside.status, 200) << beside.body;
      }
      held.open(launches);
    }
    const Answer a = reconfigured.get();
    EXPECT_EQ(a.status, 500) << a.body;
    const std::string error = error_text(a.body);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NE(error.find("the configuration in force stays"), std::string::npos) << error;
    // Every round's launch, and the one that put Redis back.
    EXPECT_EQ(launches, c.edits.size() + 1);

    EXPECT_EQ(status("redis"), "running");
    EXPECT_TRUE(port_accepts(ports.redis));
    EXPECT_FALSE(port_accepts(first));
    const Answer started = post("/start", named("redis"));
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(file_in_force(), in_force);
  }
}

// PostgreSQL runs; a reconfigure whose login the server does not take (a user it does not have, a password
// that is not the user's) is refused, and the manager is put back on the values in force: the status reads
// "running", a start answers 200, and the configured login still gets in.
TEST_F(ComponentTurns, ARefusedPostgresReconfigureLeavesTheManagerOnTheValuesInForce) {
  ASSERT_TRUE(bus->start());
  install_and_start("postgres");
  const std::string in_force = file_in_force();
  const StackSecrets secrets;
  struct Case {
    std::string line, refused_line;
  };
  const std::vector<Case> cases{
      {"dbuser = \"" + secrets.db_user + "\"", "dbuser = \"nobody_here\""},
      {"dbpassword = \"" + secrets.db_password + "\"", "dbpassword = \"pg-Not-The-Users\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused_line);
    // The first of the lines: the [postgres] section's, which comes first.
    std::string refused = in_force;
    replace_once(refused, c.line, c.refused_line);
    write_text(runtime_toml(), refused);
    const Answer a = post("/reconfigure", named("postgres"));
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_NE(error_text(a.body).find("the configuration in force stays"), std::string::npos) << a.body;

    EXPECT_EQ(status("postgres"), "running");
    const Answer started = post("/start", named("postgres"));
    EXPECT_EQ(started.status, 200) << started.body;
    const RunResult login = run_program({"psql", "-h", "127.0.0.1", "-p", std::to_string(ports.postgres), "-U",
                                         secrets.db_user, "-d", secrets.db_name, "-At", "-c", "SELECT 1"},
                                        {{"PGPASSWORD", secrets.db_password}, {"PGCONNECT_TIMEOUT", "10"}});
    EXPECT_EQ(login.status, 0) << login.out;
    EXPECT_EQ(file_in_force(), in_force);
  }
}

// The web application runs. Its server name, which the site never reads, is taken in every form a web server
// takes, and the site runs on it through a stop and a start; only a control character is refused. A
// reconfigure that fails at the launch leaves the site running on the section in force. A reconfigure whose
// [orvik_web] port is out of range is refused naming the section and the field, nginx
// serves on, the status reads "running", and the file in force is put back by the next modify. A start-up on
// such a file starts nothing.
TEST_F(ComponentTurns, TheWebSectionIsJudgedOnEveryRouteThatTakesIt) {
  ASSERT_TRUE(bus->start());
  install_and_start("orvik-web-app", R"(,"version":"1.0.0")");
  const std::string in_force = file_in_force();
  const std::string web_line = "server_name = \"localhost\"\nport = " + std::to_string(ports.web);
  struct Name {
    std::string toml;  // as written in the file
    bool taken;
  };
  for (const Name& n : {Name{"_", true}, Name{"*.example.com", true}, Name{"app.example www.app.example", true},
                        Name{"app\\u0007.example", false}}) {
    SCOPED_TRACE("server_name " + n.toml);
    std::string edited = in_force;
    replace_once(edited, web_line, "server_name = \"" + n.toml + "\"\nport = " + std::to_string(ports.web));
    write_text(runtime_toml(), edited);
    const Answer a = post("/reconfigure", named("orvik-web-app"));
    if (n.taken) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(post("/stop", named("orvik-web-app")).status, 200);
      const Answer started = post("/start", named("orvik-web-app"));
      EXPECT_EQ(started.status, 200) << started.body;
    } else {
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_NE(error_text(a.body).find("server_name holds a control character"), std::string::npos) << a.body;
    }
    EXPECT_EQ(status("orvik-web-app"), "running");
    EXPECT_TRUE(port_accepts(ports.web));
  }
  write_text(runtime_toml(), in_force);
  ASSERT_EQ(post("/reconfigure", named("orvik-web-app")).status, 200);

  // A port another program holds: the site, stopped for the change, is refused the port at its launch and is
  // launched again on the section it held.
  SilentListener foreign;
  ASSERT_TRUE(foreign.ok());
  std::string held_port = in_force;
  replace_once(held_port, web_line, "server_name = \"localhost\"\nport = " + std::to_string(foreign.port()));
  write_text(runtime_toml(), held_port);
  const Answer refused_port = post("/reconfigure", named("orvik-web-app"));
  EXPECT_EQ(refused_port.status, 500) << refused_port.body;
  EXPECT_NE(error_text(refused_port.body).find("the configuration in force stays"), std::string::npos)
      << refused_port.body;
  EXPECT_EQ(status("orvik-web-app"), "running");
  EXPECT_TRUE(port_accepts(ports.web));
  EXPECT_EQ(file_in_force(), in_force);

  for (const std::string bad : {"70000", "-5", "0"}) {
    SCOPED_TRACE("port " + bad);
    std::string refused = in_force;
    replace_once(refused, web_line, "server_name = \"localhost\"\nport = " + bad);
    write_text(runtime_toml(), refused);
    const Answer a = post("/reconfigure", named("orvik-web-app"));
    EXPECT_EQ(a.status, 500) << a.body;
    const std::string error = error_text(a.body);
    EXPECT_NE(error.find("[orvik_web]"), std::string::npos) << error;
    EXPECT_NE(error.find("port " + bad + " is out of range"), std::string::npos) << error;
    EXPECT_EQ(status("orvik-web-app"), "running");
    EXPECT_TRUE(port_accepts(ports.web));
    EXPECT_EQ(read_text(runtime_toml()), refused);
    EXPECT_EQ(file_in_force(), in_force);
  }

  // The store loads a file at start-up without judging it: the routes that take the section refuse it.
  ASSERT_EQ(post("/stop", named("orvik-web-app")).status, 200);
  ASSERT_EQ(bus->stop_program(), 0);
  std::string refused = in_force;
  replace_once(refused, web_line, "server_name = \"localhost\"\nport = 70000");
  write_text(runtime_toml(), refused);
  ASSERT_TRUE(bus->start());
  for (const auto& [route, extra] : std::vector<std::pair<std::string, std::string>>{
           {"/start", ""}, {"/reinitialize", R"(,"version":"1.0.1")"}}) {
    SCOPED_TRACE(route);
    const Answer a = post(route, named("orvik-web-app", extra));
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_NE(error_text(a.body).find("port 70000 is out of range"), std::string::npos) << a.body;
    EXPECT_FALSE(port_accepts(ports.web));
  }
}

}  // namespace
