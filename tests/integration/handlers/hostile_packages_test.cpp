// Web application packages made as a hostile publisher would make them, installed through the real orvik_bus:
// a directory bomb (directories implied by paths or named), links with long targets and a path deeper than the
// service walks are refused with nothing left of them; a package as deep as the walk goes installs and is
// reinstalled and uninstalled like any other.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
  };
  const std::string too_much = "unpacks to more than 16777216 bytes";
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
       {"--no-recursion", "-T", listed.string()}, too_much},
      {"a directory bomb of named directories", "6.0.2",
       [](const fs::path& stage) {
         for (int i = 0; i < 4200; ++i) fs::create_directories(stage / "bomb" / std::to_string(i));
       },
       {}, too_much},
      {"links with long targets", "6.0.3",
       [](const fs::path& stage) {
         fs::create_directories(stage / "links");
         for (int i = 0; i < 4200; ++i) fs::create_symlink(std::string(4000, 't'), stage / "links" / std::to_string(i));
       },
       {}, too_much},
      {"a path one level deeper than the service walks", "6.0.4",
       [&](const fs::path& stage) { write_text(stage / at_bound / "d/f", "too deep\n"); }, {},
       orvik::quoted_text("./" + at_bound + "/d/") + ", which lies more than " +
           std::to_string(orvik::confined::kMaxTreeDepth) + " directories below where it unpacks"},
      {"a file as deep as the service walks", "6.0.5",
       [&](const fs::path& stage) { write_text(stage / at_bound / "f", "at the bound\n"); }, {}, ""},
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
    const fs::path placed = root() / "assets/orvik-web-app" / at_bound / "f";
    EXPECT_EQ(read_text(placed), "at the bound\n");
    const Answer again = reinitialize(row.version);
    EXPECT_EQ(again.status, 200) << error_text(again.body).substr(0, 400);
    EXPECT_EQ(read_text(placed), "at the bound\n");
    const Answer removed = post("/uninstall", named("orvik-web-app"));
    EXPECT_EQ(removed.status, 200) << error_text(removed.body).substr(0, 400);
    expect_no_assets();
  }
  ASSERT_TRUE(bus->running());
  EXPECT_EQ(bus->get("/alive").status, 200);
}

}  // namespace
