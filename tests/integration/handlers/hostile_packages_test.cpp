// Web application packages made as a hostile publisher would make them, installed through the real orvik_bus:
// a directory bomb (directories implied by paths or named), links with long targets, bombs of one-byte files
// and of short links, and a path deeper than the service walks are refused with nothing left of them; a
// package as deep as the walk goes, or of many small files, installs and is reinstalled and uninstalled like
// any other. A link that leads out from its second name is refused, and nginx never serves what it names. A
// repository that sends a package without end stops at the download's bound with nothing changed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/path_text.h"
#include "fixtures/bus_program.h"
#include "support/archives.h"
#include "support/files.h"
#include "support/repository.h"
#include "utils/confined.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik::testing;

class HostilePackages : public StackBusTest {
 protected:
  void SetUp() override {
    StackBusTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(bus->start());
  }

  // Publishes orvik-web-app_<version>.tar.gz, made by GNU tar (with `options`) of the usual web application
  // and what `add` puts beside it in the stage.
  void publish(const std::string& version, const std::function<void(const fs::path& stage)>& add,
               const std::vector<std::string>& options) {
    const fs::path stage = bus->base() / ("hostile_stage_" + version);
    fs::copy(bus->base() / "webapp_stage_1.0.0", stage, fs::copy_options::recursive);
    add(stage);
    const fs::path archive =
        bus->base() / "packages/windows/orvik-web-app" / ("orvik-web-app_" + version + ".tar.gz");
    ASSERT_EQ(gnu_tar_gz(archive, stage, options), "");
    add_checksum(archive);
    fs::remove_all(stage);
  }

  // What nginx answers on the web application's port: its status and body, status 0 when nothing answers.
  Answer served(const std::string& target) const {
    httplib::Client c("127.0.0.1", ports.web);
    c.set_connection_timeout(std::chrono::seconds(5));
    c.set_read_timeout(std::chrono::seconds(10));
    auto r = c.Get(target.c_str());
    return r ? Answer{r->status, r->body, ""} : Answer{};
  }

  Answer reinitialize(const std::string& version) {
    return post("/reinitialize", named("orvik-web-app", R"(,"version":")" + version + "\""));
  }

  // Nothing of the web application's assets, nor a half-unpacked sibling of them.
  void expect_no_assets() {
    for (const auto& e : fs::directory_iterator(root() / "assets"))
      EXPECT_EQ(e.path().filename().string().find("orvik-web-app"), std::string::npos) << e.path();
  }
};

TEST_F(HostilePackages, RefusedWithNothingLeftOrInstalledAndRemovable) {
  // Directories down to the deepest the service's walk enters below the asset directory, then one more.
  std::string at_bound = "deep";
  for (std::size_t i = 1; i < orvik::confined::kMaxTreeDepth; ++i) at_bound += "/d";
  const fs::path listed = bus->base() / "listed";
  struct Row {
    std::string what, version;
    std::function<void(const fs::path& stage)> add;
    std::vector<std::string> options;
    std::string refusal;  // in the error; "" : installed
    std::function<void(const fs::path& assets)> check;  // once installed
  };
  const std::string too_much = "unpacks to more than 16777216 bytes";
  // Many tiny entries: tar and gzip make them a small archive, a hundred times its size far less than the
  // blocks they take on disk (whatever the floor or the archive's size, the refusal names its limit).
  const auto tiny = [](int count, bool links) {
    return [=](const fs::path& stage) {
      fs::create_directories(stage / "tiny");
      for (int i = 0; i < count; ++i) {
        if (links) {
          fs::create_symlink(std::string(61, 't'), stage / "tiny" / std::to_string(i));
        } else {
          write_text(stage / "tiny" / std::to_string(i), "x");
        }
      }
    };
  };
  const auto at_bound_placed = [&](const fs::path& assets) {
    EXPECT_EQ(read_text(assets / at_bound / "f"), "at the bound\n");
  };
  const std::vector<Row> rows = {
      {"a directory bomb, the directories implied by the files' paths", "6.0.1",
       [&](const fs::path& stage) {
         std::string names = "./index.html\n./nginx.conf\n./static/app.js\n";
         for (int i = 0; i < 1400; ++i) {
           const std::string file = "bomb/" + std::to_string(i) + "/a/b/f";
           write_text(stage / file, "");
           names += "./" + file + "\n";
         }
         write_text(listed, names);
       },
       {"--no-recursion", "-T", listed.string()}, too_much, {}},
      {"a directory bomb of named directories", "6.0.2",
       [](const fs::path& stage) {
         for (int i = 0; i < 4200; ++i) fs::create_directories(stage / "bomb" / std::to_string(i));
       },
       {}, too_much, {}},
      {"links with long targets", "6.0.3",
       [](const fs::path& stage) {
         fs::create_directories(stage / "links");
         for (int i = 0; i < 4200; ++i) fs::create_symlink(std::string(4000, 't'), stage / "links" / std::to_string(i));
       },
       {}, too_much, {}},
      {"a bomb of one-byte files", "6.0.6", tiny(20'000, false), {}, "unpacks to more than ", {}},
      {"a bomb of short links", "6.0.7", tiny(20'000, true), {}, "unpacks to more than ", {}},
      {"many small files within the limit", "6.0.8", tiny(2'000, false), {}, "",
       [](const fs::path& assets) {
         EXPECT_EQ(read_text(assets / "tiny/0"), "x");
         EXPECT_EQ(read_text(assets / "tiny/1999"), "x");
       }},
      {"a path one level deeper than the service walks", "6.0.4",
       [&](const fs::path& stage) { write_text(stage / at_bound / "d/f", "too deep\n"); }, {},
       orvik::quoted_text("./" + at_bound + "/d/") + ", which lies more than " +
           std::to_string(orvik::confined::kMaxTreeDepth) + " directories below where it unpacks", {}},
      {"a file as deep as the service walks", "6.0.5",
       [&](const fs::path& stage) { write_text(stage / at_bound / "f", "at the bound\n"); }, {}, "", at_bound_placed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(publish(row.version, row.add, row.options));
    const Answer a = reinitialize(row.version);
    if (!row.refusal.empty()) {
      EXPECT_EQ(a.status, 500) << a.body.substr(0, 400);
      EXPECT_NE(error_text(a.body).find(row.refusal), std::string::npos) << error_text(a.body).substr(0, 400);
      expect_no_assets();
      continue;
    }
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 400);
    const fs::path assets = root() / "assets/orvik-web-app";
    row.check(assets);
    const Answer again = reinitialize(row.version);
    EXPECT_EQ(again.status, 200) << error_text(again.body).substr(0, 400);
    row.check(assets);
    const Answer removed = post("/uninstall", named("orvik-web-app"));
    EXPECT_EQ(removed.status, 200) << error_text(removed.body).substr(0, 400);
    expect_no_assets();
  }
  ASSERT_TRUE(bus->running());
  EXPECT_EQ(bus->get("/alive").status, 200);
}

// A link twenty directories down whose text climbs back to the top and names etc/passwd there: inside where it
// stands. Its second name at the top (a hard link, which GNU tar stores as such after the first name) reads
// the same text from there, leading out to the machine's /etc/passwd.
TEST_F(HostilePackages, ALinkLeadingOutFromItsSecondNameIsRefusedAndNeverServed) {
  std::string down, up;
  for (int i = 0; i < 20; ++i) {
    down += "a/";
    up += "../";
  }
  ASSERT_NO_FATAL_FAILURE(publish(
      "6.1.0",
      [&](const fs::path& stage) {
        fs::create_directories(stage / down);
        fs::create_symlink(up + "etc/passwd", stage / down / "s");
        fs::create_hard_link(stage / down / "s", stage / "leak");
      },
      {"--sort=name"}));
  // The same with a link that points inside from both of its names: placed and served.
  ASSERT_NO_FATAL_FAILURE(publish(
      "6.1.1",
      [](const fs::path& stage) {
        fs::create_symlink("app.js", stage / "static/alias.js");
        fs::create_hard_link(stage / "static/alias.js", stage / "static/again.js");
      },
      {"--sort=name"}));
  const std::string passwd = read_text("/etc/passwd");

  const Answer refused = reinitialize("6.1.0");
  EXPECT_EQ(refused.status, 500) << refused.body.substr(0, 400);
  EXPECT_NE(error_text(refused.body).find("trying to unpack outside of destination path: "), std::string::npos)
      << error_text(refused.body).substr(0, 400);
  expect_no_assets();
  // Whatever /start makes of that, nginx never hands out the machine's file.
  (void)post("/start", named("orvik-web-app"));
  EXPECT_NE(served("/leak").body, passwd);

  const Answer placed = reinitialize("6.1.1");
  ASSERT_EQ(placed.status, 200) << error_text(placed.body).substr(0, 400);
  const Answer started = post("/start", named("orvik-web-app"));
  ASSERT_EQ(started.status, 200) << error_text(started.body).substr(0, 400);
  const std::string app = read_text(root() / "assets/orvik-web-app/static/app.js");
  EXPECT_EQ(served("/static/again.js").body, app);
  EXPECT_EQ(served("/leak").status, 404);
}

// The service's download directory (<root>/tmp) on a file system of the test's own, 300 MiB.
class HostileRepository : public StackBusTest {
 protected:
  void SetUp() override {
    StackBusTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(root() / "tmp");
    small_ = std::make_unique<SmallMount>(root() / "tmp", std::uintmax_t{300} << 20);
    ASSERT_TRUE(small_->mounted()) << "cannot mount a tmpfs here";
    ASSERT_TRUE(bus->start());
  }
  void TearDown() override {
    StackBusTest::TearDown();
    small_.reset();
  }

  std::unique_ptr<SmallMount> small_;
};

struct EndlessPackage {
  std::string what;
  RepoServer::Fault fault;
  std::string why;  // after "download to <package> stopped: "
};

// A reinstallation whose package comes without end, or with a length past 4 GiB, answers 500 naming the bound:
// the download stops before it leaves less than 256 MiB free where it is written, or before the body at all,
// and nothing of it is left; the installed web application is as it was.
TEST_F(HostileRepository, AnEndlessPackageStopsAtItsBoundWithNothingChanged) {
  ASSERT_EQ(post("/reinitialize", named("orvik-web-app", R"(,"version":"1.0.0")")).status, 200);
  const fs::path assets = root() / "assets" / "orvik-web-app";
  const TreeSnapshot installed = snapshot_tree(assets);
  const std::string package = "orvik-web-app_6.3.0.tar.gz";
  const fs::path published = bus->base() / "packages/windows/orvik-web-app" / package;
  write_text(published, "never served");
  add_checksum(published);
  const fs::path tmp = root() / "tmp";
  const std::vector<EndlessPackage> cases = {
      {"no length", RepoServer::Fault::Endless,
       "it would leave less than 268435456 bytes free on the file system of " + orvik::quoted_form(tmp)},
      {"a length past the bound", RepoServer::Fault::Oversize, "the answer is longer than 4294967296 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    repo->reset_counts();
    repo->set_fault(c.fault, package);
    const std::uint64_t streamed = repo->streamed();
    const Answer a = post("/reinitialize", named("orvik-web-app", R"(,"version":"6.3.0","force":true)"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(error_text(a.body), "download to " + orvik::quoted_form(tmp / package) + " stopped: " + c.why);
    EXPECT_EQ(repo->requests("/windows/orvik-web-app/" + package), 1) << "another attempt would end the same way";
    for (const auto& e : fs::directory_iterator(tmp))
      EXPECT_EQ(e.path().filename().string().find(package + ".part"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(tmp / package));
    // What the server handed over beyond what was taken waits in the connection's buffers.
    EXPECT_LT(repo->streamed() - streamed, std::uint64_t{150} << 20) << "the reserve was not kept";
    EXPECT_EQ(snapshot_tree(assets), installed) << snapshot_differences(snapshot_tree(assets), installed);
  }
  EXPECT_EQ(post("/status", named("orvik-web-app")).body, "stopped");
}

}  // namespace
