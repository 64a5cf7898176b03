// The service port as the client finds it in a root: the live file, the seed copy, and the 2000 fallback
// with its warning. Each case has its own temporary base directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/path_text.h"
#include "logging/log.h"
#include "port_lookup.h"
#include "support/files.h"
#include "support/temp_root.h"

using namespace orvik;
using namespace orvik::cli;
namespace fs = std::filesystem;
using orvik::testing::read_text;
using orvik::testing::write_text;

namespace {

class PortLookup : public ::testing::Test {
 protected:
  fs::path live() const { return base_ / "runtime" / "public.toml"; }
  fs::path seed() const { return base_ / "conf" / "public.toml"; }

  orvik::testing::TempRoot temp_;
  fs::path base_ = temp_.path();
};

struct Case {
  const char* what;
  std::optional<std::string> live;  // runtime/public.toml
  std::optional<std::string> seed;  // conf/public.toml
  std::int32_t port;
  std::string warning;  // "" when none; {base} stands for the quoted base directory
};

TEST_F(PortLookup, Table) {
  const std::vector<Case> cases = {
      {"live file", "title = \"x\"\nservice_port = 2101\n[redis]\nport = 1\n", std::nullopt, 2101, ""},
      {"live file wins over the seed", "service_port = 2102\n", "service_port = 2103\n", 2102, ""},
      {"neither file", std::nullopt, std::nullopt, 2000, "public.toml not found at dir={base}"},
      {"key missing", "title = \"x\"\n", std::nullopt, 2000, "failed to parse public.toml dir={base}"},
      {"text value", "service_port = \"abc\"\n", std::nullopt, 2000, "failed to parse public.toml dir={base}"},
      {"float value", "service_port = 2104.0\n", std::nullopt, 2000, "failed to parse public.toml dir={base}"},
      {"key twice", "service_port = 1\nservice_port = 2\n", std::nullopt, 2000, "failed to parse public.toml dir={base}"},
      {"beyond 32 bits", "service_port = 3000000000\n", std::nullopt, 2000, "failed to parse public.toml dir={base}"},
      {"not TOML", "service_port = = 5\n", std::nullopt, 2000, "failed to parse public.toml dir={base}"},
      {"key in a table only", "[x]\nservice_port = 2105\n", std::nullopt, 2000, "failed to parse public.toml dir={base}"},
      // Read as it is; whether it is a usable port is the request's question.
      {"outside the port range", "service_port = 70000\n", std::nullopt, 70000, ""},
      {"negative", "service_port = -1\n", std::nullopt, -1, ""},
      {"zero", "service_port = 0\n", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base_);
    fs::create_directories(base_);
    if (c.live) write_text(live(), *c.live);
    if (c.seed) write_text(seed(), *c.seed);
    log::Capture capture;
    EXPECT_EQ(read_service_port(base_), c.port);
    std::string warning = c.warning;
    if (auto at = warning.find("{base}"); at != std::string::npos) warning.replace(at, 6, quoted_form(base_));
    if (warning.empty())
      EXPECT_TRUE(capture.lines().empty()) << capture.all_text();
    else
      EXPECT_TRUE(capture.contains(log::Level::Warn, warning)) << capture.all_text();
  }
}

TEST_F(PortLookup, SeedIsCopiedPrivatelyOnce) {
  const std::string seed_text = "# comment kept\nservice_port = 2105\n[postgres]\ndbpassword = \"s\"\n";
  write_text(seed(), seed_text);
  EXPECT_EQ(read_service_port(base_), 2105);
  EXPECT_EQ(read_text(live()), seed_text);
  struct stat st {};
  ASSERT_EQ(::stat(live().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(live().parent_path()), fs::directory_iterator()), 1);

  // From now on the live file is read, and never written again.
  write_text(seed(), "service_port = 2106\n");
  EXPECT_EQ(read_service_port(base_), 2105);
  EXPECT_EQ(read_text(live()), seed_text);
}

TEST_F(PortLookup, TheSeedCopyNeverReplacesALiveEntry) {
  // An entry in the live file's place that the existence check does not see, as a file the service
  // writes in the meantime: the copy must leave it alone.
  write_text(seed(), "service_port = 2109\n");
  fs::create_directories(live().parent_path());
  fs::create_symlink(base_ / "nowhere.toml", live());
  EXPECT_EQ(read_service_port(base_), 2000);
  EXPECT_TRUE(fs::is_symlink(live()));
  EXPECT_EQ(fs::read_symlink(live()), base_ / "nowhere.toml");
  EXPECT_FALSE(fs::exists(base_ / "nowhere.toml"));
  EXPECT_EQ(std::distance(fs::directory_iterator(live().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PortLookup, OnlyTheTemplateIsNotASeed) {
  write_text(base_ / "conf" / "template_public.toml", "service_port = 2107\n");
  EXPECT_EQ(read_service_port(base_), 2000);
  EXPECT_FALSE(fs::exists(live()));
}

TEST_F(PortLookup, RuntimeAsAPlainFileReadsTheSeed) {
  write_text(base_ / "runtime", "not a directory");
  write_text(seed(), "service_port = 2108\n");
  log::Capture capture;
  EXPECT_EQ(read_service_port(base_), 2108);
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "failed to create runtime directory " + quoted_form(base_ / "runtime") +
                                   ", reading public.toml from conf"))
      << capture.all_text();
  EXPECT_EQ(read_text(base_ / "runtime"), "not a directory");
}

TEST_F(PortLookup, SeedThatCannotBeCopiedIsReadInPlace) {
  fs::create_directories(seed());  // a directory: it exists but cannot be read as a file
  log::Capture capture;
  EXPECT_EQ(read_service_port(base_), 2000);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "failed to copy public.toml to runtime, reading from conf"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "failed to parse public.toml dir=" + quoted_form(base_)));
  EXPECT_FALSE(fs::exists(live()));
}

// What another program could put in place of the live file or the seed (special_files()). Each is a file
// that cannot be read, at once: the fallback and its warning.
TEST_F(PortLookup, SpecialFilesEndInTheFallbackAtOnce) {
  const std::string parse_warning = "failed to parse public.toml dir=" + quoted_form(base_);
  for (const auto& special : orvik::testing::special_files()) {
    SCOPED_TRACE(special.what);
    {
      SCOPED_TRACE("as the live file");
      fs::remove_all(base_);
      fs::create_directories(live().parent_path());
      write_text(seed(), "service_port = 2110\n");
      special.make(live());
      log::Capture capture;
      EXPECT_EQ(read_service_port(base_), 2000);
      EXPECT_TRUE(capture.contains(log::Level::Warn, parse_warning)) << capture.all_text();
    }
    {
      SCOPED_TRACE("as the seed");
      fs::remove_all(base_);
      fs::create_directories(seed().parent_path());
      special.make(seed());
      log::Capture capture;
      EXPECT_EQ(read_service_port(base_), 2000);
      EXPECT_TRUE(capture.contains(log::Level::Warn, "failed to copy public.toml to runtime, reading from conf"))
          << capture.all_text();
      EXPECT_TRUE(capture.contains(log::Level::Warn, parse_warning)) << capture.all_text();
      EXPECT_FALSE(fs::exists(fs::symlink_status(live())));
    }
  }
}

TEST_F(PortLookup, ConfigurationReadErrorsDoNotQuoteTheFile) {
  write_text(live(), "dbpassword = \"s3cret\" junk\n");
  auto r = BUSConfiguration::read(live());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos) << r.error().message;
  EXPECT_FALSE(BUSConfiguration::read(base_ / "missing.toml").ok());
}

}  // namespace
