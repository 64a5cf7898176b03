// Template rendering, quoting, the generated password, the locale and port checks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "common/text.h"
#include "postgresql/conf_text.h"
#include "support/env.h"
#include "support/files.h"

using namespace orvik;
using namespace orvik::postgresql;
using orvik::testing::read_text;
namespace fs = std::filesystem;

// The templates are rendered by the shared one-pass replacement.
TEST(ReplacePlaceholders, OnePassNeverExpandsInsertedText) {
  using text::replace_placeholders;
  // One pass over the input: "$a" becomes "$b", and that inserted "$b" is not turned into "x".
  // Adjacent and repeated occurrences are each replaced. Text without placeholders and empty text
  // come back unchanged.
  EXPECT_EQ(replace_placeholders("a=$a b=$b", {{"$a", "$b"}, {"$b", "x"}}), "a=$b b=x");
  EXPECT_EQ(replace_placeholders("no placeholders here\n", {{"$a", "1"}}), "no placeholders here\n");
  EXPECT_EQ(replace_placeholders("$a$a\n$a", {{"$a", "1"}}), "11\n1");
  EXPECT_EQ(replace_placeholders("", {{"$a", "1"}}), "");
}

TEST(RenderPostgresqlConf, WindowsFormCommentsOutSocketsAfterEmptyingTheirValues) {
  const std::string tmpl =
      "port = $port\nport2 = $port\nlisten_addresses = $host\nlc_time = $collation\n"
      "dynamic_library_path = '$extra_lib_dir:$libdir'\n"
      "unix_socket_directories = $unix_socket_directories\nunix_socket_group = $unix_socket_group\n"
      "dynamic_shared_memory_type = $dynamic_shared_memory_type\n";
  // With no locale, $collation renders as 'C' and $host as '*'. The Windows form drops
  // $extra_lib_dir together with its ':', leaving the literal '$libdir'. It empties and comments
  // out both socket lines and uses the windows shared memory type. The socket directory argument
  // is not used.
  auto r = render_postgresql_conf(tmpl, 5550, std::nullopt, HostForm::Windows, "/ignored");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r,
            "port = 5550\nport2 = 5550\nlisten_addresses = '*'\nlc_time = 'C'\n"
            "dynamic_library_path = '$libdir'\n"
            "#unix_socket_directories = \n#unix_socket_group = \n"
            "dynamic_shared_memory_type = windows\n");
}

// The Posix form writes the directory as a conf literal, with its quote doubled. The socket group
// becomes an empty literal, and the given locale is quoted.
TEST(RenderPostgresqlConf, PosixFormPutsSocketsInTheGivenDirectory) {
  const std::string tmpl =
      "unix_socket_directories = $unix_socket_directories\nunix_socket_group = $unix_socket_group\n"
      "dynamic_shared_memory_type = $dynamic_shared_memory_type\nlc_numeric = $collation\n";
  // A path holding a quote and a placeholder name stays one literal and is not expanded again.
  auto r = render_postgresql_conf(tmpl, 1, std::string("C.UTF-8"), HostForm::Posix, "/r/o'k/$port");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r,
            "unix_socket_directories = '/r/o''k/$port'\nunix_socket_group = ''\n"
            "dynamic_shared_memory_type = posix\nlc_numeric = 'C.UTF-8'\n");
}

// Ports outside 1 to 65535 are refused. A socket directory holding a newline is refused too,
// rather than adding a line of its own to the output.
TEST(RenderPostgresqlConf, RefusesBadPortsAndControlCharacters) {
  for (int port : {0, -1, 65536, 100000}) {
    auto r = render_postgresql_conf("port = $port", port, std::nullopt, HostForm::Posix, "/s");
    ASSERT_FALSE(r.ok()) << port;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  }
  auto r = render_postgresql_conf("x", 5, std::nullopt, HostForm::Posix, "/s\nport = 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
}

TEST(RenderPostgresqlConf, ShippedTemplatesLeaveNoPlaceholderBehind) {
  std::string tmpl = read_text(fs::path(ORVIK_SOURCE_DIR) / "conf/postgresql/postgresql.conf");
  auto r = render_postgresql_conf(tmpl, 6543, std::nullopt, HostForm::Posix, "/root/runtime/postgresql/unix");
  ASSERT_TRUE(r.ok());
  std::string text = *r;
  size_t libdir = text.find("$libdir");
  ASSERT_NE(libdir, std::string::npos);
  text.erase(libdir, 1);
  EXPECT_EQ(text.find('$'), std::string::npos) << *r;
  for (auto line : {"port = 6543\n", "listen_addresses = '*'\n", "dynamic_shared_memory_type = posix\n",
                    "unix_socket_directories = '/root/runtime/postgresql/unix'\n", "logging_collector = off\n",
                    "lc_messages = 'C'\n", "lc_time = 'C'\n"}) {
    EXPECT_NE(r->find(line), std::string::npos) << line;
  }
  std::string hba = render_pg_hba_conf(read_text(fs::path(ORVIK_SOURCE_DIR) / "conf/postgresql/pg_hba.conf"));
  EXPECT_EQ(hba.find('$'), std::string::npos);
  EXPECT_NE(hba.find("admin"), std::string::npos);
  EXPECT_EQ(hba.find("trust"), std::string::npos);
  EXPECT_NE(hba.find("127.0.0.1/32   scram-sha-256"), std::string::npos);
}

TEST(ConfLiteral, QuotesAndRefusesControlCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {{"abc", "'abc'"}, {"o'k", "'o''k'"}, {"a\\b", "'a\\\\b'"}, {"", "''"}};
  for (const auto& c : cases) {
    auto r = conf_literal(c.in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.out);
  }
  // The NUL case is built with an explicit length of 3, so the string keeps the byte after it; it
  // is refused along with newline, carriage return and DEL.
  for (const std::string& bad : std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "\x7f"}) {
    auto r = conf_literal(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  }
}

// Across 300 draws, each password has 16 ASCII letters or digits and at least one of each class,
// and all 300 are distinct.
TEST(GeneratePassword, SixteenAlphanumericsWithEveryClass) {
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    auto pw = generate_password();
    ASSERT_TRUE(pw.ok());
    ASSERT_EQ(pw->size(), 16u);
    bool d = false, l = false, u = false;
    for (char c : *pw) {
      d |= c >= '0' && c <= '9';
      l |= c >= 'a' && c <= 'z';
      u |= c >= 'A' && c <= 'Z';
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << *pw;
    }
    EXPECT_TRUE(d && l && u) << *pw;
    seen.insert(*pw);
  }
  EXPECT_EQ(seen.size(), 300u);
}


// ScopedEnv clears the three variables for the test and restores them afterwards. With none set
// there is no name. LC_ALL wins over LANG, so POSIX replaces C.UTF-8. A name that is not
// installed, one holding a quote and a space, and a hyphenated language tag all give nullopt.
TEST(SystemLocale, OnlyInstalledPosixNames) {
  // No locale from the test's own environment.
  orvik::testing::ScopedEnv lc_all("LC_ALL", std::nullopt), lc_messages("LC_MESSAGES", std::nullopt),
      lang("LANG", std::nullopt);
  EXPECT_EQ(system_locale_name(), std::nullopt);
  ::setenv("LANG", "C.UTF-8", 1);
  EXPECT_EQ(system_locale_name(), std::optional<std::string>("C.UTF-8"));
  ::setenv("LC_ALL", "POSIX", 1);
  EXPECT_EQ(system_locale_name(), std::optional<std::string>("POSIX"));
  ::setenv("LC_ALL", "xx_NOPE.UTF-8", 1);  // not installed: the server would refuse it
  EXPECT_EQ(system_locale_name(), std::nullopt);
  ::setenv("LC_ALL", "C'; x", 1);
  EXPECT_EQ(system_locale_name(), std::nullopt);
  ::setenv("LC_ALL", "en-US", 1);  // a language tag is no POSIX locale
  EXPECT_EQ(system_locale_name(), std::nullopt);
}

// 4294967297 is 2^32 + 1, which would read as 1 if cut to 32 bits; it is still refused, so the
// check uses the full long long value.
TEST(CheckPort, Range) {
  for (long long ok : {1LL, 5550LL, 65535LL}) EXPECT_TRUE(check_port(ok).ok()) << ok;
  for (long long bad : {0LL, -1LL, 65536LL, 4294967297LL}) {
    auto st = check_port(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput);
  }
}

// pg_ctl's outputs reach the error text through the shared lossy decoding.
TEST(LossyUtf8, ReplacesInvalidBytesOnly) {
  // A valid two-byte sequence passes through untouched. The lone 0xFF byte becomes the three-byte
  // UTF-8 replacement character, and the bytes around it are kept.
  EXPECT_EQ(text::lossy_text("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(text::lossy_text("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}
