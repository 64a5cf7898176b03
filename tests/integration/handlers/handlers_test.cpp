// The control API's component handlers, driven through the real orvik_bus against real components.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/bus_program.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/stack.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvik::testing;
using Clock = std::chrono::steady_clock;

// The text of one [section] of a TOML file, up to the next section.
std::string toml_section(const std::string& toml, const std::string& section) {
  const std::string head = "[" + section + "]\n";
  const auto at = toml.find(head);
  if (at == std::string::npos) return "";
  const auto end = toml.find("\n[", at + head.size());
  return toml.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The shared fixture, started.
class Handlers : public StackBusTest {
 protected:
  void SetUp() override {
    StackBusTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(bus->start());
  }

  fs::path runtime_toml() const { return root() / "runtime" / "public.toml"; }
  // The components' own processes, without the ones they spawn per request (database backends, nginx
  // workers): those whose parent is not itself a component process.
  std::set<pid_t> component_processes() const {
    auto all = processes_below(bus->base());
    std::set<pid_t> set(all.begin(), all.end()), out;
    for (pid_t p : all) {
      if (p == bus->pid()) continue;
      const std::string stat = read_text("/proc/" + std::to_string(p) + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == bus->pid() || !set.count(parent)) out.insert(p);
    }
    return out;
  }
};

struct ComponentCase {
  std::string name;
  std::string reinit_extra;  // added to the reinitialize body
  std::uint16_t StackPorts::*port;
  std::string never_ran;                  // the logs error while there is no log
  std::vector<std::string> removed;       // below the root, gone after uninstall
  std::string package;                    // the downloaded package clean removes (below tmp)
  bool log_outlives = false;              // the log survives reinitialize and uninstall
  // The logs error before the runtime directory exists, when it is not never_ran (the core lists the
  // directory for rotated logs, and the failed listing is the answer).
  std::string never_installed = {};
};

const std::vector<ComponentCase>& component_cases() {
  static const std::vector<ComponentCase> cases{
      {"postgres", "", &StackPorts::postgres, "service not started or log files got deleted.",
       {"runtime/postgresql/db"}, "postgresql-14.10-postgis-3.4.2.tar.gz", true},
      {"redis", "", &StackPorts::redis, "redis: manager: logs: service not started or log files got deleted.",
       {"runtime/redis"}, "redis-8.10.2.zip"},
      {"mosquitto", "", &StackPorts::mqtt, "mosquitto: manager: logs: service not started or log files got deleted.",
       {"runtime/mosquitto"}, "mosquitto_2.0.17.tar.gz"},
      {"orvik-core", R"(,"version":"1.0.0")", &StackPorts::core, "service not started or log files got deleted.",
       {"runtime/orvik-core", "assets/orvik-core"}, "orvik-core_1.0.0.tar.gz", false,
       "No such file or directory (os error 2)"},
      {"orvik-web-app", R"(,"version":"1.0.0")", &StackPorts::web, "service not started or log files got deleted.",
       {"runtime/orvik-web-app", "assets/orvik-web-app"}, "orvik-web-app_1.0.0.tar.gz"},
  };
  return cases;
}

// Every component through reinitialize, start, status, logs, reconfigure, stop and uninstall, one after the
// other on one program; clean before anything was downloaded and after everything was.
TEST_F(Handlers, EveryComponentThroughItsWholeLife) {
  const fs::path tmp = root() / "tmp";
  {
    SCOPED_TRACE("clean with nothing downloaded");
    EXPECT_EQ(post("/clean", "").status, 200);
    EXPECT_TRUE(fs::exists(tmp / "orvik_bus.log"));
  }
  for (const ComponentCase& c : component_cases()) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = ports.*c.port;
    // A component that was never started is not running: the stop does nothing.
    EXPECT_EQ(post("/stop", named(c.name)).status, 200);

    Answer reinit = post("/reinitialize", named(c.name, c.reinit_extra));
    ASSERT_EQ(reinit.status, 200) << reinit.body;
    if (c.name == "postgres")
      EXPECT_TRUE(std::regex_match(reinit.body, std::regex(R"(\{credentials: [^\s{}]{16}\})"))) << reinit.body;
    else
      EXPECT_EQ(reinit.body, "");
    EXPECT_NE(status(c.name), "running");
    EXPECT_NE(status(c.name), "uninitialized");
    if (!c.log_outlives) {
      Answer never = post("/logs", named(c.name));
      EXPECT_EQ(never.status, 500);
      EXPECT_EQ(error_text(never.body), c.never_ran);
    }

    Answer started = post("/start", named(c.name));
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, "");
    EXPECT_EQ(status(c.name), "running");
    EXPECT_TRUE(port_accepts(port));

    // A second start finds it running and leaves every process of it as it was.
    const std::set<pid_t> before = component_processes();
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(post("/start", named(c.name, R"(,"verbose":true)")).status, 200);
    EXPECT_EQ(component_processes(), before);
    EXPECT_EQ(status(c.name), "running");

    Answer log = post("/logs", named(c.name));
    EXPECT_EQ(log.status, 200) << log.body;
    EXPECT_FALSE(log.body.empty());
    Answer one = post("/logs", named(c.name, R"(,"lines":1)"));
    EXPECT_EQ(one.status, 200) << one.body;
    EXPECT_FALSE(one.body.empty());
    EXPECT_EQ(one.body.find('\n'), one.body.size() - 1) << one.body;

    // Applying the configuration again keeps it running on the same port.
    Answer reconf = post("/reconfigure", named(c.name));
    EXPECT_EQ(reconf.status, 200) << reconf.body;
    EXPECT_EQ(status(c.name), "running");
    EXPECT_TRUE(port_accepts(port));

    EXPECT_EQ(post("/stop", named(c.name)).status, 200);
    EXPECT_EQ(status(c.name), "stopped");
    EXPECT_FALSE(port_accepts(port));
    EXPECT_EQ(post("/stop", named(c.name)).status, 200);
    EXPECT_EQ(status(c.name), "stopped");

    Answer removed = post("/uninstall", named(c.name));
    EXPECT_EQ(removed.status, 200) << removed.body;
    // Removed with everything in it (a manager may leave the directory itself, empty).
    for (const std::string& rel : c.removed)
      EXPECT_TRUE(!fs::exists(root() / rel) || fs::is_empty(root() / rel)) << rel;
    if (!c.log_outlives) {
      Answer gone = post("/logs", named(c.name));
      EXPECT_EQ(gone.status, 500);
      EXPECT_EQ(error_text(gone.body), c.never_ran);
    }
    EXPECT_NE(status(c.name), "running");
    EXPECT_TRUE(fs::exists(tmp / c.package)) << "uninstall keeps the downloaded package";
  }
  {
    SCOPED_TRACE("clean after every package was downloaded");
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(tmp)) kept.push_back(e.path().filename().string());
    EXPECT_EQ(post("/clean", "").status, 200);
    for (const ComponentCase& c : component_cases()) {
      EXPECT_FALSE(fs::exists(tmp / c.package)) << c.package;
      EXPECT_TRUE(fs::exists(tmp / (c.package + ".checksum"))) << c.package;
    }
    // Nothing else goes: checksums, the runtime dependencies' packages, the log.
    for (const std::string& f : kept) {
      bool component_package = std::any_of(component_cases().begin(), component_cases().end(),
                                           [&](const ComponentCase& c) { return c.package == f; });
      if (!component_package) {
        EXPECT_TRUE(fs::exists(tmp / f)) << f;
      }
    }
    EXPECT_EQ(post("/clean", "").status, 200);
  }
}

// Accepted changes land in public.toml at once and reach the manager (the database start works from the
// manager's section, not from the file); refused ones leave the file as it was and answer an error.
TEST_F(Handlers, ModifyWritesTheFileAndHandsTheSectionToTheManager) {
  ASSERT_EQ(post("/reinitialize", named("postgres")).status, 200);
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
           {"dbpassword", "mod-Pw-3c9e"}, {"dbname", "moddb"}, {"dbhost", "127.0.0.1"}}) {
    Answer a = post("/modify", modify_body("postgres", field, value));
    EXPECT_EQ(a.status, 200) << field << ": " << a.body;
    EXPECT_NE(toml_section(read_text(runtime_toml()), "postgres").find(field + " = \"" + value + "\""),
              std::string::npos)
        << read_text(runtime_toml());
  }
  const std::uint16_t redis_port = free_port();
  ASSERT_EQ(post("/modify", modify_body("redis", "port", std::to_string(redis_port))).status, 200);
  EXPECT_NE(toml_section(read_text(runtime_toml()), "redis").find("port = " + std::to_string(redis_port)),
            std::string::npos);

  // An edit by hand without a reload reaches neither the store nor the manager.
  std::string edited = read_text(runtime_toml());
  replace_once(edited, "dbname = \"moddb\"", "dbname = \"handdb\"");
  write_text(runtime_toml(), edited);

  {
    SCOPED_TRACE("refused modifications leave the file alone");
    struct Refused {
      std::string name, field, value;
      int status;
      std::string error;  // exact text; empty: only the field name must appear in it
    };
    const std::vector<Refused> refused{
        {"postgres", "port", "1", 500, ""},
        {"redis", "dbuser", "x", 500, ""},
        {"mosquitto", "password", "x", 500, ""},
        {"orvik-core", "use_ssl", "true", 500, ""},
        {"postgres", "dbport", "x", 500, "invalid port value x"},
        {"redis", "port", "63x79", 500, "invalid port value 63x79"},
        {"mosquitto", "port", "", 500, "invalid port value "},
        {"orvik-core", "mqtt_port", "99999999999", 500, "invalid port value 99999999999"},
        {"orvik-core", "record_cabinet_data", "maybe", 500, "invalid record_cabinet_data value maybe"},
        {"orvik-web-app", "port", "8081", 403, ""},
        {"orvik-web-app", "version", "1.0.1", 403, ""},
    };
    for (const Refused& r : refused) {
      SCOPED_TRACE(r.name + " " + r.field + "=" + r.value);
      Answer a = post("/modify", modify_body(r.name, r.field, r.value));
      EXPECT_EQ(a.status, r.status) << a.body;
      if (r.status == 403) {
        EXPECT_EQ(a.body, "");
      } else if (r.error.empty()) {
        EXPECT_NE(error_text(a.body).find(r.field), std::string::npos) << a.body;
      } else {
        EXPECT_EQ(error_text(a.body), r.error);
      }
      EXPECT_EQ(read_text(runtime_toml()), edited);
    }
  }

  // The start reconciles the role and database the manager holds: the modified ones, not the hand edit.
  // (The user name stays: the database's superuser carries it.)
  Answer started = post("/start", named("postgres"));
  ASSERT_EQ(started.status, 200) << started.body;
  auto psql = [&](const std::string& user, const std::string& password, const std::string& db) {
    return run_program({"psql", "-h", "127.0.0.1", "-p", std::to_string(ports.postgres), "-U", user, "-d", db,
                        "-At", "-c", "SELECT current_user"},
                       {{"PGPASSWORD", password}, {"PGCONNECT_TIMEOUT", "10"}});
  };
  RunResult good = psql("orvikadm", "mod-Pw-3c9e", "moddb");
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_EQ(good.out, "orvikadm\n");
  EXPECT_NE(psql("orvikadm", "mod-Pw-3c9e", "handdb").status, 0);
  EXPECT_NE(psql("orvikadm", "pg-Pw-5a7c1e93", "moddb").status, 0);

  // A change to a running component only changes the file: it keeps running on its port, untouched.
  const std::set<pid_t> before = component_processes();
  const std::uint16_t other = free_port();
  EXPECT_EQ(post("/modify", modify_body("postgres", "dbport", std::to_string(other))).status, 200);
  EXPECT_NE(toml_section(read_text(runtime_toml()), "postgres").find("dbport = " + std::to_string(other)),
            std::string::npos);
  EXPECT_EQ(component_processes(), before);
  EXPECT_TRUE(port_accepts(ports.postgres));
  EXPECT_EQ(psql("orvikadm", "mod-Pw-3c9e", "moddb").status, 0);
}

// A value that the component's later start, reconfigure or reinitialize would refuse is refused by /modify
// itself, by the same rule, naming the field, and public.toml stays as it was: hosts in any form the servers
// or their clients would read otherwise, hosts no server here can bind (for the hosts Redis and the broker
// bind), ports out of range, names and secrets with control characters, versions that are no package version.
// What those steps take is written.
TEST_F(Handlers, ModifyRefusesWhatTheComponentWouldRefuseWithNothingWritten) {
  struct Row {
    std::string name, field, value;
  };
  std::vector<Row> refused;
  for (const std::string name : {"redis", "mosquitto"})
    for (const std::string host : {"-h", "[::1]", "redis://127.0.0.1:6379", "127.0.0.1:6379", "", " ", "127.0.0.1 ",
                                   "\x1b[2J127.0.0.1", "::ffff:127.0.0.1", "fe80::1", "nowhere.invalid", "203.0.113.1"})
      refused.push_back({name, "host", host});
  const std::vector<Row> other_fields{
      {"redis", "port", "0"},
      {"redis", "port", "70000"},
      {"redis", "password", "x\ny"},
      {"redis", "version", "8.10.2/../x"},
      {"mosquitto", "port", "-1"},
      {"mosquitto", "dbport", "65536"},
      {"mosquitto", "dbhost", "-h"},
      {"mosquitto", "dbname", ""},
      {"mosquitto", "dbuser", "orvik\tadm"},
      {"mosquitto", "dbpassword", " pw"},
      {"postgres", "dbport", "0"},
      {"postgres", "dbhost", "[::1]"},
      {"postgres", "dbname", std::string(64, 'n')},
      {"postgres", "dbuser", "pg_evil"},
      {"postgres", "dbpassword", std::string("pw") + '\0'},
      {"orvik-core", "port", "70000"},
      {"orvik-core", "dbport", "-5"},
      {"orvik-core", "mqtt_port", "0"},
      {"orvik-core", "mqtt_mask_port", "65536"},
      {"orvik-core", "version", "../1.0.0"},
  };
  refused.insert(refused.end(), other_fields.begin(), other_fields.end());
  const std::string file = read_text(runtime_toml());
  for (const Row& r : refused) {
    SCOPED_TRACE(r.name + " " + r.field + "=" + nlohmann::json(r.value).dump());
    Answer a = post("/modify", any_modify_body(r.name, r.field, r.value));
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_NE(error_text(a.body).find(r.field), std::string::npos) << a.body;
    EXPECT_EQ(read_text(runtime_toml()), file);
  }

  const std::vector<Row> taken{
      {"redis", "host", "0.0.0.0"}, {"redis", "host", "localhost"}, {"mosquitto", "host", "::1"},
      {"mosquitto", "host", "127.0.0.2"}, {"orvik-core", "version", "1.0.1"}};
  for (const Row& r : taken) {
    SCOPED_TRACE(r.name + " " + r.field + "=" + r.value);
    Answer a = post("/modify", any_modify_body(r.name, r.field, r.value));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(read_text(runtime_toml()).find(r.field + " = \"" + r.value + "\""), std::string::npos);
  }
}

// file_path must name a directory inside the root; a refused one answers 500 and the store keeps its
// file. Which file the store uses shows in where the next modify writes.
TEST_F(Handlers, ReconfigureSwitchesOnlyToDirectoriesInsideTheRoot) {
  StackPorts alt_ports = ports;
  alt_ports.redis = free_port();
  const fs::path alt = root() / "alt";
  write_text(alt / "public.toml", stack_public_toml(alt_ports));
  const fs::path outside = bus->base() / "outside";
  write_text(outside / "public.toml", stack_public_toml(alt_ports));
  const std::string outside_text = read_text(outside / "public.toml");
  fs::create_symlink(outside, root() / "link");
  fs::create_directories(root() / "empty");

  ASSERT_EQ(post("/reinitialize", named("redis")).status, 200);
  ASSERT_EQ(post("/start", named("redis")).status, 200);
  ASSERT_TRUE(port_accepts(ports.redis));

  // Inside the root, but another account can change what the path names: a component's directories, and
  // directories that others may write or that belong to someone else (so may anything below them).
  const fs::path world = root() / "world", group = root() / "group", sticky = root() / "sticky";
  const fs::path theirs = root() / "theirs", below_world = root() / "shared" / "inner";
  const std::string in_component = "lies in a component's directory", writable = "can be written by other accounts";
  // The answer names the directory that fails (quoted, so its closing quote is escaped in the JSON text).
  auto named_dir = [](const fs::path& d, const std::string& why) { return d.string() + "\\\" " + why; };
  const std::vector<std::pair<fs::path, std::string>> unsafe_why{
      {root() / "runtime" / "redis", in_component},
      {root() / "assets" / "redis" / "inner", in_component},
      {world, named_dir(world, writable)},
      {group, named_dir(group, writable)},
      {sticky, named_dir(sticky, writable)},
      {theirs, named_dir(theirs, "is owned by another account")},
      {below_world, named_dir(below_world.parent_path(), writable)},
  };
  std::vector<fs::path> unsafe;
  for (const auto& [d, why] : unsafe_why) {
    unsafe.push_back(d);
    write_text(d / "public.toml", stack_public_toml(alt_ports));
  }
  fs::permissions(world, fs::perms(0777));
  fs::permissions(group, fs::perms(0775));
  fs::permissions(sticky, fs::perms(01777));
  account_writable_dir(theirs);
  fs::permissions(below_world.parent_path(), fs::perms(0777));

  std::vector<std::string> refused{
      outside.string(),                               // absolute, outside
      (root() / "link").string(),                     // inside, but a link to outside
      (root() / "alt" / ".." / ".." / "outside").string(),
      "alt",                                          // relative
      "./runtime",
      (root() / "missing").string(),                  // not there
      (root() / "conf" / "public.toml").string(),    // a file
      "",
  };
  for (const fs::path& d : unsafe) refused.push_back(d.string());
  for (const auto& [d, why] : unsafe_why) {
    Answer a = post("/reconfigure", "{\"name\":\"nobody\",\"file_path\":\"" + d.string() + "\"}");
    EXPECT_EQ(a.status, 500) << d;
    EXPECT_NE(a.body.find(why), std::string::npos) << a.body;
  }
  if (account_switch_unavailable().empty()) {
    // The account's link in its own directory, to a directory that could be named itself: refused for the
    // directory the path passes through, and the seed it leads to is never written.
    const fs::path link = root() / "runtime" / "redis" / "toconf";
    RunResult made = run_captured(
        Launch{.argv = {"runuser", "-u", "orvik", "--", "ln", "-s", (root() / "conf").string(), link.string()}});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string seed = read_text(root() / "conf" / "public.toml");
    Answer a = post("/reconfigure", "{\"name\":\"redis\",\"file_path\":\"" + link.string() + "\"}");
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_NE(a.body.find(named_dir(root() / "runtime" / "redis", "is owned by another account")), std::string::npos)
        << a.body;
    EXPECT_EQ(post("/modify", modify_body("orvik-core", "server_name", "through-the-link.example")).status, 200);
    EXPECT_EQ(read_text(root() / "conf" / "public.toml"), seed);
    fs::remove(link);
  }
  int round = 0;
  for (const std::string& path : refused) {
    SCOPED_TRACE("file_path " + path);
    ++round;
    for (const std::string& name : {std::string("redis"), std::string("nobody")}) {
      Answer a = post("/reconfigure", "{\"name\":\"" + name + "\",\"file_path\":\"" + path + "\"}");
      EXPECT_EQ(a.status, 500) << a.body;
    }
    // The original file is still the store's: a reload without file_path reads it (null or absent alike,
    // also for a refused name), and a modify writes into it.
    std::string text = read_text(runtime_toml());
    replace_once(text, "password = \"rd-Pw-b24f60d8\"", "password = \"rd-edit-" + std::to_string(round) + "\"");
    write_text(runtime_toml(), text);
    Answer reload = post("/reconfigure", round % 2 ? R"({"name":"nobody"})" : R"({"name":"nobody","file_path":null})");
    EXPECT_EQ(reload.status, 403);
    EXPECT_EQ(reload.body, "");
    EXPECT_EQ(post("/modify", modify_body("redis", "host", "127.0.0.1")).status, 200);
    const std::string now = read_text(runtime_toml());
    EXPECT_NE(now.find("password = \"rd-edit-" + std::to_string(round) + "\""), std::string::npos) << now;
    replace_once(text, "password = \"rd-edit-" + std::to_string(round) + "\"", "password = \"rd-Pw-b24f60d8\"");
    write_text(runtime_toml(), text);
    ASSERT_EQ(post("/reconfigure", R"({"name":"nobody"})").status, 403);
    EXPECT_EQ(read_text(outside / "public.toml"), outside_text);
    for (const fs::path& d : unsafe) EXPECT_EQ(read_text(d / "public.toml"), outside_text) << d;
    EXPECT_EQ(status("redis"), "running");
    EXPECT_TRUE(port_accepts(ports.redis));
  }

  // A directory inside the root: Redis follows its section to the new port, and later requests use it.
  const std::string runtime_before = read_text(runtime_toml());
  Answer sw = post("/reconfigure", "{\"name\":\"redis\",\"file_path\":\"" + alt.string() + "\"}");
  EXPECT_EQ(sw.status, 200) << sw.body;
  EXPECT_TRUE(port_accepts(alt_ports.redis));
  EXPECT_FALSE(port_accepts(ports.redis));
  EXPECT_EQ(status("redis"), "running");
  EXPECT_EQ(post("/modify", modify_body("redis", "password", "rd-Pw-b24f60d8")).status, 200);
  EXPECT_EQ(post("/modify", modify_body("orvik-core", "server_name", "switched.example")).status, 200);
  EXPECT_NE(read_text(alt / "public.toml").find("switched.example"), std::string::npos);
  EXPECT_EQ(read_text(runtime_toml()), runtime_before);
  // The same directory through a path with a detour is the same directory.
  Answer again = post("/reconfigure", "{\"name\":\"nobody\",\"file_path\":\"" + (root() / "empty" / ".." / "alt").string() + "\"}");
  EXPECT_EQ(again.status, 403) << again.body;
}

struct SwapCase {
  std::string name;
  // Puts a link in place of the store's directory `dir` (or of its file, or of the link `via` the request
  // named it by), as another account could once the store uses it.
  std::function<void(const fs::path& dir, const fs::path& via)> swap;
  // A modify's answer afterwards: a link in the file's place is replaced by the new file, never written
  // through; the directory cannot be opened through a link.
  int modify_status;
  // The reload's: the store reads only the directory it resolved, which a changed link does not move.
  int reload_status = 500;
};

// The store keeps the directory it resolved and never follows a link put in its place later: a modify
// does not write through it (not the seed's public.toml, not a root-only file elsewhere), and a reload
// does not read through it (nothing of the file shows in the answer).
TEST_F(Handlers, TheStoreNeverFollowsALinkPutInPlaceOfItsDirectory) {
  const fs::path outside = bus->base() / "outside";
  const std::string mark = "root-only-mark-5e1f";
  write_text(outside / "public.toml", mark + " = [ not toml\n", fs::perms(0600));
  const fs::path seed = root() / "conf" / "public.toml";
  const std::string seed_text = read_text(seed);
  const std::vector<SwapCase> cases{
      {"the directory swapped for a link to another directory",
       [&](const fs::path& dir, const fs::path&) {
         fs::rename(dir, dir.string() + "-moved");
         fs::create_symlink(outside, dir);
       },
       500},
      {"the directory swapped for a link to the seed's directory",
       [&](const fs::path& dir, const fs::path&) {
         fs::rename(dir, dir.string() + "-moved");
         fs::create_symlink(seed.parent_path(), dir);
       },
       500},
      {"the file swapped for a link to another file",
       [&](const fs::path& dir, const fs::path&) {
         fs::remove(dir / "public.toml");
         fs::create_symlink(outside / "public.toml", dir / "public.toml");
       },
       200},
      {"the directory named through a link that is then pointed elsewhere",
       [&](const fs::path&, const fs::path& via) {
         fs::remove(via);
         fs::create_symlink(outside, via);
       },
       200, 403},
  };
  int round = 0;
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root() / ("alt-" + std::to_string(++round));
    const fs::path via = root() / ("via-" + std::to_string(round));
    write_text(dir / "public.toml", stack_public_toml(ports));
    fs::create_symlink(dir, via);
    Answer taken = post("/reconfigure", "{\"name\":\"nobody\",\"file_path\":\"" + via.string() + "\"}");
    ASSERT_EQ(taken.status, 403) << taken.body;
    c.swap(dir, via);

    Answer reload = post("/reconfigure", R"({"name":"nobody"})");
    EXPECT_EQ(reload.status, c.reload_status) << reload.body;
    EXPECT_EQ(reload.body.find(mark), std::string::npos) << reload.body;
    if (c.reload_status == 500) {
      EXPECT_NE(reload.body.find("is a symbolic link; links are not followed here"), std::string::npos) << reload.body;
    }
    Answer modify = post("/modify", modify_body("orvik-core", "server_name", "swapped.example"));
    EXPECT_EQ(modify.status, c.modify_status) << modify.body;
    EXPECT_EQ(read_text(outside / "public.toml"), mark + " = [ not toml\n");
    EXPECT_EQ(mode_of(outside / "public.toml") & 07777, 0600u);
    EXPECT_EQ(read_text(seed), seed_text);
    // Back to the runtime directory for the next case.
    ASSERT_EQ(post("/reconfigure", "{\"name\":\"nobody\",\"file_path\":\"" + (root() / "runtime").string() + "\"}")
                  .status,
              403);
  }
}

struct PackagedProgramCase {
  std::string program;  // its file name in the Redis package
  std::string request;  // the route that runs it, with {"name":"redis"}
  int status;           // that request's answer
  std::string added;    // a variable the manager hands it ("" for none)
};

// Programs of the packages (which the account may replace) run as the component account with a small
// environment of its own: nothing of ours, no ORVIK_* setting, the system PATH. A stand-in records who ran
// it and with what, then runs the real program. Run by root, the service wrapper is not run at all: the
// registration it would make is made directly, for the account.
TEST_F(Handlers, PackagedProgramsRunAsTheAccountNeverAsRoot) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(post("/reinitialize", named("redis")).status, 200);
  ASSERT_EQ(post("/start", named("redis")).status, 200);
  // Ours has settings the account must not see.
  ASSERT_NE(read_text("/proc/" + std::to_string(bus->pid()) + "/environ").find("ORVIK_"), std::string::npos);
  const fs::path records = account_writable_dir(bus->base() / "records");
  const std::vector<PackagedProgramCase> cases{
      {"redis-cli", "/status", 200, "REDISCLI_AUTH=rd-Pw-b24f60d8"},
      {"RedisService", "/reconfigure", 200, ""},
  };
  for (const PackagedProgramCase& c : cases) {
    SCOPED_TRACE(c.program);
    const fs::path program = root() / "assets" / "redis" / c.program;
    ASSERT_TRUE(fs::exists(program));
    const fs::path real = program.string() + ".real";
    fs::rename(program, real);
    write_script(program, "{ id -u; env; } > \"" + (records / c.program).string() + ".$$\"\nexec \"" +
                              real.string() + "\" \"$@\"\n");
    Answer a = post(c.request, named("redis"));
    fs::rename(real, program);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(status("redis"), "running");
    for (const auto& entry : fs::directory_iterator(records)) {
      if (entry.path().filename().string().rfind(c.program + ".", 0) != 0) continue;
      const std::string record = read_text(entry.path());
      SCOPED_TRACE(record);
      EXPECT_EQ(record.substr(0, record.find('\n')), std::to_string(service_account_uid()));
      EXPECT_NE(record.find("\nPATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos);
      EXPECT_EQ(record.find("ORVIK_"), std::string::npos);
      if (!c.added.empty()) {
        EXPECT_NE(record.find("\n" + c.added + "\n"), std::string::npos);
      }
    }
  }
  // The liveness client ran (the status above depends on it); the server runs as the account too.
  bool client_ran = false;
  for (const auto& entry : fs::directory_iterator(records))
    client_ran = client_ran || entry.path().filename().string().rfind("redis-cli.", 0) == 0;
  EXPECT_TRUE(client_ran);
  int seen = 0;
  EXPECT_EQ(processes_not_as_account(bus->base(), bus->pid(), seen), std::vector<std::string>{});
  EXPECT_GT(seen, 0);
}

// Version rules of the applications, refusals before anything is downloaded, the core's version recorded
// trimmed, and a running component left alone unless forced.
TEST_F(Handlers, ReinitializeChecksVersionsAndRecordsTheCoreVersion) {
  const std::string toml_before = read_text(runtime_toml());
  for (const std::string name : {"orvik-core", "orvik-web-app"}) {
    SCOPED_TRACE(name);
    for (const std::string extra : {"", R"(,"version":null)", R"(,"version":null,"force":true,"purge":true)"}) {
      Answer a = post("/reinitialize", named(name, extra));
      EXPECT_EQ(a.status, 500) << extra;
      EXPECT_EQ(error_text(a.body), "No version found for " + name) << extra;
    }
    for (const std::string version : {"1.0.0/../../x", "../1.0.0", "..", "1..0", "a/b", "1.0.0?x=1", "1.0.0#x",
                                      "1. 0.0", "1.0\\t0", "1.0\\n0", "", "   ", "1.0.0%2f", "~1.0.0", "1.0.0\\u0000"}) {
      SCOPED_TRACE("version \"" + version + "\"");
      Answer a = post("/reinitialize", named(name, R"(,"force":true,"version":")" + version + "\""));
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_FALSE(error_text(a.body).empty());
    }
  }
  EXPECT_EQ(repo->total_requests(), 0) << "nothing may be downloaded for a refused version";
  EXPECT_FALSE(fs::exists(root() / "assets" / "orvik-core"));
  EXPECT_FALSE(fs::exists(root() / "assets" / "orvik-web-app"));
  EXPECT_EQ(read_text(runtime_toml()), toml_before);

  // Blanks around a version are dropped; the core records the version it installed.
  Answer core = post("/reinitialize", named("orvik-core", R"(,"version":" 1.0.0 ")"));
  ASSERT_EQ(core.status, 200) << core.body;
  EXPECT_TRUE(fs::exists(root() / "assets" / "orvik-core" / "main.js"));
  EXPECT_NE(toml_section(read_text(runtime_toml()), "orvik_core").find("version = \"1.0.0\"\n"), std::string::npos)
      << read_text(runtime_toml());
  // The web application installs the version asked for and records nothing.
  const std::string toml_after_core = read_text(runtime_toml());
  ASSERT_EQ(post("/reinitialize", named("orvik-web-app", R"(,"version":"1.0.1")")).status, 200);
  EXPECT_NE(read_text(root() / "assets" / "orvik-web-app" / "index.html").find("1.0.1"), std::string::npos);
  EXPECT_EQ(read_text(runtime_toml()), toml_after_core);

  // A running component is refused without force and stays as it was.
  ASSERT_EQ(post("/start", named("orvik-core")).status, 200);
  ASSERT_EQ(status("orvik-core"), "running");
  const std::set<pid_t> running = component_processes();
  const int downloads = repo->total_requests();
  Answer refused = post("/reinitialize", named("orvik-core", R"(,"version":"1.0.0","purge":true)"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(error_text(refused.body), "service is running; pass --force to reinit");
  EXPECT_EQ(component_processes(), running);
  EXPECT_EQ(status("orvik-core"), "running");
  EXPECT_EQ(repo->total_requests(), downloads);

  // Forced: stopped, its runtime data kept aside, installed again.
  Answer forced = post("/reinitialize", named("orvik-core", R"(,"version":"1.0.0","force":true)"));
  EXPECT_EQ(forced.status, 200) << forced.body;
  EXPECT_NE(status("orvik-core"), "running");
  EXPECT_FALSE(port_accepts(ports.core));
  bool backup = false;
  for (const auto& e : fs::directory_iterator(root() / "runtime"))
    backup = backup || e.path().filename().string().rfind("orvik-core.bak.", 0) == 0;
  EXPECT_TRUE(backup);

  // Components without a version ignore one.
  Answer redis = post("/reinitialize", named("redis", R"(,"version":"../../x")"));
  EXPECT_EQ(redis.status, 200) << redis.body;
}

// The tail of a log, exactly: default 100 lines, 0 or more than there are for the whole text unchanged,
// carriage returns dropped only where lines are cut out; rotated core logs; negative counts refused.
TEST_F(Handlers, LogsReturnTheRequestedTail) {
  {
    SCOPED_TRACE("nothing ever ran");
    for (const ComponentCase& c : component_cases()) {
      Answer a = post("/logs", named(c.name));
      EXPECT_EQ(a.status, 500) << c.name;
      EXPECT_EQ(error_text(a.body), c.never_installed.empty() ? c.never_ran : c.never_installed) << c.name;
    }
  }
  const fs::path core = root() / "runtime" / "orvik-core";
  write_text(core / "serverapp.log.1", "first rotation\n");
  write_text(core / "serverapp.log.10", "tenth rotation\n");
  write_text(core / "serverapp.log.2", "second rotation\n");
  EXPECT_EQ(post("/logs", named("orvik-core")).body, "second rotation\n");
  Answer none = post("/logs", named("orvik-web-app"));
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(error_text(none.body), "service not started or log files got deleted.");

  std::string text;
  for (int i = 1; i <= 250; ++i) text += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  write_text(core / "serverapp.log", text);
  auto tail = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
  };
  struct Case {
    std::string extra;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"", tail(151, 250)},
      {R"(,"lines":100)", tail(151, 250)},
      {R"(,"lines":1)", tail(250, 250)},
      {R"(,"lines":2)", tail(249, 250)},
      {R"(,"lines":249)", tail(2, 250)},
      {R"(,"lines":0)", text},
      {R"(,"lines":250)", text},
      {R"(,"lines":251)", text},
      {R"(,"lines":18446744073709551615)", text},
  };
  for (const Case& c : cases) {
    Answer a = post("/logs", named("orvik-core", c.extra));
    EXPECT_EQ(a.status, 200) << c.extra;
    EXPECT_EQ(a.body, c.expected) << c.extra;
  }
  // No final line feed in the file: none in the answer.
  write_text(root() / "runtime" / "redis" / "redis.log", "a\r\nb\r\nc");
  EXPECT_EQ(post("/logs", named("redis", R"(,"lines":2)")).body, "b\nc");
  EXPECT_EQ(post("/logs", named("redis")).body, "a\r\nb\r\nc");

  for (const std::string lines : {"-1", "-100", "18446744073709551616", "1.5", "\"5\"", "true"}) {
    Answer a = post("/logs", named("orvik-core", R"(,"lines":)" + lines));
    EXPECT_EQ(a.status, 409) << lines << ": " << a.body;
    EXPECT_FALSE(error_text(a.body).empty()) << lines;
  }
}

// Names are matched exactly: another case, blanks around, a prefix or an unknown name is refused with 403
// and an empty body on every route, and nothing is changed.
TEST_F(Handlers, EveryRouteRefusesNamesItDoesNotServe) {
  const std::string toml = read_text(runtime_toml());
  const std::vector<std::string> names{"Redis", " redis", "redis ", "POSTGRES", "Orvik-Core", "orvik-web",
                                      "orvik-web-app ", "orvik_core", "mqtt", "all", ""};
  const std::vector<std::string> routes{"/start", "/stop", "/modify", "/reconfigure", "/reinitialize", "/logs",
                                        "/uninstall"};
  for (const std::string& route : routes) {
    for (const std::string& name : names) {
      std::string body = "{\"name\":\"" + name + "\"";
      if (route == "/modify") body += R"(,"field":"port","value":"1")";
      if (route == "/reinitialize") body += R"(,"version":"1.0.0","force":true)";
      body += "}";
      Answer a = post(route, body);
      EXPECT_EQ(a.status, 403) << route << " " << body << ": " << a.body;
      EXPECT_EQ(a.body, "") << route << " " << body;
    }
  }
  Answer web = post("/modify", modify_body("orvik-web-app", "port", "1"));
  EXPECT_EQ(web.status, 403);
  EXPECT_EQ(web.body, "");
  EXPECT_EQ(read_text(runtime_toml()), toml);
  EXPECT_EQ(repo->total_requests(), 0);
  for (const char* dir : {"postgresql", "redis", "mosquitto", "orvik-core", "orvik-web-app"})
    EXPECT_FALSE(fs::exists(root() / "assets" / dir)) << dir;
}

struct Timed {
  Answer answer;
  Clock::time_point sent, answered;
};

// Requests on one component wait for each other; requests on other components go on meanwhile. The web
// application's reinstallation is held at its download, so it holds its component for as long as the test
// wants, and no ordering below depends on how fast anything runs.
TEST_F(Handlers, OneComponentAtATimeOtherComponentsAlongside) {
  const std::string gate = "/orvik-web-app_1.0.0.tar.gz";
  repo->hold(gate);
  auto timed = [this](std::string route, std::string body, std::chrono::milliseconds limit) {
    Timed t;
    t.sent = Clock::now();
    t.answer = bus->post(route, body, limit);
    t.answered = Clock::now();
    return t;
  };
  std::future<Timed> held, second_reinit, logs;
  // Declared after the futures: on an early exit the gate opens before they are waited for.
  struct Opener {
    RepoServer* repo;
    std::string gate;
    ~Opener() { repo->release(gate); }
  } opener{repo, gate};

  held = std::async(std::launch::async, timed, "/reinitialize", named("orvik-web-app", R"(,"version":"1.0.0")"),
                    600s);
  ASSERT_TRUE(repo->wait_for_arrival(gate, 120s)) << "the web application's download never started";

  // Same component: queued behind the held request.
  second_reinit = std::async(std::launch::async, timed, "/reinitialize",
                             named("orvik-web-app", R"(,"version":"1.0.1","force":true)"), 600s);
  logs = std::async(std::launch::async, timed, "/logs", named("orvik-web-app"), 600s);

  // Other components: each completes while the web application is still held. Should one wait for the
  // held request after all, it gives up after a while and the gate opens, so the test ends.
  std::vector<std::pair<std::string, Timed>> others;
  auto other = [&](const std::string& what, const std::string& route, const std::string& body) {
    others.emplace_back(what, timed(route, body, 120s));
    if (others.back().second.answer.status == 0) repo->release(gate);
  };
  other("reinitialize redis", "/reinitialize", named("redis"));
  other("reinitialize core", "/reinitialize", named("orvik-core", R"(,"version":"1.0.0")"));
  other("start redis", "/start", named("redis"));
  other("modify redis", "/modify", modify_body("redis", "host", "127.0.0.1"));
  other("status postgres", "/status", named("postgres"));
  other("stop redis", "/stop", named("redis"));
  for (const auto& [what, t] : others) EXPECT_EQ(t.answer.status, 200) << what << ": " << t.answer.body;
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(second_reinit.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(logs.wait_for(0s), std::future_status::timeout);

  const Clock::time_point released = Clock::now();
  repo->release(gate);
  ASSERT_EQ(held.wait_for(300s), std::future_status::ready);
  ASSERT_EQ(second_reinit.wait_for(300s), std::future_status::ready);
  ASSERT_EQ(logs.wait_for(60s), std::future_status::ready);
  const Timed first = held.get(), second = second_reinit.get(), log = logs.get();
  EXPECT_EQ(first.answer.status, 200) << first.answer.body;
  EXPECT_EQ(second.answer.status, 200) << second.answer.body;
  EXPECT_NE(log.answer.status, 0);

  // Other components ran inside the held request's interval.
  for (const auto& [what, t] : others) {
    EXPECT_LT(first.sent, t.sent) << what;
    EXPECT_LT(t.answered, first.answered) << what;
  }
  // The same component's requests were in flight all along but answered only after the release, and the
  // second reinstallation began its download only then.
  for (const Timed* t : {&second, &log}) {
    EXPECT_LT(t->sent, others.front().second.answered);
    EXPECT_GT(t->answered, released);
  }
  std::optional<Clock::time_point> second_download;
  for (const auto& a : repo->arrivals())
    if (a.path.find("orvik-web-app_1.0.1") != std::string::npos && (!second_download || a.at < *second_download))
      second_download = a.at;
  ASSERT_TRUE(second_download.has_value());
  EXPECT_GT(*second_download, released);
  EXPECT_NE(read_text(root() / "assets" / "orvik-web-app" / "index.html").find("1.0.1"), std::string::npos);

  // Two starts of the core at once: one launches it, the other finds it running; one application.
  auto start_a = std::async(std::launch::async, timed, "/start", named("orvik-core"), 600s);
  auto start_b = std::async(std::launch::async, timed, "/start", named("orvik-core"), 600s);
  EXPECT_EQ(start_a.get().answer.status, 200);
  EXPECT_EQ(start_b.get().answer.status, 200);
  int applications = 0;
  for (pid_t p : processes_below(bus->base()))
    if (read_text("/proc/" + std::to_string(p) + "/cmdline").find("main.js") != std::string::npos) ++applications;
  EXPECT_EQ(applications, 1);
  EXPECT_EQ(status("orvik-core"), "running");
}

}  // namespace
