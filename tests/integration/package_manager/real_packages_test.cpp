// The stack's packages (built from Debian's programs) served on 127.0.0.1, downloaded, verified and unpacked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "package_manager/package_manager.h"
#include "support/archives.h"
#include "support/processes.h"
#include "support/repository.h"
#include "unit/package_manager/test_util.h"

using namespace orvik;
using namespace pmtest;
namespace pm = orvik::package_manager;
using orvik::testing::run_program;
using orvik::testing::RunResult;
using orvik::testing::write_hard_links;
using orvik::testing::write_sparse;

namespace {

// True only when stat succeeds on the target, it is a regular file and the owner execute bit is
// set. stat follows links, so a link to such a file also counts.
bool executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// Each test gets a fresh TempRoot and a package repository serving from it. SetUp stops the test
// at once if the repository did not come up.
class RealPackages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(repository.ok()); }
  // Downloads the package for Windows, unpacks it into root/assets/<asset> and returns the
  // canonical path. Failures are non-fatal EXPECTs, but fs::canonical throws if the destination
  // was never created.
  fs::path fetch(const std::string& name, const std::string& component, const std::string& asset) {
    auto st = pm::download_package(name, component, SupportedOsType::Windows);
    EXPECT_TRUE(st.ok()) << name << ": " << (st.ok() ? "" : st.error().message);
    fs::path dest = root.path() / "assets" / asset;
    auto ex = pm::extract_package(name, dest);
    EXPECT_TRUE(ex.ok()) << name << ": " << (ex.ok() ? "" : ex.error().message);
    return fs::canonical(dest);
  }

  TempRoot root;
  // Declared after root, so it is built from an existing root and destroyed before the temporary
  // tree goes away.
  orvik::testing::PackageRepository repository{root.path()};
};

}  // namespace

TEST_F(RealPackages, PostgresqlIsRelocatable) {
  fs::path pg = fetch("postgresql-14.10-postgis-3.4.2.tar.gz", "postgresql", "postgresql");
  for (auto prog : {"initdb", "pg_ctl", "postgres", "psql"}) EXPECT_TRUE(executable(pg / "bin" / prog)) << prog;
  // bin is a link, yet the programs checked above pass because stat resolves it.
  EXPECT_TRUE(fs::is_symlink(pg / "bin"));
  EXPECT_TRUE(fs::exists(pg / "share/postgresql/15/extension/postgis.control"));
  EXPECT_FALSE(fs::is_symlink(pg / "share/postgresql/15/extension/postgis.control"));
  // pg_config must report its share directory under wherever the package was unpacked. For pg =
  // /t/assets/postgresql, the output is "/t/assets/postgresql/share/postgresql/15\n".
  RunResult r = run_program({(pg / "bin/pg_config").string(), "--sharedir"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, (pg / "share/postgresql/15").string() + "\n");
  // Every link in the tree stays inside it.
  for (const auto& e : fs::recursive_directory_iterator(pg)) {
    if (!e.is_symlink()) continue;
    // weakly_canonical resolves the link's target. rfind(prefix, 0) == 0 is a starts-with test
    // against the tree's root.
    auto target = fs::weakly_canonical(e.path());
    EXPECT_EQ(target.string().rfind(pg.string(), 0), 0u) << e.path();
  }
}

TEST_F(RealPackages, RedisMosquittoNodeNginxAndVcRedist) {
  fs::path redis = fetch("redis-8.10.2.zip", "redis", "redis");
  RunResult r = run_program({(redis / "redis-server").string(), "--version"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Redis server"), std::string::npos) << r.out;
  EXPECT_TRUE(executable(redis / "redis-cli"));
  EXPECT_TRUE(executable(redis / "usr/local/bin/redis-server"));

  fs::path mosq = fetch("mosquitto_2.0.17.tar.gz", "mosquitto", "mosquitto");
  for (auto p : {"mosquitto", "mosquitto_pub", "mosquitto_sub", "usr/local/sbin/mosquitto"}) {
    EXPECT_TRUE(executable(mosq / p)) << p;
  }
  // equivalent compares the files both names resolve to, so the top-level name reaches the same
  // file as the nested one.
  EXPECT_TRUE(fs::equivalent(mosq / "mosquitto", mosq / "usr/local/sbin/mosquitto"));

  fs::path node = fetch("node-v18.20.4-win-x64.tar.gz", "node", "nodejs");
  r = run_program({(node / "bin/node").string(), "--version"});
  EXPECT_EQ(r.status, 0) << r.out;
  // rfind("v", 0) == 0 means the printed version begins with "v".
  EXPECT_EQ(r.out.rfind("v", 0), 0u) << r.out;
  EXPECT_FALSE(fs::is_symlink(node / "bin/node"));

  fs::path nginx = fetch("nginx-1.27.0_orvik.tar.gz", "nginx", "nginx");
  r = run_program({(nginx / "sbin/nginx").string(), "-v"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(nginx / "conf/mime.types"));
  EXPECT_TRUE(fs::is_directory(nginx / "logs"));
  EXPECT_TRUE(fs::is_directory(nginx / "temp"));

  fs::path vc = fetch("vc-redist-x64.zip", "vc-redist", "vc-redist");
  EXPECT_TRUE(fs::exists(vc / "vcruntime140.dll"));

  // Unpacking again over an existing asset directory keeps working.
  ASSERT_TRUE(pm::extract_package("vc-redist-x64.zip", vc).ok());
  // No temporary siblings are left behind.
  for (const auto& e : fs::directory_iterator(root.path() / "assets")) {
    // An entry whose name starts with '.' in the assets directory counts as a leftover temporary
    // sibling.
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
}

namespace {

// fill builds the staging tree and tar_options go to gnu_tar_gz. check runs only when refusal is
// empty, which is why refused cases may leave it null.
struct MadePackage {
  const char* what;
  std::function<void(const fs::path& stage)> fill;
  std::vector<std::string> tar_options;
  std::string refusal;  // "" : unpacked; else the end of the InvalidData message
  std::function<void(const fs::path& asset)> check;
};

}  // namespace

// Component packages as GNU tar makes them, served by the repository on 127.0.0.1, downloaded and unpacked:
// each file is placed with the bytes its entry declares, hard links count against the limits like the bytes
// they place again, and no program or directory stays writable by group or others.
TEST(MadePackages, ArePlacedAsDeclared) {
  TempRoot root;
  const fs::path packages = root.path() / "packages";
  // Captured by reference by both the sparse case's fill and its check, so both use the same
  // bytes.
  const std::string head = "sparse head\n";
  const std::vector<MadePackage> cases = {
      {"a program and a directory writable by everyone",
       [](const fs::path& stage) {
         write_text(stage / "bin/tool", "#!/bin/sh\n");
         fs::permissions(stage / "bin/tool", fs::perms(0777));
         fs::permissions(stage / "bin", fs::perms(0777));
       },
       {}, "",
       [](const fs::path& asset) {
         // The mode bits given as 0777 must come out as 0755 after unpacking: group and others
         // lose write.
         EXPECT_EQ(mode_of(asset / "bin/tool"), 0755u);
         EXPECT_EQ(mode_of(asset / "bin"), 0755u);
       }},
      {"a sparse member ending in a hole",
       [&](const fs::path& stage) {
         write_sparse(stage / "data/sparse.bin", head, 100'000);
       },
       {"--sparse"}, "",
       [&](const fs::path& asset) {
         // head is 12 bytes, so the expected file is those 12 bytes followed by 99988 zero bytes,
         // 100000 bytes in all.
         EXPECT_EQ(read_text(asset / "data/sparse.bin"), head + std::string(100'000 - head.size(), '\0'));
       }},
      {"a hard-link bomb",
       [](const fs::path& stage) {
         // The expected refusal names a limit of 16777216 bytes, which is 16 times the 1048576
         // passed here.
         write_hard_links(stage / "zeros", 1u << 20, 40);
       },
       {}, " unpacks to more than 16777216 bytes", nullptr},
  };
  // Package files are written into packages/windows/made inside the loop, after the repository
  // starts, and each is downloaded right after it is written.
  orvik::testing::PackageRepository repository{root.path(), packages};
  ASSERT_TRUE(repository.ok());
  // n gives each case its own package name and staging directory, e.g. made-0.tar.gz and stage0.
  int n = 0;
  for (const MadePackage& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "made-" + std::to_string(n) + ".tar.gz";
    const fs::path stage = root.path() / ("stage" + std::to_string(n++));
    fs::create_directories(stage);
    // If fill hit a fatal assertion, the test ends here instead of packing a half-built tree.
    ASSERT_NO_FATAL_FAILURE(c.fill(stage));
    const fs::path file = packages / "windows" / "made" / name;
    fs::create_directories(file.parent_path());
    ASSERT_EQ(orvik::testing::gnu_tar_gz(file, stage, c.tar_options), "");
    // The checksum is added only after the archive is complete, so it covers the final bytes.
    orvik::testing::add_checksum(file);

    auto fetched = pm::download_package(name, "made", SupportedOsType::Windows);
    ASSERT_TRUE(fetched.ok()) << fetched.error().message;
    const fs::path asset = root.path() / "assets" / name;
    auto unpacked = pm::extract_package(name, asset);
    // An expected success runs check only when unpacking worked. The continue skips the refusal
    // checks.
    if (c.refusal.empty()) {
      if (unpacked.ok()) c.check(asset);
      else ADD_FAILURE() << unpacked.error().message;
      continue;
    }
    if (unpacked.ok()) {
      ADD_FAILURE() << "unpacked";
      continue;
    }
    EXPECT_EQ(unpacked.error().kind, IoErrorKind::InvalidData);
    const std::string& message = unpacked.error().message;
    // Compares the message's last refusal.size() characters. min keeps the start position valid
    // when the message is shorter than the expected suffix.
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), c.refusal.size())), c.refusal) << message;
    // A refused package must leave no asset directory behind.
    EXPECT_FALSE(fs::exists(asset));
  }
}
