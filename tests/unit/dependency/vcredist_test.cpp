// VcRedist: fetch only when the marker library is missing, and copying the libraries next to a program.
#include <gtest/gtest.h>

#include <set>

#include "common/path_text.h"
#include "dependency/vcredist.h"
#include "fixtures/zip_writer.h"
#include "logging/log.h"
#include "unit/dependency/dep_test_util.h"

using namespace orvik;
using namespace deptest;
using dependency::VcRedist;

namespace {

// Collects only the names of direct entries, so results compare as a set whatever the iteration
// order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Writes the zip to the vc-redist repository location and adds its checksum. Tests call this
// before env.serve.
void publish_zip(DepEnv& env, const std::vector<orvik::testing::ZipEntry>& entries) {
  fs::path file = env.repo_file("vc-redist", "vc-redist-x64.zip");
  fs::create_directories(file.parent_path());
  orvik::testing::write_zip(file, entries);
  add_checksum(file);
}

}  // namespace

// A top-level vcruntime140.dll with any content counts as present. prepare then makes no request
// and logs nothing about downloading.
TEST(VcRedist, PresentMarkerMeansNoRequest) {
  DepEnv env;
  env.serve();
  VcRedist vc(env.root());
  write_text(vc.path() / "vcruntime140.dll", "x");
  log::Capture cap;
  ASSERT_TRUE(vc.prepare().ok());
  EXPECT_EQ(env.server().total_requests(), 0);
  EXPECT_TRUE(cap.contains(log::Level::Trace,
                           "dependency: vc-redist: already present at " + quoted_form(vc.path())));
  EXPECT_FALSE(cap.contains("downloading"));
}

// After the first prepare the marker exists. Saving the request count in `before` lets the second
// prepare be checked for new requests only.
TEST(VcRedist, DownloadsWhenMissingThenReusesIt) {
  DepEnv env;
  publish_zip(env, {{"vcruntime140.dll", "lib"}, {"msvcp140.dll", "lib2"}});
  env.serve();
  VcRedist vc(env.root());
  log::Capture cap;
  auto st = vc.prepare();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(cap.contains(log::Level::Info, "dependency: vc-redist: not found, downloading vc-redist-x64.zip"));
  EXPECT_EQ(read_text(vc.path() / "vcruntime140.dll"), "lib");
  EXPECT_EQ(env.server().requests("/windows/vc-redist/vc-redist-x64.zip"), 1);
  int before = env.server().total_requests();
  ASSERT_TRUE(vc.prepare().ok());
  EXPECT_EQ(env.server().total_requests(), before);
}

// Only a top-level vcruntime140.dll counts, so a copy under x64/ fails the post-extract check.
// Nothing unpacked is removed on failure.
TEST(VcRedist, LibrariesInASubdirectoryAreMissingAfterExtract) {
  DepEnv env;
  publish_zip(env, {{"x64/vcruntime140.dll", "lib"}});
  env.serve();
  VcRedist vc(env.root());
  auto st = vc.prepare();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(st.error().message,
            "dependency: vc-redist: vcruntime140.dll missing after extract to " + quoted_form(vc.path()));
  EXPECT_TRUE(fs::exists(vc.path() / "x64/vcruntime140.dll"));  // what was unpacked stays
}

// Nothing is published, so the download fails, prepare returns that error and no marker is
// written.
TEST(VcRedist, MissingPackageReturnsTheDownloadError) {
  DepEnv env;
  env.serve();
  VcRedist vc(env.root());
  auto st = vc.prepare();
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(vc.path() / "vcruntime140.dll"));
}

// Only entries at the top level of path() that resolve to regular files ending in .dll, in any
// letter case, are copied. The file "dll" with no extension, readme.txt, a directory named
// sub.dll, nested files and the dangling link are all skipped. The four copied files are
// vcruntime140, MSVCP140, concrt140 and linked.dll.
TEST(VcRedist, InstallIntoCopiesTopLevelLibrariesOnly) {
  DepEnv env;
  VcRedist vc(env.root());
  write_text(vc.path() / "vcruntime140.dll", "rt");
  write_text(vc.path() / "MSVCP140.DLL", "cpp");
  write_text(vc.path() / "concrt140.Dll", "concrt");
  write_text(vc.path() / "readme.txt", "no");
  write_text(vc.path() / "dll", "no");
  // write_text creates sub.dll as a directory here, to hold inner.dll.
  write_text(vc.path() / "sub.dll/inner.dll", "no");  // a directory, even with that name
  write_text(vc.path() / "nested/deeper.dll", "no");
  fs::create_symlink("vcruntime140.dll", vc.path() / "linked.dll");  // links are followed
  fs::create_symlink("gone.dll", vc.path() / "dangling.dll");

  fs::path target = env.root() / "assets/postgresql/bin";
  // The target gets a stale copy that must be replaced.
  write_text(target / "vcruntime140.dll", "old");
  log::Capture cap;
  auto st = vc.install_into(target);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(names_in(target),
            (std::set<std::string>{"vcruntime140.dll", "MSVCP140.DLL", "concrt140.Dll", "linked.dll"}));
  // The content "rt" shows that the stale "old" copy was overwritten.
  EXPECT_EQ(read_text(target / "vcruntime140.dll"), "rt");
  // linked.dll arrives as a regular file: the link is followed and its target's bytes are copied.
  EXPECT_FALSE(fs::is_symlink(target / "linked.dll"));
  EXPECT_TRUE(cap.contains(log::Level::Trace,
                           "dependency: vc-redist: installed 4 DLL(s) into " + quoted_form(target)));
}

// The steps run in order on one object. Each step adds files to path(), and later steps see them.
TEST(VcRedist, InstallIntoEdgeCases) {
  DepEnv env;
  VcRedist vc(env.root());

  // Asset directory missing.
  auto st = vc.install_into(env.root() / "t1");
  // At this point path() has never been written, so the asset directory does not exist.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(st.error().message, "dependency: vc-redist: asset dir missing at " + quoted_form(vc.path()));

  // No library at all: fails after having created the target.
  write_text(vc.path() / "readme.txt", "x");
  fs::path t2 = env.root() / "a/b/t2";
  st = vc.install_into(t2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(st.error().message, "dependency: vc-redist: no DLL files found in " + quoted_form(vc.path()));
  // The parents a/b are created as well, before the missing-DLL check fails.
  EXPECT_TRUE(fs::is_directory(t2));

  // Libraries without the marker: copied, and only a warning.
  write_text(vc.path() / "other.dll", "o");
  fs::path t3 = env.root() / "t3";
  log::Capture cap;
  ASSERT_TRUE(vc.install_into(t3).ok());
  EXPECT_TRUE(cap.contains(log::Level::Warn, "dependency: vc-redist: copied 1 DLL(s) but vcruntime140.dll not found in " +
                                                 quoted_form(t3)));

  // A copy that cannot be made (a directory in the way) names source and destination.
  fs::path t4 = env.root() / "t4";
  fs::create_directories(t4 / "other.dll");
  st = vc.install_into(t4);
  ASSERT_FALSE(st.ok());
  const std::string prefix = "dependency: vc-redist: copy " + quoted_form(vc.path() / "other.dll") + " -> " +
                             quoted_form(t4 / "other.dll") + ": ";
  // rfind(prefix, 0) == 0 is a starts-with check. The text after ": " is the system's error
  // message, so only the prefix is compared.
  EXPECT_EQ(st.error().message.rfind(prefix, 0), 0u) << st.error().message;

  // A target that cannot be created.
  write_text(env.root() / "file", "x");
  // "file" is a regular file, so no directory can be created beneath it.
  EXPECT_FALSE(vc.install_into(env.root() / "file/t5").ok());
}

// For Linux and NotSupported both calls succeed without doing anything: no target directory and no
// requests. The same target path is checked in both iterations.
TEST(VcRedist, OtherSystemsDoNothing) {
  DepEnv env;
  env.serve();
  for (auto os : {SupportedOsType::Linux, SupportedOsType::NotSupported}) {
    VcRedist vc(env.root(), os);
    EXPECT_TRUE(vc.prepare().ok());
    EXPECT_TRUE(vc.install_into(env.root() / "target").ok());
    EXPECT_FALSE(fs::exists(env.root() / "target"));
  }
  EXPECT_EQ(env.server().total_requests(), 0);
}

TEST(VcRedist, ConstructionLogsOnlyItsCreation) {
  DepEnv env;
  log::Capture cap;
  VcRedist vc(env.root());
  // fs::path equality compares element by element, so the "." element must appear in the expected
  // value too.
  EXPECT_EQ(vc.path(), env.root() / "./assets/vc-redist");
  EXPECT_EQ(vc.package(), "vc-redist-x64.zip");
  // Exactly one line is logged, so construction itself does no filesystem or network logging.
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].target, "orvik_bus::dependency::vcredist::dependency");
  EXPECT_EQ(cap.lines()[0].message, "create VcRedist dependency");
}
