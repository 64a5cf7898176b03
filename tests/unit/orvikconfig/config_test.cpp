/*
 * Exercises `OrvikConfiguration` loading from a TOML file and writing back to one, plus the
 * `toml_text` helpers it uses. Loader tests start from `full_config_text` and swap exactly one
 * line with `replaced`, so each case differs from a valid file in one place. They pin required
 * keys, letter-case-insensitive keys with duplicates refused, type conversions that differ by
 * field, positional array sections, and exact error texts, including how the file path is shown.
 * Writer tests check the exact layout and that written text loads back equal.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "logging/log.h"
#include "orvikconfig/config.h"
#include "orvikconfig/toml_text.h"
#include "test_util.h"

namespace orvik::orvikconfig::testing {
namespace {

// The full text with one line of one section replaced ("" as the section means the top level).
std::string replaced(const std::string& section, const std::string& old_line, const std::string& new_line) {
  // Searching from the section header means a key present in several sections, such as port,
  // dbport or use_ssl, is changed only in the intended one. For example, `replaced("[orvik_web]",
  // "port = 8080", "")` hits the port line after that header.
  std::string text = full_config_text();
  size_t from = section.empty() ? 0 : text.find(section + "\n");
  size_t at = text.find(old_line + "\n", from);
  // Throws when the line is gone, so a changed sample text makes the test fail rather than
  // silently test an unchanged file. If the header is missing, the second search also returns
  // npos.
  if (from == std::string::npos || at == std::string::npos) throw std::runtime_error("no line " + old_line);
  // Replaces only `old_line.size()` characters, so the line's newline stays and an empty
  // replacement leaves a blank line.
  return text.replace(at, old_line.size(), new_line);
}

class LoaderTest : public TempRootTest {
 protected:
  // Writes the text to the same path each time and loads it, so error texts always name that one
  // file.
  Result<OrvikConfiguration> load(const std::string& text) {
    write_text(file(), text);
    return OrvikConfiguration::new_from_file(file());
  }
  fs::path file() const { return root() / "runtime" / "public.toml"; }
  // The file as the error texts name it (the working directory is not above it).
  std::string shown() const { return file().string(); }
};

TEST_F(LoaderTest, LoadsEveryFieldOfAFullFile) {
  auto cfg = load(full_config_text());
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->title, "Orvik BUS");
  EXPECT_EQ(cfg->service_port, 2000);
  // Optional fields absent from the full file stay empty rather than taking defaults.
  EXPECT_FALSE(cfg->version.has_value());
  EXPECT_FALSE(cfg->station_url.has_value());
  EXPECT_EQ(cfg->postgres.dbpassword, "pg-secret-1");
  EXPECT_EQ(cfg->mosquitto.port, 1883);
  EXPECT_EQ(cfg->redis.password, "redis-secret-3");
  EXPECT_EQ(cfg->orvik_core.ota_token, "ota-secret-4");
  EXPECT_EQ(cfg->orvik_core.port, 3000);
  EXPECT_FALSE(cfg->orvik_core.report_data_port.has_value());
  EXPECT_EQ(cfg->orvik_web.port, 8080);
  EXPECT_FALSE(cfg->orvik_web.use_ssl);
}

TEST_F(LoaderTest, MissingRequiredKeysNameTheFirstInDeclarationOrder) {
  // Both dbhost and dbname are removed, yet the error names only dbhost, the first of them in
  // declaration order.
  std::string no_host_no_name = replaced("[postgres]", "dbhost = \"127.0.0.1\"", "");
  // 16 is the length of `dbname = "orvik"`: 6 letters, 3 for " = " and 7 for the quoted value.
  no_host_no_name = no_host_no_name.replace(no_host_no_name.find("dbname = \"orvik\""), 16, "");
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "missing field `postgres`"},
      {"   \n# only a comment\n", "missing field `postgres`"},
      {no_host_no_name, "missing field `dbhost`"},
      {replaced("", "title = \"Orvik BUS\"", ""), "missing field `title`"},
      {replaced("", "service_port = 2000", ""), "missing field `service_port`"},
      {replaced("[orvik_web]", "port = 8080", ""), "missing field `port`"},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.text);
    ASSERT_FALSE(cfg.ok()) << c.error;
    EXPECT_EQ(cfg.error().text(), c.error);
    EXPECT_EQ(cfg.error().kind, IoErrorKind::Other);
  }
}

TEST_F(LoaderTest, KeysMatchWithoutRegardToLetterCase) {
  std::string text = full_config_text();
  text.replace(text.find("[postgres]"), 10, "[POSTGRES]");
  // 13 is the length of "dbport = 5432". The key changes case and its value changes too, showing
  // that the renamed key is what gets read.
  text.replace(text.find("dbport = 5432"), 13, "DbPort = 5550");
  text.replace(text.find("title"), 5, "TITLE");
  auto cfg = load(text);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->postgres.dbport, 5550);
  EXPECT_EQ(cfg->title, "Orvik BUS");
}

TEST_F(LoaderTest, KeysThatFoldToTheSameNameAreRefused) {
  struct Case {
    std::string text, key;
  } cases[] = {
      {replaced("[postgres]", "dbport = 5432", "dbport = 5432\nDBPORT = 5433"), "postgres.dbport"},
      {full_config_text() + "\n[Redis]\nhost = \"x\"\n", "redis"},
      {"Title = \"a\"\n" + replaced("", "title = \"Orvik BUS\"", "title = \"b\""), "title"},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.text);
    ASSERT_FALSE(cfg.ok()) << c.key;
    EXPECT_EQ(cfg.error().text(), "duplicate key `" + c.key + "` in " + shown() +
                                      ": keys that differ only in letter case are not allowed");
  }
}

// A number is an integer, bare or as its decimal text.
TEST_F(LoaderTest, IntegerFieldConversions) {
  struct Case {
    std::string value;
    int32_t expected;
  } cases[] = {
      {"\"5550\"", 5550}, {"\"+7\"", 7}, {"\"-7\"", -7}, {"2147483647", 2147483647}, {"-2147483648", -2147483648},
  };
  for (const auto& c : cases) {
    auto cfg = load(replaced("[postgres]", "dbport = 5432", "dbport = " + c.value));
    ASSERT_TRUE(cfg.ok()) << c.value << ": " << cfg.error().text();
    EXPECT_EQ(cfg->postgres.dbport, c.expected) << c.value;
  }
}

TEST_F(LoaderTest, IntegerFieldRefusals) {
  const std::string in = " in " + shown();
  struct Case {
    std::string value, error;
  } cases[] = {
      {"\"55a\"", "invalid type: string \"55a\", expected an integer for key `postgres.dbport`" + in},
      // A boolean, a word or a float is no number (the reading rules of the format would make them 1, 0 or
      // a rounded value).
      {"true", "invalid type: boolean `true`, expected an integer for key `postgres.dbport`" + in},
      {"false", "invalid type: boolean `false`, expected an integer for key `postgres.dbport`" + in},
      {"\"yes\"", "invalid type: string \"yes\", expected an integer for key `postgres.dbport`" + in},
      {"\"ON\"", "invalid type: string \"ON\", expected an integer for key `postgres.dbport`" + in},
      {"\"Off\"", "invalid type: string \"Off\", expected an integer for key `postgres.dbport`" + in},
      {"5550.5", "invalid type: floating point `5550.5`, expected an integer for key `postgres.dbport`" + in},
      {"-5550.5", "invalid type: floating point `-5550.5`, expected an integer for key `postgres.dbport`" + in},
      {"5432.0", "invalid type: floating point `5432`, expected an integer for key `postgres.dbport`" + in},
      {"nan", "invalid type: floating point `NaN`, expected an integer for key `postgres.dbport`" + in},
      {"\" 5\"", "invalid type: string \" 5\", expected an integer for key `postgres.dbport`" + in},
      {"\"\"", "invalid type: string \"\", expected an integer for key `postgres.dbport`" + in},
      {"{ a = 1 }", "invalid type: map, expected an integer for key `postgres.dbport`" + in},
      {"[1]", "invalid type: sequence, expected an integer for key `postgres.dbport`" + in},
      {"2147483648", "invalid type: 64-bit integer `2147483648`, expected an signed 32 bit integer for key "
                     "`postgres.dbport`"},
      {"\"-3000000000\"", "invalid type: 64-bit integer `-3000000000`, expected an signed 32 bit integer for key "
                          "`postgres.dbport`"},
      {"1e12", "invalid type: floating point `1000000000000`, expected an integer for key `postgres.dbport`" + in},
  };
  for (const auto& c : cases) {
    auto cfg = load(replaced("[postgres]", "dbport = 5432", "dbport = " + c.value));
    ASSERT_FALSE(cfg.ok()) << c.value;
    EXPECT_EQ(cfg.error().text(), c.error);
  }
}

TEST_F(LoaderTest, ServicePortConversions) {
  const std::string in = " in " + shown();
  struct Case {
    std::string value;
    std::optional<uint16_t> expected;
    std::string error;
  } cases[] = {
      {"65535", 65535, ""},
      {"\"+2001\"", 2001, ""},
      {"-3.7", std::nullopt, "invalid type: floating point `-3.7`, expected an integer for key `service_port`" + in},
      {"2000.4", std::nullopt, "invalid type: floating point `2000.4`, expected an integer for key `service_port`" + in},
      {"\"no\"", std::nullopt, "invalid type: string \"no\", expected an integer for key `service_port`" + in},
      {"true", std::nullopt, "invalid type: boolean `true`, expected an integer for key `service_port`" + in},
      {"70000", std::nullopt,
       "invalid type: 64-bit unsigned integer `70000`, expected an unsigned 16 bit integer for key `service_port`"},
      {"-1", std::nullopt,
       "invalid type: 64-bit integer `-1`, expected an unsigned 64 bit or less integer for key `service_port`" + in},
      {"\"-1\"", std::nullopt, "invalid type: string \"-1\", expected an integer for key `service_port`" + in},
      {"\"port\"", std::nullopt, "invalid type: string \"port\", expected an integer for key `service_port`" + in},
  };
  for (const auto& c : cases) {
    auto cfg = load(replaced("", "service_port = 2000", "service_port = " + c.value));
    if (c.expected) {
      ASSERT_TRUE(cfg.ok()) << c.value << ": " << cfg.error().text();
      EXPECT_EQ(cfg->service_port, *c.expected) << c.value;
    } else {
      ASSERT_FALSE(cfg.ok()) << c.value;
      EXPECT_EQ(cfg.error().text(), c.error);
    }
  }
}

// A flag the service carries but never reads (the web section's) takes every form of the reading rules; one
// it reads (the core application's use_ssl) is a boolean, bare or as its text.
TEST_F(LoaderTest, BooleanFieldConversions) {
  struct Case {
    std::string value;
    std::optional<bool> expected;
  } cases[] = {
      {"\"ON\"", true}, {"2", true},       {"0", false},     {"0.0", false},     {"0.1", true},
      {"\"1\"", true},  {"\"No\"", false}, {"\"TRUE\"", true}, {"\"off\"", false}, {"true", true},
  };
  for (const auto& c : cases) {
    auto cfg = load(replaced("[orvik_web]", "use_ssl = false", "use_ssl = " + c.value));
    ASSERT_TRUE(cfg.ok()) << c.value << ": " << cfg.error().text();
    EXPECT_EQ(cfg->orvik_web.use_ssl, *c.expected) << c.value;
    auto read = load(replaced("[orvik_core]", "use_ssl = false", "use_ssl = " + c.value));
    // Only these two values load for the core flag. Every other case must fail naming
    // `orvik_core.use_ssl`.
    const bool own_text = c.value == "true" || c.value == "\"TRUE\"";
    ASSERT_EQ(read.ok(), own_text) << c.value;
    if (own_text) {
      EXPECT_TRUE(read->orvik_core.use_ssl);
    } else {
      EXPECT_NE(read.error().text().find("expected a boolean for key `orvik_core.use_ssl`"), std::string::npos)
          << read.error().text();
    }
  }
  auto bad = load(replaced("[orvik_core]", "use_ssl = false", "use_ssl = \"Maybe\""));
  ASSERT_FALSE(bad.ok());
  // The refused text is quoted in lower case ("Maybe" becomes "maybe"), so the value is folded
  // before it is judged.
  EXPECT_EQ(bad.error().text(),
            "invalid type: string \"maybe\", expected a boolean for key `orvik_core.use_ssl` in " + shown());
  auto table = load(replaced("[orvik_web]", "use_ssl = false", "use_ssl = {}"));
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error().text(), "invalid type: map, expected a boolean for key `orvik_web.use_ssl` in " + shown());
}

TEST_F(LoaderTest, TextFieldConversions) {
  struct Case {
    std::string value, expected;
  } cases[] = {
      {"42", "42"},
      {"1.5", "1.5"},
      {"2.0", "2"},
      {"true", "true"},
      {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
      {"'C:\\path'", "C:\\path"},
      {"\"\"", ""},
  };
  for (const auto& c : cases) {
    auto cfg = load(replaced("[postgres]", "dbhost = \"127.0.0.1\"", "dbhost = " + c.value));
    ASSERT_TRUE(cfg.ok()) << c.value << ": " << cfg.error().text();
    EXPECT_EQ(cfg->postgres.dbhost, c.expected) << c.value;
  }
  auto arr = load(replaced("[postgres]", "dbhost = \"127.0.0.1\"", "dbhost = [\"a\"]"));
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().text(), "invalid type: sequence, expected a string for key `postgres.dbhost` in " + shown());
}

TEST_F(LoaderTest, SectionThatIsNeitherTableNorArray) {
  std::string text = full_config_text();
  size_t pg = text.find("[postgres]");
  // Cuts out the `[postgres]` table so the top-level key is the only postgres entry.
  std::string without_pg = text.substr(0, pg) + text.substr(text.find("[mosquitto]"));
  struct Case {
    std::string value, error;
  } cases[] = {
      {"\"x\"", "invalid type: string \"x\", expected struct PostgresConfig"},
      {"5", "invalid type: integer `5`, expected struct PostgresConfig"},
      {"1.0", "invalid type: floating point `1.0`, expected struct PostgresConfig"},
      {"true", "invalid type: boolean `true`, expected struct PostgresConfig"},
  };
  for (const auto& c : cases) {
    // The key is put first because any key after a table header would belong to that table.
    auto cfg = load("postgres = " + c.value + "\n" + without_pg);
    ASSERT_FALSE(cfg.ok()) << c.value;
    EXPECT_EQ(cfg.error().text(), c.error);
  }
}

TEST_F(LoaderTest, PositionalFormOfASection) {
  std::string text = full_config_text();
  // Drops the `[redis]` table so the positional array is the only redis entry.
  std::string without_redis = text.substr(0, text.find("[redis]")) + text.substr(text.find("[orvik_core]"));
  std::string top = "redis = ";
  struct Case {
    std::string array, error;
  } cases[] = {
      {"[\"7.2\", \"10.0.0.1\", \"6380\", \"pw\", \"ignored\"]", ""},
      {"[\"7.2\", \"10.0.0.1\", \"6380\"]", "invalid length 3, expected struct RedisConfig with 4 elements"},
      {"[]", "invalid length 0, expected struct RedisConfig with 4 elements"},
      {"[\"7.2\", \"10.0.0.1\", \"x\", \"pw\"]",
       "invalid type: string \"x\", expected an integer for key `redis[2]` in " + shown()},
  };
  for (const auto& c : cases) {
    auto cfg = load(top + c.array + "\n" + without_redis);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.ok()) << cfg.error().text();
      EXPECT_EQ(cfg->redis.version, std::optional<std::string>("7.2"));
      EXPECT_EQ(cfg->redis.host, "10.0.0.1");
      EXPECT_EQ(cfg->redis.port, 6380);
      EXPECT_EQ(cfg->redis.password, "pw");
    } else {
      ASSERT_FALSE(cfg.ok()) << c.array;
      EXPECT_EQ(cfg.error().text(), c.error);
    }
  }
  // `[orvik_web]` is the last table, so cutting there removes only it. That section needs 6
  // elements.
  std::string web_short = text.substr(0, text.find("[orvik_web]"));
  auto w = load("orvik_web = [\"v\", true]\n" + web_short);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "invalid length 2, expected struct OrvikWebConfig with 6 elements");
}

TEST_F(LoaderTest, UnknownKeysAndTablesAreIgnoredAndNotWrittenBack) {
  // An unknown top-level key, an unknown key inside a known table, and a whole unknown table all
  // load fine. `to_toml` then writes only declared fields, so none of them reappear.
  std::string text = "extra_top = 1\n" + replaced("[redis]", "port = 6379", "port = 6379\nfuture = \"x\"") +
                     "\n[not_ours]\nk = 1\n";
  auto cfg = load(text);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  std::string written = cfg->to_toml();
  EXPECT_EQ(written.find("extra_top"), std::string::npos);
  EXPECT_EQ(written.find("future"), std::string::npos);
  EXPECT_EQ(written.find("not_ours"), std::string::npos);
}

TEST_F(LoaderTest, SyntaxErrorNamesPositionButNeverQuotesTheLine) {
  auto cfg = load("title = \"t\"\n[postgres]\ndbpassword = hunter2secret\n");
  ASSERT_FALSE(cfg.ok());
  const std::string& text = cfg.error().text();
  EXPECT_EQ(text.rfind("TOML parse error at line 3, column ", 0), 0u) << text;
  EXPECT_EQ(text.find("hunter2secret"), std::string::npos) << text;
  // The size check keeps `substr` from running before the start of a short text.
  EXPECT_TRUE(text.size() > shown().size() && text.substr(text.size() - shown().size() - 4) == " in " + shown())
      << text;
}

TEST_F(LoaderTest, FileProblems) {
  // missing file and a directory in its place read as "not found"
  fs::path missing = root() / "nowhere" / "public.toml";
  // A missing file and a directory at the path produce the same "not found" text.
  auto a = OrvikConfiguration::new_from_file(missing);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "configuration file \"" + missing.string() + "\" not found");
  fs::create_directories(root() / "dir" / "public.toml");
  auto b = OrvikConfiguration::new_from_file(root() / "dir" / "public.toml");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "configuration file \"" + (root() / "dir" / "public.toml").string() + "\" not found");
  // not UTF-8 text
  auto c = load(std::string("title = \"caf\xe9\"\n"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "stream did not contain valid UTF-8");
  // a path that is not UTF-8 text is refused before anything is read
  fs::path odd = root() / std::string("bad\xff");
  write_text(odd / "public.toml", full_config_text());
  auto d = OrvikConfiguration::new_from_file(odd / "public.toml");
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().text().find("is not valid UTF-8 text"), std::string::npos) << d.error().text();
}

TEST_F(LoaderTest, FilePathIsShownRelativeToTheWorkingDirectoryWhenBelowIt) {
  auto bad = replaced("[postgres]", "dbport = 5432", "dbport = \"x\"");
  write_text(file(), bad);
  // Paths below the working directory are shown relative to it, while others are shown in full.
  // All three loads happen first and are checked afterwards.
  fs::current_path(root());
  auto rel = OrvikConfiguration::new_from_file(file());
  fs::current_path(root() / "runtime");
  auto rel2 = OrvikConfiguration::new_from_file("public.toml");
  fs::create_directories(root() / "elsewhere");
  fs::current_path(root() / "elsewhere");
  auto full = OrvikConfiguration::new_from_file(file());
  const std::string head = "invalid type: string \"x\", expected an integer for key `postgres.dbport` in ";
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().text(), head + "runtime/public.toml");
  ASSERT_FALSE(rel2.ok());
  EXPECT_EQ(rel2.error().text(), head + "public.toml");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), head + file().string());
}

TEST_F(LoaderTest, TraceLinesRenderTheThreeSectionsWithSecretsMasked) {
  log::Capture cap;
  auto cfg = load(full_config_text());
  ASSERT_TRUE(cfg.ok());
  auto lines = cap.lines();
  // One trace line each for postgres, mosquitto and redis, with passwords shown as eight
  // asterisks.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message,
            "postgres Ok(PostgresConfig { version: None, dbhost: \"127.0.0.1\", dbport: 5432, dbuser: \"postgres\", "
            "dbpassword: \"********\", dbname: \"orvik\" })");
  EXPECT_EQ(lines[1].message.rfind("mosquitto Ok(MosquittoConfig { ", 0), 0u);
  EXPECT_EQ(lines[2].message,
            "redis Ok(RedisConfig { version: None, host: \"127.0.0.1\", port: 6379, password: \"********\" })");
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, log::Level::Trace);
    EXPECT_EQ(l.target, "orvik_bus::orvikconfig::orvikconfig");
  }
  for (const char* s : kSecrets) EXPECT_EQ(cap.all_text().find(s), std::string::npos) << s;

  // failures are rendered too; a missing section names the key
  cap.clear();
  std::string text = full_config_text();
  std::string no_redis = text.substr(0, text.find("[redis]")) + text.substr(text.find("[orvik_core]"));
  // With postgres also broken, its line renders as Err. The missing redis section renders as a
  // "not found" error naming the key.
  no_redis = no_redis.replace(no_redis.find("dbport = 5432"), 13, "dbport = \"x\"");
  EXPECT_FALSE(load(no_redis).ok());
  lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message.rfind("postgres Err(\"invalid type: string \\\"x\\\"", 0), 0u) << lines[0].message;
  EXPECT_EQ(lines[2].message, "redis Err(\"configuration property \\\"redis\\\" not found\")");
}

TEST(ConfigDebugTest, SecretsAreMaskedInEveryRecord) {
  OrvikConfiguration c;
  c.postgres.dbpassword = "s-pg";
  c.mosquitto.dbpassword = "s-mq";
  c.redis.password = "s-rd";
  c.orvik_core.ota_token = "s-ota";
  c.orvik_core.dbpassword = "s-core";
  c.orvik_core.report_data_port = 9;
  c.station_url = "https://x";
  std::string d = c.debug();
  // `debug` masks every password and token field, while optional fields show as `Some(...)`.
  for (const char* s : {"s-pg", "s-mq", "s-rd", "s-ota", "s-core"}) EXPECT_EQ(d.find(s), std::string::npos) << s;
  EXPECT_NE(d.find("report_data_port: Some(9)"), std::string::npos);
  EXPECT_NE(d.find("station_url: Some(\"https://x\")"), std::string::npos);
  EXPECT_NE(d.find("ota_token: \"********\""), std::string::npos);
}

// Values chosen to exercise every quoting form. `p"w` needs a literal string, `it's "x"` needs
// escapes, the backslash path stays literal, and the newline and tab become escapes. `orvik_web`'s
// first element, its version, is left empty.
OrvikConfiguration sample() {
  OrvikConfiguration c;
  c.version = "1.0";
  c.title = "Orvik";
  c.service_port = 2000;
  c.station_url = "https://s.example/station";
  c.postgres = {std::nullopt, "127.0.0.1", 5432, "pg", "p\"w", "db"};
  c.mosquitto = {"2.0", "0.0.0.0", 1883, "127.0.0.1", 5432, "mq", "it's \"x\"", "db"};
  c.redis = {std::nullopt, "127.0.0.1", 6379, ""};
  c.orvik_core.use_ssl = true;
  c.orvik_core.ssl_file_path = "C:\\ssl\\";
  c.orvik_core.server_name = "srv";
  c.orvik_core.app_url = "https://app";
  c.orvik_core.ota_url = "https://ota";
  c.orvik_core.ota_token = "tok\nline";
  c.orvik_core.mqtt_port = 1883;
  c.orvik_core.mqtt_mask_port = -1;
  c.orvik_core.port = 3000;
  c.orvik_core.dbhost = "h";
  c.orvik_core.dbport = 5432;
  c.orvik_core.dbuser = "u";
  c.orvik_core.dbpassword = "tab\there";
  c.orvik_core.dbname = "d";
  c.orvik_core.report_server = "https://r";
  c.orvik_core.report_data_port = 9000;
  c.orvik_core.record_cabinet_data = false;
  c.orvik_web = {std::nullopt, true, false, "", "web", 8080};
  return c;
}

TEST(ConfigWriterTest, ExactLayout) {
  // Absent optional fields, such as the postgres and redis versions, write no line. Each table
  // follows a blank line in declaration order.
  EXPECT_EQ(sample().to_toml(),
            "version = \"1.0\"\n"
            "title = \"Orvik\"\n"
            "service_port = 2000\n"
            "station_url = \"https://s.example/station\"\n"
            "\n[postgres]\n"
            "dbhost = \"127.0.0.1\"\n"
            "dbport = 5432\n"
            "dbuser = \"pg\"\n"
            "dbpassword = 'p\"w'\n"
            "dbname = \"db\"\n"
            "\n[mosquitto]\n"
            "version = \"2.0\"\n"
            "host = \"0.0.0.0\"\n"
            "port = 1883\n"
            "dbhost = \"127.0.0.1\"\n"
            "dbport = 5432\n"
            "dbuser = \"mq\"\n"
            "dbpassword = \"it's \\\"x\\\"\"\n"
            "dbname = \"db\"\n"
            "\n[redis]\n"
            "host = \"127.0.0.1\"\n"
            "port = 6379\n"
            "password = \"\"\n"
            "\n[orvik_core]\n"
            "use_ssl = true\n"
            "ssl_file_path = 'C:\\ssl\\'\n"
            "server_name = \"srv\"\n"
            "app_url = \"https://app\"\n"
            "ota_url = \"https://ota\"\n"
            "ota_token = \"tok\\nline\"\n"
            "mqtt_port = 1883\n"
            "mqtt_mask_port = -1\n"
            "port = 3000\n"
            "dbhost = \"h\"\n"
            "dbport = 5432\n"
            "dbuser = \"u\"\n"
            "dbpassword = \"tab\\there\"\n"
            "dbname = \"d\"\n"
            "report_server = \"https://r\"\n"
            "report_data_port = 9000\n"
            "record_cabinet_data = false\n"
            "\n[orvik_web]\n"
            "nginx_bypass = true\n"
            "use_ssl = false\n"
            "ssl_file_path = \"\"\n"
            "server_name = \"web\"\n"
            "port = 8080\n");
}

class WriterRoundTripTest : public TempRootTest {};

TEST_F(WriterRoundTripTest, WrittenTextLoadsBackEqual) {
  OrvikConfiguration with_all = sample();
  OrvikConfiguration without = sample();
  without.version.reset();
  without.mosquitto.version.reset();
  without.station_url.reset();
  without.orvik_core.report_data_port.reset();
  without.orvik_core.report_server.reset();
  without.orvik_core.record_cabinet_data.reset();
  // The title mixes a control character, both quote kinds, a backslash and a non-ASCII letter.
  // Together they force the escaped basic-string form.
  without.title = "\x01odd 'and' \"both\" \\ \u00e9";
  // Each variant is written, read back and compared whole with `operator==`, once with all
  // optional fields set and once with them empty.
  for (const OrvikConfiguration& c : {with_all, without}) {
    fs::path f = root() / "public.toml";
    write_text(f, c.to_toml());
    auto back = OrvikConfiguration::new_from_file(f);
    ASSERT_TRUE(back.ok()) << back.error().text() << "\n" << c.to_toml();
    EXPECT_EQ(*back, c);
  }
  std::string text = without.to_toml();
  // Empty optional fields produce no key at all, not an empty value.
  for (const char* key : {"version =", "station_url", "report_data_port", "report_server", "record_cabinet_data"})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  // title and service_port come before the first header; sections in declaration order, each after a blank line
  EXPECT_LT(text.find("service_port"), text.find("\n\n[postgres]\n"));
  EXPECT_LT(text.find("\n\n[postgres]\n"), text.find("\n\n[mosquitto]\n"));
  EXPECT_LT(text.find("\n\n[mosquitto]\n"), text.find("\n\n[redis]\n"));
  EXPECT_LT(text.find("\n\n[redis]\n"), text.find("\n\n[orvik_core]\n"));
  EXPECT_LT(text.find("\n\n[orvik_core]\n"), text.find("\n\n[orvik_web]\n"));
}

TEST(TomlTextTest, StringQuotingForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b", "'a\"b'"},
      {"a\\b", "'a\\b'"},
      {"a'b\"c", "\"a'b\\\"c\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"cr\r", "\"cr\\r\""},
      {"tab\t", "\"tab\\t\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"del\x7f", "\"del\\u007F\""},
      {"caf\u00e9", "\"caf\u00e9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_text::quote_string(c.in), c.out) << c.in;
}

TEST(TomlTextTest, PlainFloatText) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {{1.0, "1"}, {5550.5, "5550.5"}, {-0.25, "-0.25"}, {1e20, "100000000000000000000"},
               {1e-7, "0.0000001"}, {NAN, "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(toml_text::plain_float(c.in), c.out) << c.in;
}

TEST(TomlTextTest, UnicodeHelpers) {
  // Lower-casing covers letters beyond ASCII. Trimming removes Unicode white space such as the
  // ideographic space, no-break space and paragraph separator, and a string of only white space
  // trims to empty.
  EXPECT_EQ(toml_text::unicode_lower("PostGres \u00c9\u00c5\u0391"), "postgres \u00e9\u00e5\u03b1");
  EXPECT_EQ(toml_text::trim_unicode_ws("\u3000 \t x y\u00a0\n\u2029"), "x y");
  EXPECT_EQ(toml_text::trim_unicode_ws("\xEF\xBB\xBF x"), "\xEF\xBB\xBF x");  // the mark is not white space
  EXPECT_EQ(toml_text::trim_unicode_ws(" \n"), "");
}

}  // namespace
}  // namespace orvik::orvikconfig::testing
