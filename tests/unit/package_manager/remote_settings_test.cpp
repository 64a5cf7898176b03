/*
 * Checks the package manager's remote settings and naming rules: which repository and update URLs
 * validate_remote_url accepts, how the two URL readers take an environment variable in place of
 * their https default and refuse a plain-http override to another host, how windows_address and
 * linux_address lay out download addresses, and which names validate_package_name lets into paths.
 * Every refusal is expected as InvalidInput.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "package_manager/package_manager.h"
#include "package_manager/remote_settings.h"

using namespace orvik;

TEST(RemoteSettings, PlainHttpOnlyForLoopbackHosts) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://packages.example.com/", true},
      {"HTTPS://packages.example.com:8443/repo/", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.255.3.4/", true},
      {"http://localhost:1234/", true},
      {"http://[::1]:99/", true},
      {"http://example.com/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1@example.com/", false},  // the host is what follows the userinfo
      {"http://[::2]/", false},
      {"http://1270.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/", false},
      {"https:///", false},
      {"https://exa mple.com/", false},
      {"https://example.com", false},  // must end in "/"
  };
  for (const auto& c : cases) {
    // The variable's name goes in so a refusal can mention it; with the last argument true, the
    // table's last case fails for lacking the final slash.
    auto st = settings::validate_remote_url(c.url, "ORVIK_REPOSITORY_URL", true);
    EXPECT_EQ(st.ok(), c.ok) << c.url;
    if (!st.ok()) {
      EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput) << c.url;
    }
  }
  // With the last argument false, a URL without the final slash is accepted, unlike the last case
  // in the table.
  EXPECT_TRUE(settings::validate_remote_url("https://report.example.com", "X", false).ok());
}

TEST(RemoteSettings, EnvironmentOverridesTheCompiledDefault) {
  struct Setting {
    const char* env;
    // The reader for the setting whose variable is named in env.
    Result<std::string> (*read)();
    const char* local;   // a loopback address it takes
    const char* remote;  // plain http to another host: refused
  };
  const Setting settings_list[] = {
      {"ORVIK_REPOSITORY_URL", settings::repository_url, "http://127.0.0.1:5000/", "http://repo.example.com/"},
      {"ORVIK_UPDATE_SERVICE_URL", settings::update_service_url, "http://127.0.0.1:5000/version",
       "http://update.example.com/version"},
  };
  for (const auto& s : settings_list) {
    SCOPED_TRACE(s.env);
    ::unsetenv(s.env);
    auto def = s.read();
    ASSERT_TRUE(def.ok()) << def.error().message;
    EXPECT_EQ(def->rfind("https://", 0), 0u);

    ::setenv(s.env, s.local, 1);
    auto over = s.read();
    ASSERT_TRUE(over.ok());
    // A loopback override is returned exactly as set.
    EXPECT_EQ(*over, s.local);

    ::setenv(s.env, s.remote, 1);
    auto bad = s.read();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidInput);
    // The refusal's message must contain the name of the variable that held the refused URL.
    EXPECT_NE(bad.error().message.find(s.env), std::string::npos);
    ::unsetenv(s.env);
  }
}

TEST(RepositoryAddress, WindowsAndLinuxLayouts) {
  using namespace package_manager;
  std::string base = "https://repo.example/";
  // The optional package name adds a directory between windows/ and the file; with nullopt the
  // file sits directly under windows/.
  EXPECT_EQ(windows_address(base, "vc-redist-x64.zip", "vc-redist"), "https://repo.example/windows/vc-redist/vc-redist-x64.zip");
  EXPECT_EQ(windows_address(base, "vc-redist-x64.zip.checksum", "vc-redist"),
            "https://repo.example/windows/vc-redist/vc-redist-x64.zip.checksum");
  EXPECT_EQ(windows_address(base, "a.zip", std::nullopt), "https://repo.example/windows/a.zip");
  // Linux addresses nest distribution, then version, then the optional package, before the file.
  EXPECT_EQ(linux_address(base, "debian", "12", "a.tar.gz", "redis"), "https://repo.example/linux/debian/12/redis/a.tar.gz");
  EXPECT_EQ(linux_address(base, "ubuntu", "22.04", "a.tar.gz", std::nullopt), "https://repo.example/linux/ubuntu/22.04/a.tar.gz");
}

TEST(PackageName, OnlySafeNamesFormPaths) {
  const char* good[] = {"postgresql-14.10-postgis-3.4.2.tar.gz", "mosquitto_2.0.17.tar.gz", "a+b.zip", "X"};
  // Refused: empty names, any '..' even inside a name, either separator, absolute paths, spaces,
  // control characters and non-ASCII letters.
  const char* bad[] = {"", "..", "a..b.zip", "../x.zip", "a/b.zip", "a\\b.zip", "/etc/passwd", "a b.zip", "a\nb", "é.zip"};
  for (auto n : good) EXPECT_TRUE(package_manager::validate_package_name(n).ok()) << n;
  for (auto n : bad) {
    auto st = package_manager::validate_package_name(n);
    ASSERT_FALSE(st.ok()) << n;
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput);
  }
}
