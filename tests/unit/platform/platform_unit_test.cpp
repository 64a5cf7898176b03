/*
 * Tests for the platform pieces that keep their state as files in a per-test platform directory:
 * path helpers, the directory lookup, the machine environment store, the firewall rule log and
 * service registrations. Each test first makes a TempRoot, so platform_dir() resolves to that
 * test's private directory. The store tests then write broken text straight into the JSON files,
 * to check that readers report InvalidData and writers refuse without overwriting. Services go
 * through create, open, change_config, set_description and mark_for_delete, and the registration
 * file under services/<name>.json is checked alongside.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/firewall.h"
#include "platform/machine_env.h"
#include "platform/paths.h"
#include "platform/platform_dir.h"
#include "platform/services.h"
#include "support/files.h"
#include "support/temp_root.h"

using namespace orvik;
using namespace orvik::platform;
using orvik::testing::TempRoot;
using orvik::testing::read_text;
using orvik::testing::write_text;

// kHostIsWindows is false here, so the one-argument form adds nothing. An explicit true appends
// ".exe", but a name that already ends in ".EXE" is returned as given.
TEST(PathsTest, ExeNameFollowsTheHost) {
  EXPECT_FALSE(paths::kHostIsWindows);
  EXPECT_EQ(paths::exe_name("initdb"), "initdb");
  EXPECT_EQ(paths::exe_name("initdb", true), "initdb.exe");
  EXPECT_EQ(paths::exe_name("node.EXE", true), "node.EXE");
  EXPECT_EQ(paths::exe_name("initdb", false), "initdb");
}

TEST(PathsTest, PlainPathStripsOnlyAPresentPrefix) {
  struct Case { std::string in, out; } cases[] = {
      {"\\\\?\\C:\\orvik\\runtime", "C:\\orvik\\runtime"},
      {"/srv/orvik/runtime", "/srv/orvik/runtime"},  // never four characters cut blindly
      {"C:\\x", "C:\\x"},
      {"\\\\?\\", "\\\\?\\"},  // the prefix alone is not stripped to nothing
      {"", ""},
      {"ab", "ab"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::plain_path_text(c.in), c.out) << c.in;
    EXPECT_EQ(paths::plain_path(c.in).string(), c.out) << c.in;
  }
}

// TempRoot makes platform_dir() resolve to its own path. A regular file written there makes
// ensure_platform_dir fail with a message that names the path. The environment and firewall
// writers, which need the same directory, fail with an error as well.
TEST(PlatformDirTest, EnvironmentOverridesAndRegularFileInTheWayIsAnError) {
  TempRoot tp;
  EXPECT_EQ(platform_dir(), tp.platform_dir());
  write_text(tp.platform_dir(), "not a directory");
  auto r = ensure_platform_dir("services");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find(tp.platform_dir().string()), std::string::npos);
  // Writers fail cleanly too.
  EXPECT_FALSE(machine_env::set("MOSQUITTO_DIR", "/x").ok());
  EXPECT_FALSE(firewall::add_inbound_tcp_rule("OrvikREDIS", 6379).ok());
}

// Setting a name a second time replaces its value, so three sets over two names leave all() with
// two entries. Values keep their surrounding spaces and newline.
TEST(MachineEnvTest, SetGetReplaceAndAbsent) {
  TempRoot tp;
  auto none = machine_env::get("MOSQUITTO_DIR");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(machine_env::set("MOSQUITTO_DIR", "/srv/a").ok());
  ASSERT_TRUE(machine_env::set("OTHER", " spaced value \n").ok());
  ASSERT_TRUE(machine_env::set("MOSQUITTO_DIR", "/srv/b").ok());
  EXPECT_EQ(machine_env::get("MOSQUITTO_DIR")->value(), "/srv/b");
  EXPECT_EQ(machine_env::get("OTHER")->value(), " spaced value \n");  // stored as given
  auto all = machine_env::all();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  // Stored in the platform directory as one JSON object.
  auto doc = nlohmann::json::parse(read_text(tp.platform_dir() / "machine_env.json"));
  EXPECT_EQ(doc["MOSQUITTO_DIR"], "/srv/b");
}

TEST(MachineEnvTest, BadNamesAndCorruptedStore) {
  TempRoot tp;
  // Names that are empty, start with a digit, or hold '-', a space, '=' or '/' are refused as
  // InvalidInput by both get and set, before any file is touched.
  for (std::string bad : {"", "1ABC", "A-B", "A B", "A=B", "../x"}) {
    auto g = machine_env::get(bad);
    ASSERT_FALSE(g.ok()) << bad;
    EXPECT_EQ(g.error().kind, IoErrorKind::InvalidInput) << bad;
    EXPECT_EQ(machine_env::set(bad, "v").error().kind, IoErrorKind::InvalidInput) << bad;
  }
  ASSERT_TRUE(machine_env::set("KEEP", "precious").ok());
  // Broken JSON, an array, and an object with a non-string value each count as a corrupt store.
  for (std::string corrupt : {"{not json", "[1,2]", "{\"A\": 5}"}) {
    write_text(tp.platform_dir() / "machine_env.json", corrupt);
    auto g = machine_env::get("KEEP");
    ASSERT_FALSE(g.ok()) << corrupt;
    EXPECT_EQ(g.error().kind, IoErrorKind::InvalidData) << corrupt;
    // A write refuses too and leaves the file alone, so nothing more is lost.
    EXPECT_EQ(machine_env::set("NEW", "v").error().kind, IoErrorKind::InvalidData) << corrupt;
    EXPECT_EQ(read_text(tp.platform_dir() / "machine_env.json"), corrupt);
  }
}

// The same rule added twice is recorded twice, so five adds give five entries in call order; 1 and
// 65535 are the accepted port bounds.
TEST(FirewallTest, RulesAreRecordedEveryTimeAndPortsRangeChecked) {
  TempRoot tp;
  ASSERT_TRUE(firewall::add_inbound_tcp_rule("OrvikREDIS", 6379).ok());
  ASSERT_TRUE(firewall::add_inbound_tcp_rule("OrvikREDIS", 6379).ok());
  ASSERT_TRUE(firewall::add_inbound_tcp_rule("OrvikWebApp port 80", 80).ok());
  ASSERT_TRUE(firewall::add_inbound_tcp_rule("edge", 1).ok());
  ASSERT_TRUE(firewall::add_inbound_tcp_rule("edge", 65535).ok());
  auto rules = firewall::rules();
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 5u);
  // Index 0 is the first add and index 2 the third, which shows the rules keep insertion order.
  EXPECT_EQ((*rules)[0].name, "OrvikREDIS");
  EXPECT_EQ((*rules)[0].port, 6379);
  EXPECT_EQ((*rules)[2].name, "OrvikWebApp port 80");
  EXPECT_EQ((*rules)[0].time.size(), 20u);  // YYYY-MM-DDThh:mm:ssZ
  EXPECT_EQ((*rules)[0].time.back(), 'Z');

  // Zero, a negative value, 65536 and a value past 32 bits are all InvalidInput, as are an empty
  // name and a name with a newline. The size check after them shows none of the refused calls
  // added a rule.
  for (std::int64_t port : {0LL, -1LL, 65536LL, 4294967295LL}) {
    auto st = firewall::add_inbound_tcp_rule("bad", port);
    ASSERT_FALSE(st.ok()) << port;
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput) << port;
  }
  EXPECT_EQ(firewall::add_inbound_tcp_rule("", 80).error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(firewall::add_inbound_tcp_rule("a\nb", 80).error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(firewall::rules()->size(), 5u);

  // A rule whose name is a number makes the file corrupt. Reading then reports InvalidData, and
  // adding refuses the same way instead of rewriting the list.
  write_text(tp.platform_dir() / "firewall.json", "[{\"name\": 1}]");
  EXPECT_EQ(firewall::rules().error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(firewall::add_inbound_tcp_rule("x", 80).error().kind, IoErrorKind::InvalidData);
}

namespace {
// The executable is absolute, and one argument holds a ${...} placeholder that must come back
// unexpanded. The tests compare stored values against a fresh copy of this config.
services::ServiceConfig sample_config() {
  services::ServiceConfig c;
  c.display_name = "OrvikBROKER";
  c.executable = "/opt/orvik/assets/mosquitto/mosquitto";
  c.arguments = {"-c", "${MOSQUITTO_DIR}/mosquitto.conf"};
  c.start_type = services::StartType::Auto;
  c.description = "Orvik Broker service from Orvik Technologies";
  return c;
}
}  // namespace

// Opening before creation gives NotFound, which service_does_not_exist recognizes. A second create
// gives AlreadyExists, which it does not. A new service reads back its config and starts Stopped
// with no pid.
TEST(ServicesTest, CreateOpenAndDoesNotExist) {
  TempRoot tp;
  auto missing = services::open("OrvikBROKER");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(services::service_does_not_exist(missing.error()));
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_NE(missing.error().message.find("OrvikBROKER"), std::string::npos);

  auto created = services::create("OrvikBROKER", sample_config());
  ASSERT_TRUE(created.ok()) << created.error().message;
  auto again = services::create("OrvikBROKER", sample_config());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_FALSE(services::service_does_not_exist(again.error()));

  auto opened = services::open("OrvikBROKER");
  ASSERT_TRUE(opened.ok());
  auto cfg = opened->config();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->display_name, "OrvikBROKER");
  EXPECT_EQ(cfg->executable, "/opt/orvik/assets/mosquitto/mosquitto");
  EXPECT_EQ(cfg->arguments, sample_config().arguments);
  EXPECT_EQ(cfg->description, "Orvik Broker service from Orvik Technologies");
  auto st = opened->query_status();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->state, services::ServiceState::Stopped);
  EXPECT_FALSE(st->pid.has_value());
  EXPECT_TRUE(std::filesystem::exists(tp.platform_dir() / "services" / "OrvikBROKER.json"));
}

// change_config replaces the executable, arguments, start type and account but keeps the stored
// description, ignoring the one passed in. Only set_description changes the description, and it
// leaves the other fields as they were.
TEST(ServicesTest, ChangeConfigKeepsDescriptionAndSetDescriptionChangesIt) {
  TempRoot tp;
  auto svc = services::create("OrvikBUS", sample_config());
  ASSERT_TRUE(svc.ok());
  auto changed = sample_config();
  changed.executable = "/srv/orvik/orvik_bus";
  changed.arguments = {"--root-path", "data"};
  changed.start_type = services::StartType::Demand;
  changed.account = "orvik";
  changed.description = "ignored";
  ASSERT_TRUE(svc->change_config(changed).ok());
  auto cfg = svc->config();
  EXPECT_EQ(cfg->executable, "/srv/orvik/orvik_bus");
  EXPECT_EQ(cfg->arguments, changed.arguments);
  EXPECT_EQ(cfg->start_type, services::StartType::Demand);
  EXPECT_EQ(cfg->account, "orvik");
  EXPECT_EQ(cfg->description, "Orvik Broker service from Orvik Technologies");
  ASSERT_TRUE(svc->set_description("OrvikBUS service from Orvik Technologies").ok());
  EXPECT_EQ(svc->config()->description, "OrvikBUS service from Orvik Technologies");
  EXPECT_EQ(svc->config()->executable, "/srv/orvik/orvik_bus");
}

TEST(ServicesTest, BadNamesAndBadConfigurations) {
  TempRoot tp;
  // Empty, path-like, dot-leading and spaced names are refused, and so is a 201-character one;
  // each fails open and create with InvalidInput.
  for (const std::string& bad : std::vector<std::string>{"", "../etc", "a/b", ".hidden", "with space", std::string(201, 'a')}) {
    auto o = services::open(bad);
    ASSERT_FALSE(o.ok()) << bad;
    EXPECT_EQ(o.error().kind, IoErrorKind::InvalidInput) << bad;
    EXPECT_EQ(services::create(bad, sample_config()).error().kind, IoErrorKind::InvalidInput) << bad;
  }
  // A relative or empty executable is refused at create, and the final check shows no registration
  // file was left behind.
  auto rel = sample_config();
  rel.executable = "mosquitto";
  EXPECT_EQ(services::create("OrvikBROKER", rel).error().kind, IoErrorKind::InvalidInput);
  rel.executable = "";
  EXPECT_EQ(services::create("OrvikBROKER", rel).error().kind, IoErrorKind::InvalidInput);
  EXPECT_FALSE(std::filesystem::exists(tp.platform_dir() / "services" / "OrvikBROKER.json"));
}

// Each broken file makes open report InvalidData that names the service, never does-not-exist. The
// cases are empty, truncated, the wrong top-level type, a wrong field type, a non-string argument
// and an unknown start type. create refuses too, and the file keeps exactly the text written.
TEST(ServicesTest, CorruptedRegistrationIsAClearErrorNotACrash) {
  TempRoot tp;
  ASSERT_TRUE(services::create("OrvikREDIS", sample_config()).ok());
  auto file = tp.platform_dir() / "services" / "OrvikREDIS.json";
  const std::string cases[] = {
      "", "{\"display_name\": \"x\"", "[]", "{\"display_name\": 5}", "null",
      "{\"display_name\":\"d\",\"executable\":\"/x\",\"arguments\":[1],\"start_type\":\"auto\",\"account\":\"\","
      "\"description\":\"\"}",
      "{\"display_name\":\"d\",\"executable\":\"/x\",\"arguments\":[],\"start_type\":\"sometimes\",\"account\":\"\","
      "\"description\":\"\"}",
  };
  for (const auto& text : cases) {
    write_text(file, text);
    auto o = services::open("OrvikREDIS");
    ASSERT_FALSE(o.ok()) << text;
    EXPECT_EQ(o.error().kind, IoErrorKind::InvalidData) << text;
    EXPECT_FALSE(services::service_does_not_exist(o.error())) << text;
    EXPECT_NE(o.error().message.find("OrvikREDIS"), std::string::npos) << text;
    auto c = services::create("OrvikREDIS", sample_config());
    EXPECT_FALSE(c.ok()) << text;
    EXPECT_EQ(read_text(file), text);  // nothing overwritten
  }
}

// For a stopped service, mark_for_delete removes the registration at once. Both open and the
// existing handle's query_status then report does-not-exist, and the same name can be created
// again.
TEST(ServicesTest, MarkForDeleteOfAStoppedServiceRemovesItAtOnce) {
  TempRoot tp;
  auto svc = services::create("OrvikREDIS", sample_config());
  ASSERT_TRUE(svc.ok());
  ASSERT_TRUE(svc->mark_for_delete().ok());
  EXPECT_TRUE(services::service_does_not_exist(services::open("OrvikREDIS").error()));
  EXPECT_FALSE(std::filesystem::exists(tp.platform_dir() / "services" / "OrvikREDIS.json"));
  EXPECT_TRUE(services::service_does_not_exist(svc->query_status().error()));
  EXPECT_TRUE(services::create("OrvikREDIS", sample_config()).ok());
}
