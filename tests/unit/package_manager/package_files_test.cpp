/*
 * Tests the package manager's file handling below a download directory: setting that directory,
 * checking a package against its checksum file, extracting ZIP or gzip tar archives, copying files
 * raw, removing packages, and refusing unsafe names. Before each test, the PackageFiles fixture
 * creates tmp/ under a fresh temporary root and makes it the download location, so every package
 * name resolves inside tmp(). The cases check results, error kinds, exact messages and captured
 * log lines, and they check which files exist afterwards.
 */
#include <gtest/gtest.h>

#include "common/path_text.h"
#include "fixtures/zip_writer.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "test_util.h"

using namespace orvik;
using namespace pmtest;
namespace pm = orvik::package_manager;
using orvik::log::Level;

namespace {

// A root with tmp/ as the download directory.
class PackageFiles : public ::testing::Test {
 protected:
  // tmp must exist first, because set_download_location fails with NotFound without it.
  void SetUp() override {
    fs::create_directories(root.path() / "tmp");
    ASSERT_TRUE(pm::set_download_location(root.path()).ok());
  }
  // Canonical because the location is stored resolved, so the expected paths in messages and logs
  // match it.
  fs::path tmp() const { return fs::canonical(root.path() / "tmp"); }
  TempRoot root;
};

const char* kHelloSha = "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824";  // "hello"

}  // namespace

// The location is base/tmp, resolved through symlinks and "." components to its canonical path.
TEST(DownloadLocation, ResolvesTmpBelowTheBaseOrFails) {
  TempRoot root;
  auto missing = pm::set_download_location(root.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);

  fs::create_directories(root.path() / "real" / "tmp");
  fs::create_directory_symlink(root.path() / "real", root.path() / "link");
  ASSERT_TRUE(pm::set_download_location(root.path() / "link" / "." ).ok());
  EXPECT_EQ(pm::download_location(), fs::canonical(root.path() / "real" / "tmp").string());
}

// The digest matches regardless of case once surrounding white space is trimmed, and anything
// extra such as a file name fails. On a mismatch, a trace line shows the expected digest and the
// uppercased content passed through logged_text.
TEST_F(PackageFiles, ChecksumFileForms) {
  write_text(tmp() / "p.bin", "hello");
  std::string lower = kHelloSha;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  struct Case {
    const char* what;
    std::string content;
    bool ok;
  } cases[] = {
      {"upper case", kHelloSha, true},
      {"lower case with line feed", lower + "\n", true},
      {"surrounding white space", "  \t" + lower + " \r\n", true},
      {"digest and file name", lower + "  p.bin\n", false},
      {"other digest", std::string(64, 'a'), false},
      {"empty", "", false},
      // The repository wrote it: the log shows one bounded line of it.
      {"a line of the service's and more", std::string(64, 'a') + "\n2026-01-01 00:00:00 UTC: INFO - forged\n" +
                                               std::string(900, 'x'), false},
  };
  for (const auto& c : cases) {
    write_text(tmp() / "p.bin.checksum", c.content);
    log::Capture cap;
    auto st = pm::compare_checksum_to_file(tmp() / "p.bin", tmp() / "p.bin.checksum");
    EXPECT_EQ(st.ok(), c.ok) << c.what;
    // checksum_text_digest returns the trimmed, uppercased content, so it equals the stored digest
    // exactly in the passing cases.
    EXPECT_EQ(pm::checksum_text_digest(c.content) == kHelloSha, c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(st.error().kind, IoErrorKind::Other);
      EXPECT_EQ(st.error().message, "mismatched hash values");
      EXPECT_TRUE(cap.contains(Level::Trace, std::string("file hash does not equal checksum ") + kHelloSha + " != " +
                                                 [&] {
                                                   std::string u = c.content;
                                                   std::transform(u.begin(), u.end(), u.begin(), ::toupper);
                                                   return logged_text(u);
                                                 }()))
          << c.what << "\n" << cap.all_text();
    }
  }
  log::Capture cap;
  auto no_checksum = pm::compare_checksum_to_file(tmp() / "p.bin", tmp() / "none.checksum");
  ASSERT_FALSE(no_checksum.ok());
  EXPECT_EQ(no_checksum.error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(cap.contains(Level::Error, "Error reading file " + quoted_form(tmp() / "none.checksum")));
  auto no_file = pm::compare_checksum_to_file(tmp() / "none.bin", tmp() / "p.bin.checksum");
  EXPECT_FALSE(no_file.ok());

  // A checksum file is read up to its bound only: past it, the file is refused, never read whole.
  write_text(tmp() / "p.bin.checksum", std::string(kHelloSha) + std::string(pm::kChecksumFileMaxBytes - 64, ' '));
  EXPECT_TRUE(pm::compare_checksum_to_file(tmp() / "p.bin", tmp() / "p.bin.checksum").ok());
  write_text(tmp() / "p.bin.checksum", std::string(kHelloSha) + std::string(pm::kChecksumFileMaxBytes + 1 - 64, ' '));
  auto past = pm::compare_checksum_to_file(tmp() / "p.bin", tmp() / "p.bin.checksum");
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(past.error().message, "larger than 1024 bytes");
}

// A final .zip extension in any case selects ZIP. Everything else, including .tar.gz, x.zip.gz and
// a name with no dot, is read as a gzip tar, which keeps its file modes.
TEST_F(PackageFiles, ExtractPackageChoosesTheFormatByTheLastExtension) {
  std::vector<orvik::testing::ZipEntry> zip_entries = {{"vcruntime140.dll", "dll"}};
  for (std::string name : {"redis-8.10.2.zip", "pkg.ZIP", "pkg.Zip"}) {
    orvik::testing::write_zip(tmp() / name, zip_entries);
    fs::path dest = root.path() / "assets" / name;
    log::Capture cap;
    auto st = pm::extract_package(name, dest);
    ASSERT_TRUE(st.ok()) << name << ": " << st.error().message;
    EXPECT_EQ(read_text(dest / "vcruntime140.dll"), "dll");
    EXPECT_TRUE(cap.contains(Level::Info, "Extracting " + quoted_text(name) + " ..."));
    EXPECT_TRUE(cap.contains(Level::Info, quoted_text(name) + " extracted to " + quoted_form(dest) + "."));
  }
  for (std::string name : {"postgresql-14.10-postgis-3.4.2.tar.gz", "node-v18.20.4-win-x64.tar.gz", "x.zip.gz", "nodot"}) {
    write_tar_gz(tmp() / name, {{"bin/node", "elf", AE_IFREG, 0755}});
    fs::path dest = root.path() / "assets" / name;
    auto st = pm::extract_package(name, dest);
    ASSERT_TRUE(st.ok()) << name << ": " << st.error().message;
    EXPECT_EQ(read_text(dest / "bin/node"), "elf");
    EXPECT_EQ(mode_of(dest / "bin/node"), 0755u);
  }
  // A ZIP archive under a tar name is an invalid gzip stream.
  orvik::testing::write_zip(tmp() / "wrong.tar.gz", zip_entries);
  auto st = pm::extract_package("wrong.tar.gz", root.path() / "assets" / "wrong");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "invalid gzip header");
  // The failed extraction leaves nothing at the destination.
  EXPECT_FALSE(fs::exists(root.path() / "assets" / "wrong"));
}

// The only log line is the Extracting notice under the package manager's target, and no assets
// directory is created.
TEST_F(PackageFiles, ExtractOfAMissingPackage) {
  log::Capture cap;
  auto st = pm::extract_package("absent.tar.gz", root.path() / "assets" / "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(st.error().message, "Asset not found at location " + (tmp() / "absent.tar.gz").string());
  ASSERT_EQ(cap.lines().size(), 1u) << cap.all_text();
  EXPECT_EQ(cap.lines()[0].message, "Extracting \"absent.tar.gz\" ...");
  EXPECT_EQ(cap.lines()[0].target, "orvik_bus::package_manager");
  EXPECT_FALSE(fs::exists(root.path() / "assets"));
}

// The copy creates the destination directories and replaces an existing file, leaving only that
// one file. It fails when a component of the path is a file.
TEST_F(PackageFiles, CopyRawCreatesTheDirectoryAndReplaces) {
  write_text(tmp() / "plugin.dll", "v1");
  fs::path dest = root.path() / "runtime" / "mosquitto";
  log::Capture cap;
  ASSERT_TRUE(pm::copy_package_raw("plugin.dll", dest).ok());
  EXPECT_EQ(read_text(dest / "plugin.dll"), "v1");
  EXPECT_TRUE(cap.contains(Level::Info, "Copying \"plugin.dll\" to " + quoted_form(dest)));
  write_text(tmp() / "plugin.dll", "v2");
  ASSERT_TRUE(pm::copy_package_raw("plugin.dll", dest).ok());
  EXPECT_EQ(read_text(dest / "plugin.dll"), "v2");
  EXPECT_EQ(tree(dest), std::vector<std::string>{"plugin.dll"});

  auto missing = pm::copy_package_raw("none.dll", dest);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Asset not found at location " + (tmp() / "none.dll").string());

  // A file where the directory should be.
  write_text(root.path() / "blocked", "x");
  EXPECT_FALSE(pm::copy_package_raw("plugin.dll", root.path() / "blocked" / "dir").ok());
}

// Only the package is removed, and its checksum file stays. A second removal logs "File not found"
// as a warning but still succeeds. A directory under the package name fails.
TEST_F(PackageFiles, CleanRemovesThePackageAndKeepsItsChecksum) {
  write_text(tmp() / "p.zip", "z");
  write_text(tmp() / "p.zip.checksum", "c");
  {
    log::Capture cap;
    ASSERT_TRUE(pm::clean_package("p.zip").ok());
    EXPECT_FALSE(fs::exists(tmp() / "p.zip"));
    EXPECT_TRUE(fs::exists(tmp() / "p.zip.checksum"));
    EXPECT_TRUE(cap.contains(Level::Info, "Removing package \"p.zip\""));
    EXPECT_TRUE(cap.contains(Level::Info, "\"p.zip\" removed."));
  }
  {
    log::Capture cap;
    ASSERT_TRUE(pm::clean_package("p.zip").ok());
    EXPECT_TRUE(cap.contains(Level::Warn, "File not found " + quoted_form(tmp() / "p.zip")));
    EXPECT_TRUE(cap.contains(Level::Info, "\"p.zip\" removed."));
  }
  fs::create_directories(tmp() / "dir.zip");
  EXPECT_FALSE(pm::clean_package("dir.zip").ok());
}

// Names containing .. or a separator are refused with InvalidInput by all four operations before
// any path is formed, so the victim file and x stay untouched.
TEST_F(PackageFiles, UnsafeNamesAreRefusedBeforeAnyPathIsFormed) {
  write_text(root.path() / "victim.txt", "keep");
  for (std::string name : {"../victim.txt", "a/b.zip", ".."}) {
    for (auto st : {pm::extract_package(name, root.path() / "x"), pm::copy_package_raw(name, root.path() / "x"),
                    pm::clean_package(name), pm::download_package(name, "redis", SupportedOsType::Windows)}) {
      ASSERT_FALSE(st.ok()) << name;
      EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput) << name;
    }
  }
  EXPECT_EQ(read_text(root.path() / "victim.txt"), "keep");
  EXPECT_FALSE(fs::exists(root.path() / "x"));
}
