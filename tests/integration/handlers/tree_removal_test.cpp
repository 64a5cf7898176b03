// Removals of what the service replaced or uninstalls, through the real orvik_bus running as root: a chain of
// directories far deeper than a walk goes, made by the components' account in the trees it owns while its
// component runs, goes with every reinstall, purge and uninstall, which then answer 200 with nothing of it
// left. A removal that cannot finish (a mount point inside) answers an error naming what stays, and the next
// start of the program removes it.
#include <pwd.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/path_text.h"
#include "fixtures/bus_program.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik::testing;

constexpr std::size_t kChainLevels = 200;
const std::string kCoreVersion = R"(,"version":"1.0.0")";

class TreeRemoval : public StackBusTest {
 protected:
  void SetUp() override {
    StackBusTest::SetUp();
    if (HasFatalFailure()) return;
    account_ = ::getpwnam("orvik");
    ASSERT_NE(account_, nullptr);
    ASSERT_TRUE(bus->start());
  }

  void expect_answer(const Answer& a, int status) { EXPECT_EQ(a.status, status) << error_text(a.body); }

  // A chain of directories the account makes below its own directory `dir`, in the directory itself.
  void account_chain(const fs::path& dir) {
    ASSERT_EQ(owner_of(dir), account_->pw_uid) << dir << " is not the account's";
    ASSERT_TRUE(make_chain(dir, kChainLevels, account_->pw_uid, account_->pw_gid));
  }

  // What begins with a dot in these directories: a journal, a kept, staged or removed tree, a kept file.
  static std::vector<std::string> dot_entries(const std::vector<fs::path>& dirs) {
    std::vector<std::string> out;
    for (const fs::path& dir : dirs)
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
    return out;
  }
  std::vector<std::string> left_beside(const fs::path& runtime_dir) const {
    return dot_entries({root() / "assets", root() / "runtime", runtime_dir});
  }

  const passwd* account_ = nullptr;
};

// The core application: its asset directory is the account's while it runs, and a reinstall keeps the old one
// for the next change to remove. Each tree holds the account's chain when it is replaced or uninstalled.
TEST_F(TreeRemoval, AccountChainsInTheCoreTreeGoWithReinstallsAndTheUninstall) {
  const fs::path assets = root() / "assets/orvik-core";
  const std::string reinstall = kCoreVersion + R"(,"force":true)";
  expect_answer(post("/reinitialize", named("orvik-core", kCoreVersion)), 200);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (status("orvik-core") != "running") expect_answer(post("/start", named("orvik-core")), 200);
    ASSERT_NO_FATAL_FAILURE(account_chain(assets));
    if (round < 3) {
      // The first replaces the tree, the second also removes the one the first kept.
      expect_answer(post("/reinitialize", named("orvik-core", reinstall)), 200);
    }
  }
  expect_answer(post("/uninstall", named("orvik-core")), 200);
  EXPECT_FALSE(fs::exists(assets));
  EXPECT_TRUE(fs::is_empty(root() / "runtime/orvik-core"));
  EXPECT_EQ(left_beside(root() / "runtime/orvik-core"), std::vector<std::string>{});
}

// Redis: its data directory is the account's. A purge and an uninstall take the account's chain with the data,
// and with the journal, the removed data and the kept configuration file nothing stays.
TEST_F(TreeRemoval, AccountChainsInRedisDataGoWithAPurgeAndTheUninstall) {
  const fs::path runtime = root() / "runtime/redis";
  expect_answer(post("/reinitialize", named("redis")), 200);
  expect_answer(post("/start", named("redis")), 200);
  ASSERT_NO_FATAL_FAILURE(account_chain(runtime / "data"));
  expect_answer(post("/reinitialize", named("redis", R"(,"force":true,"purge":true)")), 200);
  EXPECT_FALSE(fs::exists(runtime / "data/d"));
  EXPECT_EQ(left_beside(runtime), std::vector<std::string>{});

  expect_answer(post("/start", named("redis")), 200);
  ASSERT_NO_FATAL_FAILURE(account_chain(runtime / "data"));
  expect_answer(post("/uninstall", named("redis")), 200);
  EXPECT_TRUE(fs::is_empty(runtime));
  EXPECT_EQ(left_beside(runtime), std::vector<std::string>{});
}

// The tmpfs mounts below `dir`, as /proc/self/mounts names them (paths here hold no blanks).
std::vector<fs::path> mounts_below(const fs::path& dir) {
  std::vector<fs::path> out;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, at;
    fields >> device >> at;
    if (at.starts_with(dir.string() + "/")) out.push_back(at);
  }
  return out;
}

// A removal that a mount point inside ends: the purge (the change is made, Redis runs on its new data) and the
// uninstall (nothing of the core application is removed) answer an error naming the journal and the tree that
// stay. Once the mount is gone, the next start removes them, and the uninstall then leaves nothing.
TEST_F(TreeRemoval, AFailedRemovalNamesWhatStaysAndTheNextStartRemovesIt) {
  const std::unique_ptr<void, std::function<void(void*)>> unmounted(this, [&](void*) {
    for (const fs::path& at : mounts_below(bus->base())) ::umount2(at.c_str(), MNT_DETACH);
  });
  const auto mount_at = [](const fs::path& dir) {
    fs::create_directories(dir);
    return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
  };
  const auto names_in = [](const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  };
  struct Row {
    std::string what;
    std::function<void()> prepare;  // the tree to remove, with a mount point inside
    std::string request, body;
    fs::path journal;
    std::function<std::vector<fs::path>()> stays;  // the tree, once the request has answered
    std::function<void()> after;                   // once the next start has removed it
  };
  const fs::path redis_runtime = root() / "runtime/redis";
  const std::vector<Row> rows{
      {"a purge of redis",
       [&] {
         expect_answer(post("/reinitialize", named("redis")), 200);
         expect_answer(post("/start", named("redis")), 200);
         ASSERT_TRUE(mount_at(redis_runtime / "data/mnt")) << "mounting needs root";
       },
       "/reinitialize", named("redis", R"(,"force":true,"purge":true)"), root() / "assets/.redis.journal",
       [&] { return names_in(redis_runtime, ".data.removed-"); },
       [&] {
         // The change was made: the new data is in place and serves.
         EXPECT_FALSE(fs::exists(redis_runtime / "data/mnt"));
         expect_answer(post("/start", named("redis")), 200);
       }},
      {"an uninstall of the core application",
       [&] {
         expect_answer(post("/reinitialize", named("orvik-core", kCoreVersion)), 200);
         expect_answer(post("/reinitialize", named("orvik-core", kCoreVersion + R"(,"force":true)")), 200);
         const std::vector<fs::path> kept = names_in(root() / "assets", ".orvik-core.kept-");
         ASSERT_EQ(kept.size(), 1u);
         ASSERT_TRUE(mount_at(kept[0] / "mnt")) << "mounting needs root";
       },
       "/uninstall", named("orvik-core"), root() / "assets/.orvik-core.journal",
       [&] { return names_in(root() / "assets", ".orvik-core.kept-"); },
       [&] {
         // Not uninstalled: the uninstall now goes whole.
         EXPECT_TRUE(fs::exists(root() / "assets/orvik-core"));
         expect_answer(post("/uninstall", named("orvik-core")), 200);
         EXPECT_FALSE(fs::exists(root() / "assets/orvik-core"));
         EXPECT_EQ(left_beside(root() / "runtime/orvik-core"), std::vector<std::string>{});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.prepare();
    if (HasFatalFailure()) return;
    const Answer a = post(row.request, row.body);
    EXPECT_EQ(a.status, 500) << error_text(a.body);
    const std::vector<fs::path> stays = row.stays();
    ASSERT_EQ(stays.size(), 1u);
    // The service names the asset directories by way of "<root>/./assets".
    std::string error = error_text(a.body);
    for (std::size_t at; (at = error.find("/./")) != std::string::npos;) error.erase(at, 2);
    for (const fs::path& named_there : {stays[0], stays[0] / "mnt", row.journal}) {
      EXPECT_TRUE(fs::exists(named_there)) << named_there;
      EXPECT_NE(error.find(orvik::quoted_form(named_there)), std::string::npos) << named_there << ": " << error;
    }
    for (const fs::path& at : mounts_below(bus->base())) ASSERT_EQ(::umount2(at.c_str(), 0), 0) << at;

    ASSERT_TRUE(bus->stop_program().has_value());
    ASSERT_TRUE(bus->start());
    EXPECT_FALSE(fs::exists(stays[0]));
    EXPECT_FALSE(fs::exists(row.journal));
    row.after();
  }
}

}  // namespace
