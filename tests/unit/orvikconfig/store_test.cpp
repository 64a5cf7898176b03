#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "common/path_text.h"
#include "logging/log.h"
#include "orvik_settings.h"
#include "orvikconfig/orvikconfig.h"
#include "test_util.h"

namespace orvik::orvikconfig::testing {
namespace {

const std::string kTarget = "orvik_bus::orvikconfig::orvikconfig";

// Sets or clears ORVIK_REPORT_SERVER_URL for one scope.
class ReportServerEnv {
 public:
  explicit ReportServerEnv(const char* value) {
    if (const char* old = std::getenv("ORVIK_REPORT_SERVER_URL")) old_ = old;
    if (value) ::setenv("ORVIK_REPORT_SERVER_URL", value, 1);
    else ::unsetenv("ORVIK_REPORT_SERVER_URL");
  }
  ~ReportServerEnv() {
    if (old_) ::setenv("ORVIK_REPORT_SERVER_URL", old_->c_str(), 1);
    else ::unsetenv("ORVIK_REPORT_SERVER_URL");
  }

 private:
  std::optional<std::string> old_;
};

std::string compiled_station() { return std::string(settings::kReportServerUrl) + "/station"; }

class StoreTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    write_text(root() / "conf" / "template_public.toml", full_config_text());
  }
  fs::path runtime() const { return root() / "runtime"; }
  fs::path live() const { return runtime() / "public.toml"; }
  // A loaded store over a live file that holds everything plus a comment (so a rewrite is visible).
  OrvikConfigInstance loaded_store() {
    write_text(live(), "# kept until the first write-back\n" + full_config_text());
    OrvikConfigInstance store(runtime());
    EXPECT_TRUE(store.loaded());
    return store;
  }
  bool rewritten() const { return read_text(live()).find("# kept") == std::string::npos; }
};

TEST_F(StoreTest, UnloadedStoreThenReload) {
  ReportServerEnv env(nullptr);
  log::Capture cap;
  OrvikConfigInstance store(runtime());
  EXPECT_FALSE(store.loaded());
  EXPECT_TRUE(cap.contains(log::Level::Error, "configuration file not found at " + quoted_form(live())));
  EXPECT_TRUE(cap.contains(log::Level::Trace, "parsing configuration file at " + quoted_form(live())));

  struct Getter {
    std::function<std::optional<IoError>()> call;
    std::string log_line;  // "" = none
  } getters[] = {
      {[&]() -> std::optional<IoError> { auto r = store.get_postgres_config(); if (r.ok()) return std::nullopt; return r.error(); },
       "get postgres config: configuration file is not loaded"},
      {[&]() -> std::optional<IoError> { auto r = store.get_mosquitto_config(); if (r.ok()) return std::nullopt; return r.error(); },
       "get mosquitto config: configuration file is not loaded"},
      {[&]() -> std::optional<IoError> { auto r = store.get_redis_config(); if (r.ok()) return std::nullopt; return r.error(); },
       "get redis config: configuration file is not loaded"},
      {[&]() -> std::optional<IoError> { auto r = store.get_orvik_web_config(); if (r.ok()) return std::nullopt; return r.error(); },
       "get orvik-web config: configuration file is not loaded"},
      {[&]() -> std::optional<IoError> { auto r = store.get_orvik_core_config(); if (r.ok()) return std::nullopt; return r.error(); },
       ""},
      {[&]() -> std::optional<IoError> { auto r = store.get_service_port(); if (r.ok()) return std::nullopt; return r.error(); },
       ""},
  };
  for (const auto& g : getters) {
    cap.clear();
    auto err = g.call();
    ASSERT_TRUE(err.has_value()) << g.log_line;
    EXPECT_EQ(err->kind, IoErrorKind::NotFound);
    EXPECT_EQ(err->text(), "configuration file not found");
    auto lines = cap.lines();
    if (g.log_line.empty()) {
      EXPECT_TRUE(lines.empty()) << cap.all_text();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::Error);
      EXPECT_EQ(lines[0].message, g.log_line);
    }
  }
  cap.clear();
  EXPECT_EQ(store.get_station_url(), compiled_station());
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_TRUE(store.write_conf_to_toml().ok());
  EXPECT_FALSE(fs::exists(live()));

  // setters fail while unloaded, whatever the field
  cap.clear();
  Status s = store.set_redis_config("nonsense", "1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(cap.contains(log::Level::Error, "set redis config: configuration file is not loaded"));

  // the file appears: a reload without a directory loads it (and merges missing keys)
  std::string full = full_config_text();
  write_text(live(), full.substr(0, full.find("[orvik_web]")));
  cap.clear();
  ASSERT_TRUE(store.reload_config().ok());
  EXPECT_TRUE(store.loaded());
  EXPECT_TRUE(cap.contains(log::Level::Trace, "config reloaded successfully path=" + quoted_form(live())));
  EXPECT_TRUE(store.get_postgres_config().ok());
  EXPECT_TRUE(store.get_mosquitto_config().ok());
  EXPECT_TRUE(store.get_redis_config().ok());
  EXPECT_TRUE(store.get_orvik_core_config().ok());
  ASSERT_TRUE(store.get_orvik_web_config().ok());
  EXPECT_EQ(store.get_orvik_web_config()->port, 8080);
  EXPECT_EQ(*store.get_service_port(), 2000);
}

TEST_F(StoreTest, CreationLogsTheMergeOutcome) {
  std::string full = full_config_text();
  write_text(live(), full.substr(0, full.find("[orvik_web]")));
  {
    log::Capture cap;
    OrvikConfigInstance store(runtime());
    EXPECT_TRUE(store.loaded());
    EXPECT_TRUE(cap.contains(log::Level::Trace, "public.toml at " + quoted_form(live()) +
                                                    " was updated with missing keys from " +
                                                    quoted_form(root() / "conf" / "template_public.toml")));
    for (const char* s : kSecrets) EXPECT_EQ(cap.all_text().find(s), std::string::npos) << s;
  }
  {
    log::Capture cap;
    OrvikConfigInstance store(runtime());
    EXPECT_TRUE(cap.contains(log::Level::Trace,
                             "public.toml at " + quoted_form(live()) + " already contains all keys from template"));
  }
  fs::remove(root() / "conf" / "template_public.toml");
  {
    log::Capture cap;
    OrvikConfigInstance store(runtime());
    EXPECT_TRUE(store.loaded());
    EXPECT_TRUE(cap.contains(log::Level::Trace,
                             "template public config \"template_public.toml\" not found by walking parents of " +
                                 quoted_form(live()) + "; skipping merge"));
  }
}

TEST_F(StoreTest, CreationFailuresLeaveAnUnloadedStore) {
  // template not TOML: merge fails, file not parsed
  write_text(live(), full_config_text());
  write_text(root() / "conf" / "template_public.toml", "broken = [");
  {
    log::Capture cap;
    OrvikConfigInstance store(runtime());
    EXPECT_FALSE(store.loaded());
    bool found = false;
    for (const auto& l : cap.lines())
      found |= l.level == log::Level::Error &&
               l.message.rfind("failed to merge public.toml with " +
                                   quoted_form(root() / "conf" / "template_public.toml") + ": [src/orvikconfig/",
                               0) == 0;
    EXPECT_TRUE(found) << cap.all_text();
  }
  // loader fails: the error text is logged quoted; no secret appears
  write_text(root() / "conf" / "template_public.toml", full_config_text());
  std::string bad = full_config_text();
  write_text(live(), bad.replace(bad.find("service_port = 2000"), 19, "service_port = \"abc\""));
  {
    log::Capture cap;
    OrvikConfigInstance store(runtime());
    EXPECT_FALSE(store.loaded());
    bool found = false;
    for (const auto& l : cap.lines())
      found |= l.level == log::Level::Error &&
               l.message == "Error encountered when parsing configuration \"invalid type: string \\\"abc\\\", expected an "
                             "integer for key `service_port` in " + live().string() + "\"";
    EXPECT_TRUE(found) << cap.all_text();
    for (const char* s : kSecrets) EXPECT_EQ(cap.all_text().find(s), std::string::npos) << s;
  }
}

TEST_F(StoreTest, ReloadKeepsTheHeldConfigurationOnFailure) {
  OrvikConfigInstance store = loaded_store();
  // loader failure: Other with the loader's text, nothing logged
  write_text(live(), "title = 5\n[postgres]\ndbport = \"x\"\n");
  log::Capture cap;
  Status s = store.reload_config();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, IoErrorKind::Other);
  EXPECT_EQ(s.error().text().rfind("invalid type: string \"x\", expected an integer for key `postgres.dbport`", 0), 0u)
      << s.error().text();
  EXPECT_TRUE(store.loaded());
  EXPECT_EQ(store.get_postgres_config()->dbport, 5432);
  // merge failure: the located error unchanged
  write_text(root() / "conf" / "template_public.toml", "[");
  s = store.reload_config();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, IoErrorKind::InvalidData);
  EXPECT_NE(s.error().text().find("] parse template "), std::string::npos);
  EXPECT_EQ(store.get_redis_config()->password, "redis-secret-3");
  for (const auto& l : cap.lines()) EXPECT_NE(l.level, log::Level::Error) << l.message;
}

// A reload that fails leaves the store on its file: later changes land where its configuration came from,
// and a directory whose file does not load never receives them.
TEST_F(StoreTest, ReloadWithADirectoryStaysOnItsFileUntilTheNewOneLoads) {
  OrvikConfigInstance store = loaded_store();
  fs::path other = root() / "other";
  fs::create_directories(other);
  Status s = store.reload_config(other);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, IoErrorKind::Other);
  EXPECT_EQ(s.error().text(), "configuration file not found at " + quoted_form(other / "public.toml"));
  EXPECT_EQ(store.path(), live());
  EXPECT_TRUE(store.loaded());

  // a file that does not parse: the same
  write_text(other / "public.toml", "placeholder");
  ASSERT_FALSE(store.reload_config(other).ok());
  EXPECT_EQ(store.path(), live());

  // a later setter writes the held configuration to the store's own file
  ASSERT_TRUE(store.set_redis_config("port", "6390").ok());
  auto back = OrvikConfiguration::new_from_file(live());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->redis.port, 6390);
  EXPECT_EQ(back->postgres.dbpassword, "pg-secret-1");
  EXPECT_EQ(read_text(other / "public.toml"), "placeholder");  // the other file is not touched

  // once the other file loads, the store moves to it
  write_text(other / "public.toml", read_text(live()));
  ASSERT_TRUE(store.reload_config(other).ok());
  EXPECT_EQ(store.path(), other / "public.toml");
  ASSERT_TRUE(store.set_redis_config("port", "6391").ok());
  EXPECT_EQ(OrvikConfiguration::new_from_file(other / "public.toml")->redis.port, 6391);
  EXPECT_EQ(OrvikConfiguration::new_from_file(live())->redis.port, 6390);
}

// Stand-ins for the components' checks: each refuses the value "refused.example" in one field, unless the
// change keeps it (the section held before has it), as a host is asked of the machine only when it is new.
Status refuse_new(const char* field, const std::string& value, const std::string* before) {
  if (value != "refused.example" || (before && *before == value)) return Ok();
  return IoError(IoErrorKind::InvalidInput, std::string(field) + " " + value + " is refused");
}
const SectionChecks kRefusingChecks{
    [](const PostgresConfig& c, const PostgresConfig* b) {
      return refuse_new("dbhost", c.dbhost, b ? &b->dbhost : nullptr);
    },
    [](const MosquittoConfig& c, const MosquittoConfig* b) {
      return refuse_new("host", c.host, b ? &b->host : nullptr);
    },
    [](const RedisConfig& c, const RedisConfig* b) {
      return refuse_new("host", c.host, b ? &b->host : nullptr);
    },
    [](const OrvikCoreConfig& c, const OrvikCoreConfig* b) {
      return refuse_new("server_name", c.server_name, b ? &b->server_name : nullptr);
    },
    nullptr,
    [](const OrvikConfiguration& c) {
      return refuse_new("station_url", c.station_url.value_or(""), nullptr);
    },
};

// A reload judges the top level and every section of the file before the store takes it: a refused one
// leaves the store on its file and its values, and writes nothing (not even the template's missing keys); the
// error names the file and the [table] (the file alone for the top level). A section the check takes is taken
// with the rest, a kept value included.
TEST_F(StoreTest, AReloadRefusedByASectionsCheckChangesNothing) {
  struct Case {
    std::string table, line, refused_line;
  };
  const Case cases[] = {
      {"", "service_port = 2000\n", "service_port = 2000\nstation_url = \"refused.example\"\n"},
      {"postgres", "dbhost = \"127.0.0.1\"\ndbport = 5432\ndbuser", "dbhost = \"refused.example\"\ndbport = 5432\ndbuser"},
      {"mosquitto", "host = \"127.0.0.1\"\nport = 1883", "host = \"refused.example\"\nport = 1883"},
      {"redis", "host = \"127.0.0.1\"\nport = 6379", "host = \"refused.example\"\nport = 6379"},
      {"orvik_core", "server_name = \"app.example\"", "server_name = \"refused.example\""},
  };
  OrvikConfigInstance store = loaded_store();
  const OrvikConfiguration held = *store.configuration();
  const fs::path other = root() / "other";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Without the title, which the template would add.
    std::string text = full_config_text();
    text.erase(0, text.find('\n') + 1);
    text.replace(text.find(c.line), c.line.size(), c.refused_line);
    text.replace(text.find("port = 6379"), 11, "port = 6390");
    write_text(other / "public.toml", text);
    for (const bool own_file : {false, true}) {
      SCOPED_TRACE(own_file ? "the store's own file edited" : "another directory");
      Status s = own_file ? (write_text(live(), text), store.reload_config(std::nullopt, kRefusingChecks))
                          : store.reload_config(other, kRefusingChecks);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind, IoErrorKind::InvalidInput);
      const fs::path named = own_file ? live() : other / "public.toml";
      const std::string where = c.table.empty() ? "" : " [" + c.table + "]";
      EXPECT_EQ(s.error().text().rfind(quoted_form(named) + where + ": ", 0), 0u) << s.error().text();
      EXPECT_NE(s.error().text().find("refused.example is refused"), std::string::npos) << s.error().text();
      EXPECT_EQ(store.path(), live());
      EXPECT_EQ(*store.configuration(), held);
      EXPECT_EQ(read_text(named), text);
    }
    // The values held are what the next write-back puts in the store's file.
    ASSERT_TRUE(store.set_redis_config("password", "after-refusal").ok());
    auto back = OrvikConfiguration::new_from_file(live());
    ASSERT_TRUE(back.ok()) << back.error().text();
    OrvikConfiguration expected = held;
    expected.redis.password = "after-refusal";
    EXPECT_EQ(*back, expected);
    ASSERT_TRUE(store.set_redis_config("password", held.redis.password).ok());
  }

  // Taken: the file passes, the merge is written and the store moves to it. A value the store holds already
  // is not refused again, though the check would refuse it as a new one.
  std::string text = full_config_text();
  text.erase(0, text.find('\n') + 1);
  text.replace(text.find("host = \"127.0.0.1\"\nport = 6379"), 18, "host = \"refused.example\"");
  write_text(live(), "# kept until the first write-back\n" + text);
  OrvikConfigInstance holding(runtime());  // creation checks nothing
  ASSERT_EQ(holding.get_redis_config()->host, "refused.example");
  text.replace(text.find("port = 6379"), 11, "port = 6391");
  write_text(other / "public.toml", text);
  ASSERT_TRUE(holding.reload_config(other, kRefusingChecks).ok());
  EXPECT_EQ(holding.path(), other / "public.toml");
  EXPECT_EQ(holding.get_redis_config()->port, 6391);
  EXPECT_EQ(holding.get_redis_config()->host, "refused.example");
  EXPECT_NE(read_text(other / "public.toml").find("title"), std::string::npos) << "the merge was not written";
}

// A setter's check is given the section held before the change: a value the change keeps passes, the value
// given is judged.
TEST_F(StoreTest, ASetterJudgesTheValueGivenAgainstTheSectionHeld) {
  std::string text = full_config_text();
  text.replace(text.find("host = \"127.0.0.1\"\nport = 6379"), 18, "host = \"refused.example\"");
  write_text(live(), "# kept until the first write-back\n" + text);
  OrvikConfigInstance store(runtime());
  ASSERT_TRUE(store.loaded());
  ASSERT_TRUE(store.set_redis_config("password", "rotated", kRefusingChecks.redis).ok());
  EXPECT_EQ(store.get_redis_config()->password, "rotated");
  EXPECT_TRUE(rewritten());

  const std::string file = read_text(live());
  Status s = store.set_mosquitto_config("host", "refused.example", kRefusingChecks.mosquitto);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "host refused.example is refused");
  EXPECT_EQ(store.get_mosquitto_config()->host, "127.0.0.1");
  EXPECT_EQ(read_text(live()), file);
}

TEST_F(StoreTest, RedisPortSetter) {
  struct Case {
    std::string value;
    std::optional<int32_t> stored;
  } cases[] = {
      {"6380", 6380},        {"-1", -1},        {"70000", 70000},   {"+5", 5},
      {"-2147483648", -2147483648},              {"2147483647", 2147483647},
      {"6380 ", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {"2147483648", std::nullopt}, {"0x10", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value '" + c.value + "'");
    OrvikConfigInstance store = loaded_store();
    log::Capture cap;
    Status s = store.set_redis_config("port", c.value);
    if (c.stored) {
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_EQ(store.get_redis_config()->port, *c.stored);
      EXPECT_TRUE(rewritten());
      auto back = OrvikConfiguration::new_from_file(live());
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->redis.port, *c.stored);
      EXPECT_TRUE(cap.contains(log::Level::Trace, "conf file updated"));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(s.error().text(), "invalid port value " + c.value);
      EXPECT_TRUE(cap.contains(log::Level::Error, "failed to parse port value " + c.value));
      EXPECT_FALSE(rewritten());
      EXPECT_EQ(store.get_redis_config()->port, 6379);
    }
  }
}

TEST_F(StoreTest, IntegerSettersNameTheirField) {
  OrvikConfigInstance store = loaded_store();
  struct Case {
    std::function<Status()> call;
    std::string log_line;
  } cases[] = {
      {[&] { return store.set_postgres_config("dbport", "x"); }, "failed to parse dbport value x"},
      {[&] { return store.set_mosquitto_config("port", "x"); }, "failed to parse port value x"},
      {[&] { return store.set_mosquitto_config("dbport", "x"); }, "failed to parse dbport value x"},
      {[&] { return store.set_orvik_core_config("port", "x"); }, "failed to parse port value x"},
      {[&] { return store.set_orvik_core_config("dbport", "x"); }, "failed to parse dbport value x"},
      {[&] { return store.set_orvik_core_config("mqtt_port", "x"); }, "failed to parse port value x"},
      {[&] { return store.set_orvik_core_config("mqtt_mask_port", "x"); }, "failed to parse port value x"},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    Status s = c.call();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "invalid port value x");
    EXPECT_TRUE(cap.contains(log::Level::Error, c.log_line)) << c.log_line;
  }
  EXPECT_FALSE(rewritten());
}

TEST_F(StoreTest, TextVersionAndFlagSetters) {
  OrvikConfigInstance store = loaded_store();
  ASSERT_TRUE(store.set_postgres_config("dbhost", "  spaced host  ").ok());
  EXPECT_EQ(store.get_postgres_config()->dbhost, "  spaced host  ");
  ASSERT_TRUE(store.set_mosquitto_config("dbname", "").ok());
  EXPECT_EQ(store.get_mosquitto_config()->dbname, "");

  ASSERT_TRUE(store.set_orvik_core_config("version", "  1.2.3 ").ok());
  EXPECT_EQ(store.get_orvik_core_config()->version, std::optional<std::string>("1.2.3"));
  EXPECT_NE(read_text(live()).find("version = \"1.2.3\""), std::string::npos);
  ASSERT_TRUE(store.set_orvik_core_config("version", "   ").ok());
  EXPECT_FALSE(store.get_orvik_core_config()->version.has_value());
  EXPECT_EQ(read_text(live()).find("version"), std::string::npos);
  ASSERT_TRUE(store.set_redis_config("version", "7.2").ok());
  EXPECT_EQ(store.get_redis_config()->version, std::optional<std::string>("7.2"));

  struct Flag {
    std::string value;
    std::optional<bool> stored;
    bool ok;
  } flags[] = {{"YES", true, true}, {" 0 ", false, true}, {"True", true, true}, {"no", false, true},
               {"", std::nullopt, true}, {"off", std::nullopt, false}, {"2", std::nullopt, false}};
  for (const auto& f : flags) {
    SCOPED_TRACE("flag '" + f.value + "'");
    ASSERT_TRUE(store.set_orvik_core_config("record_cabinet_data", "1").ok());
    log::Capture cap;
    Status s = store.set_orvik_core_config("record_cabinet_data", f.value);
    if (f.ok) {
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(store.get_orvik_core_config()->record_cabinet_data, f.stored);
      EXPECT_EQ(read_text(live()).find("record_cabinet_data") != std::string::npos, f.stored.has_value());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(s.error().text(), "invalid record_cabinet_data value " + f.value);
      EXPECT_TRUE(cap.contains(log::Level::Error, "failed to parse record_cabinet_data value " + f.value));
      EXPECT_EQ(store.get_orvik_core_config()->record_cabinet_data, std::optional<bool>(true));
    }
  }
}

TEST_F(StoreTest, FieldsThatCannotBeSetChangeNothing) {
  OrvikConfigInstance store = loaded_store();
  auto before = *store.configuration();
  struct Case {
    std::function<Status()> call;
  } cases[] = {
      {[&] { return store.set_orvik_core_config("dbpassword", "x"); }},
      {[&] { return store.set_orvik_core_config("use_ssl", "true"); }},
      {[&] { return store.set_orvik_core_config("report_data_port", "1"); }},
      {[&] { return store.set_postgres_config("DBHOST", "x"); }},
      {[&] { return store.set_postgres_config("version", "1"); }},
      {[&] { return store.set_mosquitto_config("dbprot", "1"); }},
      {[&] { return store.set_redis_config("pasword", "x"); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.call().ok());
  EXPECT_EQ(*store.configuration(), before);
  EXPECT_FALSE(rewritten());
}

TEST_F(StoreTest, SecretsNeverReachTheLog) {
  OrvikConfigInstance store = loaded_store();
  log::Capture cap;
  ASSERT_TRUE(store.set_redis_config("password", "new-redis-pw").ok());
  ASSERT_TRUE(store.set_postgres_config("dbpassword", "new-pg-pw").ok());
  ASSERT_TRUE(store.set_mosquitto_config("dbpassword", "new-mq-pw").ok());
  ASSERT_TRUE(store.set_orvik_core_config("ota_token", "new-ota").ok());
  ASSERT_TRUE(store.reload_config().ok());
  EXPECT_TRUE(cap.contains(log::Level::Trace, "receive redis config field=password value=********"));
  EXPECT_TRUE(cap.contains(log::Level::Trace, "receive orvik-core config field=ota_token value=********"));
  for (const char* s : {"new-redis-pw", "new-pg-pw", "new-mq-pw", "new-ota"})
    EXPECT_EQ(cap.all_text().find(s), std::string::npos) << s;
  for (const char* s : kSecrets) EXPECT_EQ(cap.all_text().find(s), std::string::npos) << s;
  // a plain field is shown as received
  EXPECT_TRUE(store.set_redis_config("host", "10.1.1.1").ok());
  EXPECT_TRUE(cap.contains(log::Level::Trace, "receive redis config field=host value=10.1.1.1"));
}

// A request's value reaches the log as one line, escaped and bounded, whether the setter takes it or not.
TEST_F(StoreTest, RequestValuesReachTheLogAsOneBoundedLine) {
  OrvikConfigInstance store = loaded_store();
  const std::string forged = "\n2026-01-01 00:00:00 UTC: ERROR - forged\x1b[2J";
  struct Case {
    std::function<Status(const std::string&)> set;
    std::string logged;  // the escaped form of the value, once
  };
  const std::vector<Case> cases{
      {[&](const std::string& v) { return store.set_redis_config("host", v); },
       "receive redis config field=host value=h\\n2026-01-01 00:00:00 UTC: ERROR - forged\\u{1b}[2J"},
      {[&](const std::string& v) { return store.set_redis_config("port", v); },
       "failed to parse port value 1\\n2026-01-01 00:00:00 UTC: ERROR - forged\\u{1b}[2J"},
      {[&](const std::string& v) { return store.set_orvik_core_config("record_cabinet_data", v); },
       "failed to parse record_cabinet_data value y\\n2026-01-01 00:00:00 UTC: ERROR - forged\\u{1b}[2J"},
  };
  const std::string firsts = "h1y";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].logged);
    log::Capture cap;
    (void)cases[i].set(firsts.substr(i, 1) + forged);
    (void)cases[i].set(std::string(1 << 20, 'x'));
    EXPECT_NE(cap.all_text().find(cases[i].logged), std::string::npos) << cap.all_text();
    for (const auto& l : cap.lines()) {
      EXPECT_EQ(l.message.find_first_of("\n\r\x1b"), std::string::npos) << l.message;
      EXPECT_LE(l.message.size(), 2 * kLoggedTextLimit + 200) << l.message.substr(0, 200);
    }
  }
}

// A change the file did not take is not kept: the store never holds a value that public.toml does not, so
// nothing written later from the store (the next write-back, a component's configuration) carries it.
TEST_F(StoreTest, WriteBackAfterTheFileWasDeletedByHand) {
  OrvikConfigInstance store = loaded_store();
  const int before = store.get_redis_config()->port;
  fs::remove(live());
  Status s = store.set_redis_config("port", "6381");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(is_located(s.error().text(),
                         "remove_file " + quoted_form(live()) + ": No such file or directory (os error 2)"))
      << s.error().text();
  EXPECT_EQ(store.get_redis_config()->port, before);
  EXPECT_FALSE(fs::exists(live()));

  // the next successful write-back does not carry the refused change
  write_text(live(), "anything");
  ASSERT_TRUE(store.set_redis_config("host", "h2").ok());
  auto back = OrvikConfiguration::new_from_file(live());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->redis.port, before);
  EXPECT_EQ(back->redis.host, "h2");
}

TEST_F(StoreTest, WriteBackIsAtomicAndPrivate) {
  OrvikConfigInstance store = loaded_store();
  ::chmod(live().c_str(), 0644);
  ASSERT_TRUE(store.set_postgres_config("dbuser", "u2").ok());
  EXPECT_EQ(mode_of(live()), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(runtime()), fs::directory_iterator()), 1);  // no temporary left
  EXPECT_EQ(read_text(live()), store.configuration()->to_toml());

  // a directory in the file's place: the removal error, and nothing changes on disk
  fs::remove(live());
  fs::create_directories(live());
  Status s = store.set_postgres_config("dbuser", "u3");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("] remove_file " + quoted_form(live()) + ": Is a directory"), std::string::npos)
      << s.error().text();
  EXPECT_TRUE(fs::is_directory(live()));
  EXPECT_EQ(store.get_postgres_config()->dbuser, "u2");
}

TEST_F(StoreTest, UnknownKeySurvivesTheMergeButNotTheWriteBack) {
  std::string full = full_config_text();
  write_text(live(), "my_note = \"keep?\"\n" + full.substr(0, full.find("[orvik_web]")));
  OrvikConfigInstance store(runtime());
  ASSERT_TRUE(store.loaded());
  EXPECT_NE(read_text(live()).find("my_note"), std::string::npos);
  ASSERT_TRUE(store.set_redis_config("port", "1").ok());
  EXPECT_EQ(read_text(live()).find("my_note"), std::string::npos);
}

TEST_F(StoreTest, StationUrl) {
  ReportServerEnv env(nullptr);
  struct Case {
    std::optional<std::string> configured;
    std::string expected;
  } cases[] = {
      {"  https://mine.example/station ", "  https://mine.example/station "},
      {"https://mine.example/s", "https://mine.example/s"},
      {"   ", compiled_station()},
      {"", compiled_station()},
      {std::nullopt, compiled_station()},
  };
  for (const auto& c : cases) {
    std::string text = full_config_text();
    if (c.configured) text = "station_url = \"" + *c.configured + "\"\n" + text;
    write_text(live(), text);
    OrvikConfigInstance store(runtime());
    ASSERT_TRUE(store.loaded());
    EXPECT_EQ(store.get_station_url(), c.expected);
  }
}

TEST(StationUrlTest, ReportServerFromTheEnvironment) {
  struct Case {
    const char* env;
    std::string expected;  // "" = the compiled default, with a warning
  } cases[] = {
      {"https://report.test", "https://report.test/station"},
      {"https://report.test/", "https://report.test/station"},
      {"HTTPS://report.test:8443/base", "HTTPS://report.test:8443/base/station"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/station"},
      {"http://localhost:9", "http://localhost:9/station"},
      {"http://[::1]:80", "http://[::1]:80/station"},
      {"http://evil.example", ""},
      {"http://127.0.0.1.evil.example", ""},
      {"ftp://report.test", ""},
      {"https://user:pw-secret@report.test", ""},
      {"https://report.test:99999", ""},
      {"https:// space.test", ""},
      {"https://report.test/?q=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    ReportServerEnv env(c.env);
    log::Capture cap;
    std::string url = built_in_station_url();
    if (c.expected.empty()) {
      EXPECT_EQ(url, compiled_station());
      auto lines = cap.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::Warn);
      EXPECT_EQ(lines[0].message.find("pw-secret"), std::string::npos);
    } else {
      EXPECT_EQ(url, c.expected);
      EXPECT_TRUE(cap.lines().empty());
    }
  }
  ReportServerEnv unset(nullptr);
  EXPECT_EQ(built_in_station_url(), compiled_station());
  EXPECT_EQ(compiled_station().rfind("https://", 0), 0u);
}


struct LinkSwap {
  std::string name;
  // Puts a link to `outside` in place of the store's directory `dir` or of its file.
  void (*swap)(const fs::path& dir, const fs::path& outside);
  bool setter_writes;  // the setter replaces a link in the file's place (never writing through it)
};

// The store resolves a directory once and keeps it; a link put in place of that directory or of its file
// afterwards is never followed: reloads refuse it, setters never write through it, the outside file stays.
TEST_F(StoreTest, AStoreNeverFollowsALinkPutInPlaceOfItsDirectoryOrFile) {
  const LinkSwap cases[] = {
      {"directory", [](const fs::path& dir, const fs::path& outside) {
         fs::rename(dir, dir.string() + "-moved");
         fs::create_symlink(outside, dir);
       }, false},
      {"file", [](const fs::path& dir, const fs::path& outside) {
         fs::remove(dir / "public.toml");
         fs::create_symlink(outside / "public.toml", dir / "public.toml");
       }, true},
  };
  const fs::path outside = root() / "outside";
  write_text(outside / "public.toml", full_config_text());
  const std::string outside_text = read_text(outside / "public.toml");
  int round = 0;
  for (const LinkSwap& c : cases) {
    SCOPED_TRACE(c.name);
    OrvikConfigInstance store = loaded_store();
    const fs::path dir = root() / ("alt-" + std::to_string(++round));
    write_text(dir / "public.toml", full_config_text());
    // Named through a link, the directory is kept as it resolved.
    fs::create_symlink(dir, root() / ("via-" + std::to_string(round)));
    ASSERT_TRUE(store.reload_config(root() / ("via-" + std::to_string(round))).ok());
    EXPECT_EQ(store.path(), dir / "public.toml");
    c.swap(dir, outside);

    Status reloaded = store.reload_config();
    EXPECT_FALSE(reloaded.ok());
    Status set = store.set_redis_config("port", "6399");
    EXPECT_EQ(set.ok(), c.setter_writes) << (set.ok() ? "" : set.error().text());
    EXPECT_EQ(read_text(outside / "public.toml"), outside_text);
    if (c.setter_writes) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "public.toml")));
    }
  }
}

}  // namespace
}  // namespace orvik::orvikconfig::testing

namespace orvik::orvikconfig::testing {
namespace {

class ShippedFilesTest : public TempRootTest {};

// The shipped seed and template hold every key, agree with each other and give a loadable configuration.
TEST_F(ShippedFilesTest, SeedAndTemplateLoadWithoutAMergeRewrite) {
  const fs::path src = fs::path(ORVIK_SOURCE_DIR) / "conf";
  fs::create_directories(root() / "conf");
  fs::copy_file(src / "public.toml", root() / "conf" / "public.toml");
  fs::copy_file(src / "template_public.toml", root() / "conf" / "template_public.toml");
  auto runtime = ensure_runtime_public_config_dir(root());
  ASSERT_TRUE(runtime.ok()) << runtime.error().text();
  const std::string seeded = read_text(*runtime / "public.toml");

  log::Capture cap;
  OrvikConfigInstance store(*runtime);
  ASSERT_TRUE(store.loaded()) << cap.all_text();
  EXPECT_EQ(read_text(*runtime / "public.toml"), seeded);  // nothing was missing
  EXPECT_EQ(*store.get_service_port(), 2000);
  EXPECT_EQ(store.get_postgres_config()->dbport, 5432);
  EXPECT_EQ(store.get_redis_config()->port, 6379);
  EXPECT_EQ(store.get_orvik_core_config()->port, 3000);
  EXPECT_EQ(store.get_orvik_web_config()->port, 8080);

  auto seed_cfg = OrvikConfiguration::new_from_file(root() / "conf" / "public.toml");
  auto templ_cfg = OrvikConfiguration::new_from_file(root() / "conf" / "template_public.toml");
  ASSERT_TRUE(seed_cfg.ok() && templ_cfg.ok());
  EXPECT_EQ(*seed_cfg, *templ_cfg);
}

}  // namespace
}  // namespace orvik::orvikconfig::testing
