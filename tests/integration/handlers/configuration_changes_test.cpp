// Changes of the configuration through the real orvik_bus: a reconfigure whose file a component's check
// refuses changes nothing (the store keeps its file and its values, the server runs on), the file's top level
// and every value's type are judged with it, and a modify is judged by the value it gives, never by the live
// state of a value it leaves alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/bus_program.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/stack.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik::testing;

// An address of the documentation range: on no interface of this machine, so no server here can bind it.
const std::string kUnbindable = "203.0.113.1";

void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

class ConfigurationChanges : public StackBusTest {
 protected:
  fs::path runtime_toml() const { return root() / "runtime" / "public.toml"; }
};

// Redis runs; a reload refused by a section's check (the Redis host in the store's own file edited by hand,
// the broker's host in another directory's file) answers 500 naming the file's section and field, and leaves
// everything as it was: Redis runs on and reads "running", a start finds it running, the store stays on its
// file with its values (a later modify writes them there, a password beside the old host is taken), and the
// refused file is not written (not even the template's keys it lacks).
TEST_F(ConfigurationChanges, ARefusedReconfigureLeavesTheConfigurationInForce) {
  ASSERT_TRUE(bus->start());
  ASSERT_EQ(post("/reinitialize", named("redis")).status, 200);
  ASSERT_EQ(post("/start", named("redis")).status, 200);
  ASSERT_EQ(status("redis"), "running");
  const StackSecrets secrets;
  // The file as the store writes it.
  ASSERT_EQ(post("/modify", modify_body("redis", "password", secrets.redis_password)).status, 200);
  const std::string in_force = read_text(runtime_toml());

  struct Case {
    std::string what, section, field, line;
    bool other_directory;
  };
  const std::vector<Case> cases{
      {"the Redis host edited by hand", "redis", "host", "[redis]\nhost = \"127.0.0.1\"", false},
      {"the broker's host in another directory", "mosquitto", "host", "[mosquitto]\nhost = \"127.0.0.1\"", true},
  };
  const fs::path alt = root() / "alt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string refused = in_force;
    replace_once(refused, c.line, "[" + c.section + "]\nhost = \"" + kUnbindable + "\"");
    // Taken, the file would also move Redis to another port, and add the template's title.
    replace_once(refused, "port = " + std::to_string(ports.redis), "port = " + std::to_string(free_port()));
    replace_once(refused, "title = \"Orvik BUS\"\n", "");
    const fs::path file = c.other_directory ? alt / "public.toml" : runtime_toml();
    write_text(file, refused);

    const Answer a = reconfigure_from(file, "redis");
    EXPECT_EQ(a.status, 500) << a.body;
    const std::string error = error_text(a.body);
    EXPECT_NE(error.find("[" + c.section + "]"), std::string::npos) << error;
    EXPECT_NE(error.find(c.field + " cannot be bound here: " + kUnbindable), std::string::npos) << error;
    EXPECT_EQ(read_text(file), refused);

    EXPECT_EQ(status("redis"), "running");
    EXPECT_TRUE(port_accepts(ports.redis));
    const Answer started = post("/start", named("redis"));
    EXPECT_EQ(started.status, 200) << started.body;
    const Answer rotated = post("/modify", modify_body("redis", "password", secrets.redis_password));
    EXPECT_EQ(rotated.status, 200) << rotated.body;
    EXPECT_EQ(read_text(runtime_toml()), in_force);
    EXPECT_EQ(read_text(file), c.other_directory ? refused : in_force);
  }
}

// The top-level values the service reads and the type of every value it reads are judged with the file, in
// another directory or as a hand edit of the file in force: a refusal names the file and the field, and the
// store keeps its file and values (the next modify writes them back). The control port 0 would be one nobody
// knows to ask; a boolean or a word is no port.
TEST_F(ConfigurationChanges, TheTopLevelAndEveryValuesTypeAreJudgedWithTheFile) {
  ASSERT_TRUE(bus->start());
  const StackSecrets secrets;
  ASSERT_EQ(post("/modify", modify_body("redis", "password", secrets.redis_password)).status, 200);
  const std::string in_force = read_text(runtime_toml());
  const std::string service_line = "service_port = " + std::to_string(ports.service) + "\n";
  const std::string web_line = "server_name = \"localhost\"\nport = " + std::to_string(ports.web);
  const std::string redis_line = "[redis]\nhost = \"127.0.0.1\"\nport = " + std::to_string(ports.redis);
  struct Case {
    std::string what, line, refused_line, error;
  };
  const std::vector<Case> cases{
      {"control port 0", service_line, "service_port = 0\n", "service_port 0 is out of range (1-65535)"},
      {"a station address in plain http", service_line,
       service_line + "station_url = \"http://station.example/station\"\n",
       "station_url: plain http is accepted only for loopback hosts; use https"},
      {"a boolean for the web port", web_line, "server_name = \"localhost\"\nport = true",
       "invalid type: boolean `true`, expected an integer for key `orvik_web.port`"},
      {"a word for Redis's port", redis_line, "[redis]\nhost = \"127.0.0.1\"\nport = \"yes\"",
       "invalid type: string \"yes\", expected an integer for key `redis.port`"},
      {"a float for the control port", service_line, "service_port = 2000.0\n",
       "invalid type: floating point `2000`, expected an integer for key `service_port`"},
  };
  const fs::path alt = root() / "alt";
  for (const Case& c : cases) {
    for (const bool other_directory : {true, false}) {
      SCOPED_TRACE(c.what + (other_directory ? " in another directory" : " in the file in force"));
      std::string refused = in_force;
      replace_once(refused, c.line, c.refused_line);
      const fs::path file = other_directory ? alt / "public.toml" : runtime_toml();
      write_text(file, refused);
      const Answer a = reconfigure_from(file, "redis");
      EXPECT_EQ(a.status, 500) << a.body;
      const std::string error = error_text(a.body);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_NE(error.find(file.filename().string()), std::string::npos) << error;
      EXPECT_EQ(read_text(file), refused);
      ASSERT_EQ(post("/modify", modify_body("redis", "password", secrets.redis_password)).status, 200);
      EXPECT_EQ(read_text(runtime_toml()), in_force);
    }
  }
}

// The stored hosts of Redis and the broker cannot be bound right now (an address not yet on an interface):
// a change of another field is taken and written, a new host is asked of the machine, and a host the machine
// takes replaces the stored one.
TEST_F(ConfigurationChanges, AModifyIsJudgedByTheValueItGives) {
  std::string toml = stack_public_toml(ports);
  replace_once(toml, "[redis]\nhost = \"127.0.0.1\"", "[redis]\nhost = \"" + kUnbindable + "\"");
  replace_once(toml, "[mosquitto]\nhost = \"127.0.0.1\"", "[mosquitto]\nhost = \"" + kUnbindable + "\"");
  write_text(root() / "conf" / "public.toml", toml);
  ASSERT_TRUE(bus->start());

  struct Row {
    std::string name, field, value;
    bool taken;
  };
  const std::vector<Row> rows{
      {"redis", "password", "rd-rotated-1", true},
      {"redis", "port", std::to_string(free_port()), true},
      {"redis", "version", "8.10.2", true},
      {"mosquitto", "dbpassword", "mq-rotated-2", true},
      {"mosquitto", "port", std::to_string(free_port()), true},
      {"mosquitto", "dbhost", "127.0.0.1", true},
      {"redis", "host", "203.0.113.2", false},
      {"mosquitto", "host", "nowhere.invalid", false},
      {"redis", "host", "127.0.0.1", true},
      {"mosquitto", "host", "127.0.0.1", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name + " " + r.field + "=" + r.value);
    const std::string before = read_text(runtime_toml());
    const Answer a = post("/modify", modify_body(r.name, r.field, r.value));
    if (r.taken) {
      EXPECT_EQ(a.status, 200) << a.body;
      const std::string after = read_text(runtime_toml());
      const std::string quoted = r.field == "port" ? r.value : "\"" + r.value + "\"";
      EXPECT_NE(after.find(r.field + " = " + quoted), std::string::npos) << after;
    } else {
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_NE(error_text(a.body).find("host cannot be bound here"), std::string::npos) << a.body;
      EXPECT_EQ(read_text(runtime_toml()), before);
    }
  }
}

}  // namespace
