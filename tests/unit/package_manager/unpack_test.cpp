/*
 * Drives the unpackers for tar.gz and ZIP: extract_zip_archive directly and archive::unpack with a
 * Format and, in the limit tests, explicit Limits. Each test builds an archive in a TempRoot,
 * unpacks it into a destination, and checks what was placed, which entries were skipped or
 * refused, the exact error kind and message, and that a failed unpack leaves no new destination
 * and an existing one unchanged. expect_only then checks that nothing besides the archives and
 * destinations remains in the root. The limit tests count what is placed in 4096-byte blocks
 * against a byte limit, an entry limit, an expansion factor and a floor.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "common/path_text.h"
#include "fixtures/zip_writer.h"
#include "package_manager/unpack.h"
#include "package_manager/zip_extract.h"
#include "support/archives.h"
#include "support/fsync_log.h"
#include "utils/confined.h"
#include "test_util.h"

using namespace orvik;
using namespace pmtest;
using orvik::testing::ZipEntry;
using orvik::testing::write_zip;
using orvik::testing::gnu_tar_gz;
using orvik::testing::write_hard_links;
using orvik::testing::write_sparse;

namespace {

// Repetitive text of over half a megabyte, so deflate, bzip2 and zstd each have a real stream to
// decode and the archive is far smaller than what it unpacks to.
std::string big_text() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i) + " of a compressible file\n";
  return s;
}

// Nothing but the destination (and the archive) may appear in the root after unpacking.
void expect_only(const fs::path& root, const std::vector<std::string>& names) {
  // Only the root's own entries are listed, not their contents; both sides are sorted so directory
  // iteration order does not matter.
  std::vector<std::string> seen;
  for (const auto& e : fs::directory_iterator(root)) seen.push_back(e.path().filename().string());
  std::sort(seen.begin(), seen.end());
  auto want = names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
}

// An unpacking against what a case wants: `check` of what was unpacked, or InvalidData "archive <archive>
// <refusal>" with nothing at the destination.
void expect_outcome(const Status& st, const fs::path& archive, const fs::path& dest, const std::string& refusal,
                    const std::function<void(const fs::path& dest)>& check) {
  // An empty refusal means the case expects success, and check then inspects the destination.
  if (refusal.empty()) {
    if (st.ok()) check(dest);
    else ADD_FAILURE() << st.error().message;
    return;
  }
  if (st.ok()) {
    ADD_FAILURE() << "unpacked";
    return;
  }
  EXPECT_EQ(st.error().kind, IoErrorKind::InvalidData);
  // The archive path appears in its quoted_form, so the expected text is built the same way.
  EXPECT_EQ(st.error().message, "archive " + quoted_form(archive) + " " + refusal);
  // A refused unpack must not leave even a partly filled destination.
  EXPECT_FALSE(fs::exists(dest));
}

// An archive built in a root of its own, unpacked under limits, with what a case wants of it.
struct LimitCase {
  const char* what;
  std::function<void(const fs::path& archive)> build;
  // Chooses both the unpacker and the archive's file ending.
  archive::Format format;
  archive::Limits limits;
  std::string refusal;  // "" : unpacked; else what follows "archive <path> "
  // Called only when the unpack succeeds; null in refused cases.
  std::function<void(const fs::path& dest)> check;
};

// Each case unpacked into a destination of its own; nothing but the archives and what was unpacked stays.
void unpack_cases(const fs::path& root, const std::vector<LimitCase>& cases) {
  // n numbers each case's archive c<n> and destination out<n>; it advances only once both names
  // are made, so they share it.
  int n = 0;
  std::vector<std::string> made;
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ending = c.format == archive::Format::Zip ? ".zip" : ".tar.gz";
    const fs::path archive = root / ("c" + std::to_string(n) + ending);
    c.build(archive);
    const fs::path dest = root / ("out" + std::to_string(n++));
    made.push_back(archive.filename().string());
    // A refused case's destination must be gone, so only succeeding destinations join what must
    // remain.
    if (c.refusal.empty()) made.push_back(dest.filename().string());
    expect_outcome(archive::unpack(archive, dest, c.format, c.limits), archive, dest, c.refusal, c.check);
  }
  // After all cases the root may hold only the archives and the successful destinations.
  expect_only(root, made);
}

}  // namespace

TEST(ZipExtract, UnpacksEveryMethodDirectoriesAndModes) {
  TempRoot root;
  fs::path zip = root.path() / "a.zip";
  std::string text = big_text();
  write_zip(zip, {
                     {"dir/", "", ZipEntry::Stored, S_IFDIR | 0755},
                     {"dir/stored.txt", "plain", ZipEntry::Stored},
                     {"dir/deflate.txt", text, ZipEntry::Deflate},
                     {"dir/bzip2.txt", text, ZipEntry::Bzip2},
                     {"dir/zstd.txt", text, ZipEntry::Zstd},
                     {"nested/deeper/file.txt", "made parents", ZipEntry::Deflate},
                     {"bin/tool", "#!/bin/sh\n", ZipEntry::Deflate, S_IFREG | 0755},
                     {"bin/suid", "x", ZipEntry::Deflate, S_IFREG | 04755},
                     {"a/../b.txt", "climbs back", ZipEntry::Deflate},
                     {"descriptor.txt", text, ZipEntry::Deflate, std::nullopt, true},
                 });
  fs::path dest = root.path() / "out";
  auto st = package_manager::extract_zip_archive(zip, dest);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(read_text(dest / "dir/stored.txt"), "plain");
  EXPECT_EQ(read_text(dest / "dir/deflate.txt"), text);
  EXPECT_EQ(read_text(dest / "dir/bzip2.txt"), text);
  EXPECT_EQ(read_text(dest / "dir/zstd.txt"), text);
  EXPECT_EQ(read_text(dest / "nested/deeper/file.txt"), "made parents");
  // In ZIP a name that climbs and comes back inside is folded, so b.txt lands at the top and no
  // directory a is made.
  EXPECT_EQ(read_text(dest / "b.txt"), "climbs back");
  EXPECT_EQ(read_text(dest / "descriptor.txt"), text);
  EXPECT_FALSE(fs::exists(dest / "a"));
  EXPECT_EQ(mode_of(dest / "bin/tool"), 0755u);
  EXPECT_EQ(mode_of(dest / "bin/suid"), 0755u);  // setuid masked
  // The destination made for the unpack gets 0755.
  EXPECT_EQ(mode_of(dest), 0755u);
  expect_only(root.path(), {"a.zip", "out"});
}

TEST(ZipExtract, HostileNamesAreSkippedAndTheRestUnpacked) {
  TempRoot root;
  fs::path zip = root.path() / "h.zip";
  // Names that are absolute, a drive or UNC path, climb out, or hold a NUL are skipped while the
  // rest unpack; the NUL name is built with an explicit length so the byte survives into the
  // string.
  write_zip(zip, {
                     {"../a.dll", "x"},
                     {"/etc/orvik-test-x", "x"},
                     {"C:\\x", "x"},
                     {"\\\\server\\share\\x", "x"},
                     {std::string("nul\0tail", 8), "x"},
                     {"a/../../up", "x"},
                     {"ok.txt", "fine"},
                     {"win\\style.txt", "backslash separators"},
                 });
  // The parent sub does not exist yet, so the unpacker has to make both levels.
  fs::path dest = root.path() / "sub" / "out";
  auto st = package_manager::extract_zip_archive(zip, dest);
  ASSERT_TRUE(st.ok()) << st.error().message;
  // Backslashes in a kept name act as separators, giving a win directory.
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"ok.txt", "win", "win/style.txt"}));
  EXPECT_FALSE(fs::exists("/etc/orvik-test-x"));
  expect_only(root.path(), {"h.zip", "sub"});
  expect_only(root.path() / "sub", {"out"});
}

TEST(ZipExtract, LinksStayInsideTheDestination) {
  TempRoot root;
  fs::path good = root.path() / "good.zip";
  // A symlink is a stored entry whose data is the target text and whose mode carries S_IFLNK.
  write_zip(good, {{"lib/real.so", "elf"}, {"lib/link.so", "real.so", ZipEntry::Stored, S_IFLNK | 0777},
                   {"top", "lib/real.so", ZipEntry::Stored, S_IFLNK | 0777}});
  fs::path dest = root.path() / "good";
  ASSERT_TRUE(package_manager::extract_zip_archive(good, dest).ok());
  EXPECT_EQ(fs::read_symlink(dest / "lib/link.so"), "real.so");
  // top resolves through its link to lib/real.so.
  EXPECT_EQ(read_text(dest / "top"), "elf");

  // Each target leads outside the destination, directly, absolutely or through .. components; the
  // whole unpack fails even though first.txt came earlier.
  for (std::string target : {"../../outside", "/etc/passwd", "../lib/../x", "a/../.."}) {
    fs::path bad = root.path() / "bad.zip";
    // bad.zip is rewritten for each target and out must be gone after each, so the loop can reuse
    // both names.
    write_zip(bad, {{"first.txt", "x"}, {"lib/link", target, ZipEntry::Stored, S_IFLNK | 0777}});
    fs::path out = root.path() / "bad";
    auto st = package_manager::extract_zip_archive(bad, out);
    ASSERT_FALSE(st.ok()) << target;
    // The message names the destination, not the entry.
    EXPECT_EQ(st.error().message, "trying to unpack outside of destination path: " + out.string());
    EXPECT_FALSE(fs::exists(out)) << "a failed unpack leaves no destination behind";
  }
  expect_only(root.path(), {"good.zip", "good", "bad.zip"});
}

TEST(ZipExtract, BrokenArchivesFailWithoutLeavingAnything) {
  TempRoot root;
  std::string text = big_text();
  // build_zip returns the archive bytes in memory so the cases can cut or damage them.
  std::string bytes = orvik::testing::build_zip({{"one.txt", "first"}, {"two.txt", text, ZipEntry::Deflate}});
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"garbage", "this is not a zip archive at all"},
      {"truncated", bytes.substr(0, bytes.size() / 2)},
      {"corrupt", [&] {
         std::string c = bytes;
         // Damage the deflate stream of the second entry (its CRC then fails too).
         size_t at = c.find("two.txt") + 7 + 40;
         for (size_t i = at; i < at + 64; ++i) c[i] = static_cast<char>(c[i] ^ 0x5a);
         return c;
       }()},
  };
  for (const auto& c : cases) {
    fs::path zip = root.path() / (std::string(c.name) + ".zip");
    write_text(zip, c.content);
    fs::path dest = root.path() / (std::string(c.name) + "-out");
    auto st = package_manager::extract_zip_archive(zip, dest);
    ASSERT_FALSE(st.ok()) << c.name;
    // All three damaged archives fail as Other, while a missing archive below gives NotFound; none
    // leaves a destination.
    EXPECT_EQ(st.error().kind, IoErrorKind::Other) << c.name;
    EXPECT_FALSE(fs::exists(dest)) << c.name;
  }
  auto missing = package_manager::extract_zip_archive(root.path() / "missing.zip", root.path() / "m");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  // No destination appears, not even m for the missing archive.
  expect_only(root.path(), {"garbage.zip", "truncated.zip", "corrupt.zip"});
}

TEST(ZipExtract, MergesIntoAnExistingDestination) {
  TempRoot root;
  fs::path dest = root.path() / "assets";
  // The destination already holds files the archive does not mention.
  write_text(dest / "keep.txt", "mine");
  write_text(dest / "dir/old.txt", "old");
  write_text(dest / "dir/file.txt", "before");
  fs::path zip = root.path() / "m.zip";
  write_zip(zip, {{"dir/file.txt", "after"}, {"new/x.txt", "x"}});
  ASSERT_TRUE(package_manager::extract_zip_archive(zip, dest).ok());
  // Merging keeps untouched files and overwrites only those the archive names.
  EXPECT_EQ(read_text(dest / "keep.txt"), "mine");
  EXPECT_EQ(read_text(dest / "dir/old.txt"), "old");
  EXPECT_EQ(read_text(dest / "dir/file.txt"), "after");
  EXPECT_EQ(read_text(dest / "new/x.txt"), "x");
  expect_only(root.path(), {"assets", "m.zip"});

  // A failing archive leaves the existing destination exactly as it was.
  fs::path bad = root.path() / "bad.zip";
  // dir/file.txt would replace the existing file, but the later symlink to /etc fails the archive,
  // and the earlier replacement must not show.
  write_zip(bad, {{"dir/file.txt", "third"}, {"l", "/etc", ZipEntry::Stored, S_IFLNK | 0777}});
  ASSERT_FALSE(package_manager::extract_zip_archive(bad, dest).ok());
  EXPECT_EQ(read_text(dest / "dir/file.txt"), "after");
  expect_only(root.path(), {"assets", "m.zip", "bad.zip"});
}

// The renames that put an archive in place are on disk when it returns: a new destination's name in its
// parent; in an existing one (the dispatcher's package into its installation) every file placed, and its name
// in its directory.
TEST(ZipExtract, WhatIsPlacedIsOnDisk) {
  TempRoot root;
  fs::path zip = root.path() / "p.zip";
  write_zip(zip, {{"Launcher.exe", "new"}, {"bin/tool", "new"}});
  {
    const fs::path fresh = root.path() / "fresh";
    // The log watches only the paths it is given; here the new destination.
    orvik::testing::FsyncLog log({fresh});
    ASSERT_TRUE(package_manager::extract_zip_archive(zip, fresh).ok());
    // For a new destination, the directory holding its name must have been flushed.
    EXPECT_TRUE(log.directory_flushed_holding(fresh));
  }
  const fs::path install = root.path() / "install";
  write_text(install / "bin/tool", "old");
  write_text(install / "keep.txt", "mine");
  // In an existing destination each placed file is watched, bin/tool among them, which replaces
  // old content.
  orvik::testing::FsyncLog log({install / "Launcher.exe", install / "bin/tool"});
  ASSERT_TRUE(package_manager::extract_zip_archive(zip, install).ok());
  for (const char* placed : {"Launcher.exe", "bin/tool"}) {
    EXPECT_EQ(read_text(install / placed), "new");
    // Each placed file and the directory holding its name must both have been flushed.
    EXPECT_TRUE(log.flushed(install / placed)) << placed;
    EXPECT_TRUE(log.directory_flushed_holding(install / placed)) << placed;
  }
}

TEST(TarExtract, EntryPathsModesTimesAndLinks) {
  TempRoot root;
  fs::path tgz = root.path() / "t.tar.gz";
  // Leading ./ and / are stripped, while names that climb with .. are skipped in tar, even
  // a/../b.txt, which ZIP folds instead.
  write_tar_gz(tgz, {
                        {"./top/", "", AE_IFDIR, 0750},
                        {"./top/run.sh", "#!/bin/sh\n", AE_IFREG, 0755},
                        {"/abs.txt", "root stripped"},
                        {"../escape.txt", "skipped"},
                        {"a/../b.txt", "skipped too"},
                        {"top/suid", "x", AE_IFREG, 06755},
                        {"lib/postgresql/15/bin/initdb", "elf", AE_IFREG, 0755},
                        {"bin", "", AE_IFLNK, 0777, "lib/postgresql/15/bin"},
                        {"lib/postgresql/15/bin/postmaster", "", AE_IFLNK, 0777, "initdb"},
                        {"share/x.control", "", AE_IFLNK, 0777, "../lib/postgresql/15/bin/initdb"},
                        {"hard", "", AE_IFREG, 0644, "top/run.sh", true},
                        // Second names of links that point inside from there too: beside the first, and deeper.
                        {"lib/postgresql/15/bin/pg_ctl", "", AE_IFREG, 0644, "lib/postgresql/15/bin/postmaster", true},
                        {"share/doc/y.control", "", AE_IFREG, 0644, "share/x.control", true},
                        {"fifo", "", AE_IFIFO},
                        {"dev", "", AE_IFCHR},
                    });
  fs::path dest = root.path() / "out";
  auto st = archive::unpack(tgz, dest, archive::Format::TarGzip);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(read_text(dest / "abs.txt"), "root stripped");
  EXPECT_FALSE(fs::exists(root.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(dest / "b.txt"));
  EXPECT_EQ(mode_of(dest / "top"), 0750u);
  EXPECT_EQ(mode_of(dest / "top/run.sh"), 0755u);
  // 06755 loses setuid and setgid.
  EXPECT_EQ(mode_of(dest / "top/suid"), 0755u);
  EXPECT_EQ(fs::read_symlink(dest / "bin"), "lib/postgresql/15/bin");
  EXPECT_EQ(read_text(dest / "bin/initdb"), "elf");
  EXPECT_EQ(read_text(dest / "bin/postmaster"), "elf");
  EXPECT_EQ(read_text(dest / "share/x.control"), "elf");
  EXPECT_TRUE(fs::equivalent(dest / "hard", dest / "top/run.sh"));
  // True only when both names are the same symlink inode: lstat does not follow the link, so a
  // copy or a link to the final file fails the check.
  const auto same_link = [&](const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::lstat((dest / a).c_str(), &sa) == 0 && ::lstat((dest / b).c_str(), &sb) == 0 && S_ISLNK(sa.st_mode) &&
           sa.st_ino == sb.st_ino;
  };
  EXPECT_TRUE(same_link("lib/postgresql/15/bin/pg_ctl", "lib/postgresql/15/bin/postmaster"));
  EXPECT_EQ(read_text(dest / "lib/postgresql/15/bin/pg_ctl"), "elf");
  EXPECT_TRUE(same_link("share/doc/y.control", "share/x.control"));
  EXPECT_EQ(fs::read_symlink(dest / "share/doc/y.control"), "../lib/postgresql/15/bin/initdb");
  EXPECT_FALSE(fs::exists(dest / "fifo"));
  EXPECT_FALSE(fs::exists(dest / "dev"));
  struct stat s {};
  ::stat((dest / "top/run.sh").c_str(), &s);
  // The entry's mtime, TarEntry's default, is restored on the file.
  EXPECT_EQ(s.st_mtime, 1600000000);
  expect_only(root.path(), {"t.tar.gz", "out"});
}

TEST(TarExtract, LinksLeadingOutsideStopTheUnpacking) {
  TempRoot root;
  // Traces: in dot-dot after a link, d/e/s resolves to dest itself, so d/e/s/.. is dest's parent;
  // a/b/c/s reaches dest/etc from a/b/c, but named up at the top the same text climbs three levels
  // out; a/b/s named a/h climbs one level too far; write through a link is refused even though sub
  // lies inside.
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  } cases[] = {
      {"relative symlink", {{"ok.txt", "x"}, {"lib/l", "", AE_IFLNK, 0777, "../../outside"}}},
      {"absolute symlink", {{"ok.txt", "x"}, {"l", "", AE_IFLNK, 0777, "/etc/passwd"}}},
      {"dot-dot after a link", {{"d/e/s", "", AE_IFLNK, 0777, "../.."}, {"t", "", AE_IFLNK, 0777, "d/e/s/.."}}},
      {"hard link out", {{"h", "", AE_IFREG, 0644, "../../etc/passwd", true}}},
      // A link inside where it stands, given a second name higher up, where its text leads out.
      {"hard link to a link, at the top",
       {{"a/b/c/s", "", AE_IFLNK, 0777, "../../../etc"}, {"ok.txt", "x"}, {"up", "", AE_IFREG, 0644, "a/b/c/s", true}}},
      {"hard link to a link, one level too high",
       {{"a/b/s", "", AE_IFLNK, 0777, "../../x"}, {"a/h", "", AE_IFREG, 0644, "a/b/s", true}}},
      {"hard link to a hard link of a link",
       {{"a/b/c/s", "", AE_IFLNK, 0777, "../../../etc"},
        {"a/b/c/t", "", AE_IFREG, 0644, "a/b/c/s", true},
        {"up", "", AE_IFREG, 0644, "a/b/c/t", true}}},
      {"write through a link", {{"sub/", "", AE_IFDIR, 0755}, {"d", "", AE_IFLNK, 0777, "sub"}, {"d/file", "x"}}},
  };
  // t.tar.gz and out are reused by each case, so each must leave only the archive behind.
  for (const auto& c : cases) {
    fs::path tgz = root.path() / "t.tar.gz";
    write_tar_gz(tgz, c.entries);
    fs::path dest = root.path() / "out";
    auto st = archive::unpack(tgz, dest, archive::Format::TarGzip);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().message, "trying to unpack outside of destination path: " + dest.string()) << c.what;
    EXPECT_FALSE(fs::exists(dest)) << c.what;
    expect_only(root.path(), {"t.tar.gz"});
  }
}

TEST(TarExtract, BrokenStreamsFailWithoutLeavingAnything) {
  TempRoot root;
  fs::path tgz = root.path() / "ok.tar.gz";
  std::string text = big_text();
  // Two members of the big text make the stream long enough that half of it ends mid-data.
  write_tar_gz(tgz, {{"a.txt", text}, {"b.txt", text + text}});
  std::string bytes = read_text(tgz);
  // ZIP bytes and an empty file both fail at the gzip header with InvalidInput; a cut or damaged
  // stream fails later as InvalidData.
  struct Case {
    const char* name;
    std::string content;
    IoErrorKind kind;
    // Null when only the kind is checked.
    const char* message;
  } cases[] = {
      {"zip-named-tar", orvik::testing::build_zip({{"x", "y"}}), IoErrorKind::InvalidInput, "invalid gzip header"},
      {"empty", "", IoErrorKind::InvalidInput, "invalid gzip header"},
      {"truncated", bytes.substr(0, bytes.size() / 2), IoErrorKind::InvalidData, nullptr},
      {"corrupt", [&] {
         std::string c = bytes;
         // Flips bytes 100 to 299, past the gzip header inside the compressed stream, stopping
         // early on a short file.
         for (size_t i = 100; i < 300 && i < c.size(); ++i) c[i] = static_cast<char>(c[i] ^ 0x33);
         return c;
       }(), IoErrorKind::InvalidData, nullptr},
  };
  for (const auto& c : cases) {
    fs::path file = root.path() / (std::string(c.name) + ".tar.gz");
    write_text(file, c.content);
    fs::path dest = root.path() / "out";
    auto st = archive::unpack(file, dest, archive::Format::TarGzip);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().kind, c.kind) << c.name << ": " << st.error().message;
    if (c.message) {
      EXPECT_EQ(st.error().message, c.message);
    }
    EXPECT_FALSE(fs::exists(dest)) << c.name;
  }
}

TEST(TarExtract, ReplacesAFileByADirectoryButNeverADirectoryByAFile) {
  TempRoot root;
  fs::path dest = root.path() / "assets";
  // conf starts as a file and the archive turns it into a directory.
  write_text(dest / "conf", "was a file");
  write_text(dest / "logs/old.log", "keep");
  fs::path tgz = root.path() / "t.tar.gz";
  write_tar_gz(tgz, {{"conf/", "", AE_IFDIR, 0755}, {"conf/mime.types", "types"}, {"logs/", "", AE_IFDIR, 0755}});
  ASSERT_TRUE(archive::unpack(tgz, dest, archive::Format::TarGzip).ok());
  EXPECT_EQ(read_text(dest / "conf/mime.types"), "types");
  EXPECT_EQ(read_text(dest / "logs/old.log"), "keep");

  // The reverse, a file named logs where a directory holds old.log, is refused, and the directory
  // and its content stay.
  write_tar_gz(tgz, {{"logs", "a file where a directory is"}});
  auto st = archive::unpack(tgz, dest, archive::Format::TarGzip);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(read_text(dest / "logs/old.log"), "keep");
  expect_only(root.path(), {"assets", "t.tar.gz"});
}

// Archives that would pass a limit end with InvalidData before more than the limit is written, and leave no
// destination; the same archive within the limits unpacks.
TEST(ArchiveLimits, EntriesBytesAndExpansion) {
  TempRoot root;
  const fs::path zip = root.path() / "three.zip";
  // Three files of 1000 bytes each (zeros deflate to a few bytes) and one directory: a block of 4096 bytes each.
  write_zip(zip, {{"d/", "", ZipEntry::Stored, S_IFDIR | 0755},
                  {"d/a", std::string(1000, '\0'), ZipEntry::Deflate},
                  {"d/b", std::string(1000, '\0'), ZipEntry::Deflate},
                  {"d/c", std::string(1000, '\0'), ZipEntry::Deflate}});
  // The expanding case's bound is twice this on-disk size, which the message must show.
  const std::uint64_t size = fs::file_size(zip);
  const std::string shown = quoted_form(zip);
  struct Case {
    const char* what;
    // Read from the cases as bytes, entries, expansion factor and floor: four entries of a block
    // each make 16384 bytes, so 16383 fails, 3 entries fail, and a factor of 2 fails unless the
    // floor of 16384 raises the bound to what is placed.
    archive::Limits limits;
    std::string message;  // "" : unpacked
  } cases[] = {
      {"within every limit", {16384, 4, 100, 0}, ""},
      {"one entry too many", {16384, 3, 100, 0}, "archive " + shown + " holds more than 3 entries"},
      {"one byte too many", {16383, 4, 100, 0}, "archive " + shown + " unpacks to more than 16383 bytes"},
      {"expanding too much", {16384, 4, 2, 0},
       "archive " + shown + " unpacks to more than " + std::to_string(2 * size) + " bytes"},
      {"expanding too much, below the floor", {16384, 4, 2, 16384}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dest = root.path() / ("out" + std::to_string(n++));
    Status st = archive::unpack(zip, dest, archive::Format::Zip, c.limits);
    if (c.message.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message;
      // A successful unpack places the last file whole.
      EXPECT_EQ(fs::file_size(dest / "d" / "c"), 1000u);
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_FALSE(fs::exists(dest));
  }
}

// Every file is placed at the size its entry declares, and a hard link costs its target's blocks against the
// limits: neither a sparse member ending in a hole nor a pile of links slips past them.
TEST(ArchiveLimits, SparseMembersAndHardLinksCountWhatIsPlaced) {
  TempRoot root;
  const fs::path src = root.path() / "src";
  struct Case {
    const char* what;
    std::function<std::string(const fs::path& archive)> build;  // "" when made
    archive::Limits limits;
    std::string refusal;  // "" : unpacked; else what follows "archive <path> "
    std::function<void(const fs::path& dest)> check;
  };
  // The sparse file's data is this head followed by a hole up to 100000 bytes.
  const std::string head = "sparse head\n";
  const std::vector<Case> cases = {
      {"a sparse member ending in a hole",
       [&](const fs::path& archive) {
         // GNU tar's --sparse stores the data regions and the declared size, so the archive is
         // small while the file is placed at its full size.
         write_sparse(src / "lib/sparse.bin", head, 100'000);
         return gnu_tar_gz(archive, src, {"--sparse"});
       },
       {}, "",
       [&](const fs::path& dest) {
         // It is placed at its declared size, the hole read back as zeros.
         EXPECT_EQ(fs::file_size(dest / "lib/sparse.bin"), 100'000u);
         EXPECT_EQ(read_text(dest / "lib/sparse.bin"), head + std::string(100'000 - head.size(), '\0'));
       }},
      {"a sparse member past the byte limit by its final hole",
       [&](const fs::path& archive) {
         // The byte limit is one under the declared size, so the trailing hole alone carries it
         // past.
         write_sparse(src / "big.bin", head, 100'000);
         return gnu_tar_gz(archive, src, {"--sparse"});
       },
       {99'999, 100, 1'000'000, 0}, "unpacks to more than 99999 bytes", nullptr},
      {"a hard-link bomb made by GNU tar",
       [&](const fs::path& archive) {
         // Many names for one file of zeros; GNU tar stores the later names as links without data,
         // and each must still count against the default 16777216-byte limit.
         write_hard_links(src / "zeros", 1u << 20, 40);
         return gnu_tar_gz(archive, src);
       },
       {}, "unpacks to more than 16777216 bytes", nullptr},
      {"hard links within the limit",
       [&](const fs::path& archive) {
         // a costs one block for its 1000 bytes, and b and c each cost a's block again: 3 × 4096 =
         // 12288 bytes, which a limit of exactly that admits.
         write_tar_gz(archive, {{"a", std::string(1000, 'a')}, {"b", "", AE_IFREG, 0644, "a", true},
                                {"c", "", AE_IFREG, 0644, "a", true}});
         return std::string();
       },
       {3 * 4096, 100, 1'000'000, 0}, "",
       [](const fs::path& dest) {
         EXPECT_TRUE(fs::equivalent(dest / "a", dest / "c"));
         EXPECT_EQ(read_text(dest / "b"), std::string(1000, 'a'));
       }},
      {"hard links one byte past the limit",
       [&](const fs::path& archive) {
         // The same three entries against 12287 bytes fail by one.
         write_tar_gz(archive, {{"a", std::string(1000, 'a')}, {"b", "", AE_IFREG, 0644, "a", true},
                                {"c", "", AE_IFREG, 0644, "a", true}});
         return std::string();
       },
       {3 * 4096 - 1, 100, 1'000'000, 0}, "unpacks to more than 12287 bytes", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // src is emptied for each case so a GNU tar case archives only the files it made.
    fs::remove_all(src);
    fs::create_directories(src / "lib");
    const fs::path archive = root.path() / ("c" + std::to_string(n) + ".tar.gz");
    ASSERT_EQ(c.build(archive), "");
    const fs::path dest = root.path() / ("out" + std::to_string(n++));
    expect_outcome(archive::unpack(archive, dest, archive::Format::TarGzip, c.limits), archive, dest, c.refusal,
                   c.check);
  }
}

// Whatever is placed counts, not only files' bytes: each directory made, named or implied by a path, takes a
// block of the byte limit (an implied one an entry too), a link its target's text. And nothing is placed
// deeper than a walk of the destination reaches, so that everything unpacked can be removed again.
TEST(ArchiveLimits, DirectoriesLinksAndDepthCountWhatIsPlaced) {
  TempRoot root;
  // kMaxTreeDepth nested d directories, ending in a slash.
  const std::string deep = [] {
    std::string path;
    for (std::size_t i = 0; i < confined::kMaxTreeDepth; ++i) path += "d/";
    return path;
  }();
  // Wraps a fixed entry list as a LimitCase build function.
  const auto tar = [](std::vector<TarEntry> entries) {
    return [entries](const fs::path& archive) { write_tar_gz(archive, entries); };
  };
  const auto many = [](int count, const std::function<TarEntry(int)>& entry) {
    std::vector<TarEntry> out;
    for (int i = 0; i < count; ++i) out.push_back(entry(i));
    return out;
  };
  // 1 MiB of bytes, 1000 entries, a factor of 1000000 and no floor, so the byte limit is the one
  // the cases below run into.
  const archive::Limits mib{1u << 20, 1000, 1'000'000, 0};
  const std::string past = "which lies more than " + std::to_string(confined::kMaxTreeDepth) +
                           " directories below where it unpacks";
  // Traces: 300 × (two implied directories + one file) = 900 blocks; 300 named directories take
  // 1228800 bytes, past 1048576; 60 files each below an implied directory are 120 entries against
  // 100; 300 links of 4000-byte text take a block each, 1228800 bytes again.
  const std::vector<LimitCase> cases = {
      {"300 files, each below two directories of its own",
       tar(many(300, [](int i) { return TarEntry{"i" + std::to_string(i) + "/j/f", ""}; })), archive::Format::TarGzip,
       mib, "unpacks to more than 1048576 bytes", nullptr},
      {"300 named directories",
       tar(many(300, [](int i) { return TarEntry{"n" + std::to_string(i), "", AE_IFDIR, 0755}; })),
       archive::Format::TarGzip, mib, "unpacks to more than 1048576 bytes", nullptr},
      {"60 files below a directory each: 120 entries",
       tar(many(60, [](int i) { return TarEntry{"e" + std::to_string(i) + "/f", ""}; })), archive::Format::TarGzip,
       {1u << 30, 100, 1'000'000, 0}, "holds more than 100 entries", nullptr},
      {"300 links with 4000-byte targets",
       tar(many(300,
                [](int i) { return TarEntry{"l" + std::to_string(i), "", AE_IFLNK, 0777, std::string(4000, 't')}; })),
       archive::Format::TarGzip, mib, "unpacks to more than 1048576 bytes", nullptr},
      {"a file and a directory at the bound",
       tar({{deep + "f", "at the bound"}, {deep.substr(0, deep.size() - 1), "", AE_IFDIR, 0700}}),
       archive::Format::TarGzip, {}, "",
       [&](const fs::path& dest) {
         // The file sits kMaxTreeDepth directories deep; the directory entry, named without the
         // trailing slash, is the deepest one and keeps 0700 though the file's path implied it
         // first.
         EXPECT_EQ(read_text(dest / (deep + "f")), "at the bound");
         EXPECT_EQ(mode_of(dest / deep), 0700u);
       }},
      {"a file one level past the bound", tar({{"top", "x"}, {deep + "d/f", "too deep"}}), archive::Format::TarGzip, {},
       "holds " + quoted_text(deep + "d/f") + ", " + past, nullptr},
      {"a directory one level past the bound", tar({{deep + "d", "", AE_IFDIR, 0755}}), archive::Format::TarGzip, {},
       "holds " + quoted_text(deep + "d/") + ", " + past, nullptr},
      {"a ZIP file one level past the bound",
       [&](const fs::path& archive) { write_zip(archive, {{"top", "x"}, {deep + "d/f", "too deep"}}); },
       archive::Format::Zip, {}, "holds " + quoted_text(deep + "d/f") + ", " + past, nullptr},
  };
  // A refusal for depth names the entry, a directory with its trailing slash, and ZIP is held to
  // the same bound.
  unpack_cases(root.path(), cases);
}

// A file or link takes at least a block on disk however little it holds: an archive of many tiny entries is
// held to what they take, in tar and ZIP alike, and one within its limit is placed whole.
TEST(ArchiveLimits, SmallFilesAndShortLinksCountTheBlocksTheyTake) {
  TempRoot root;
  enum class What { OneByteFiles, EmptyFiles, ShortLinks };
  // Repeats one kind of tiny entry count times, named e0, e1 and so on; links get a 61-byte
  // target, well under a block.
  const auto tar = [](What what, int count) {
    return [=](const fs::path& archive) {
      std::vector<TarEntry> entries;
      for (int i = 0; i < count; ++i) {
        const std::string name = "e" + std::to_string(i);
        if (what == What::ShortLinks) {
          entries.push_back({name, "", AE_IFLNK, 0777, std::string(61, 't')});
        } else {
          entries.push_back({name, what == What::OneByteFiles ? "x" : ""});
        }
      }
      write_tar_gz(archive, entries);
    };
  };
  // Mirrors the tar builder, with each link a stored entry whose mode carries S_IFLNK.
  const auto zip = [](What what, int count) {
    return [=](const fs::path& archive) {
      std::vector<ZipEntry> entries;
      for (int i = 0; i < count; ++i) {
        const std::string name = "e" + std::to_string(i);
        if (what == What::ShortLinks) {
          entries.push_back({name, std::string(61, 't'), ZipEntry::Stored, S_IFLNK | 0777});
        } else {
          entries.push_back({name, what == What::OneByteFiles ? "x" : "", ZipEntry::Deflate, S_IFREG | 0644});
        }
      }
      write_zip(archive, entries);
    };
  };
  // 300 entries of a block each, and the limit one byte short of that or just that.
  const archive::Limits short_of{300 * 4096 - 1, 1000, 1'000'000, 0};
  // 300 × 4096 = 1228800 bytes admits all; one byte less fails on the last block.
  const archive::Limits just{300 * 4096, 1000, 1'000'000, 0};
  const std::string past = "unpacks to more than " + std::to_string(300 * 4096 - 1) + " bytes";
  // A placed case must hold exactly count top-level entries, the last with its content or target
  // intact.
  const auto placed = [](What what, int count) {
    return [=](const fs::path& dest) {
      EXPECT_EQ(tree(dest).size(), static_cast<std::size_t>(count));
      const fs::path last = dest / ("e" + std::to_string(count - 1));
      if (what == What::ShortLinks) {
        EXPECT_EQ(fs::read_symlink(last), std::string(61, 't'));
      } else {
        EXPECT_EQ(read_text(last), what == What::OneByteFiles ? "x" : "");
      }
    };
  };
  // Empty files also cost a block each, so they fail the short limit just as one-byte files do.
  const std::vector<LimitCase> cases = {
      {"one-byte files, a block short", tar(What::OneByteFiles, 300), archive::Format::TarGzip, short_of, past, nullptr},
      {"one-byte files within the limit", tar(What::OneByteFiles, 300), archive::Format::TarGzip, just, "",
       placed(What::OneByteFiles, 300)},
      {"empty files, a block short", tar(What::EmptyFiles, 300), archive::Format::TarGzip, short_of, past, nullptr},
      {"short links, a block short", tar(What::ShortLinks, 300), archive::Format::TarGzip, short_of, past, nullptr},
      {"short links within the limit", tar(What::ShortLinks, 300), archive::Format::TarGzip, just, "",
       placed(What::ShortLinks, 300)},
      {"ZIP one-byte files, a block short", zip(What::OneByteFiles, 300), archive::Format::Zip, short_of, past,
       nullptr},
      {"ZIP one-byte files within the limit", zip(What::OneByteFiles, 300), archive::Format::Zip, just, "",
       placed(What::OneByteFiles, 300)},
      {"ZIP short links, a block short", zip(What::ShortLinks, 300), archive::Format::Zip, short_of, past, nullptr},
      {"ZIP short links within the limit", zip(What::ShortLinks, 300), archive::Format::Zip, just, "",
       placed(What::ShortLinks, 300)},
      // Under the usual limits: tar and gzip make a tiny archive of many tiny entries, a hundred times its size
      // far less than the blocks they take.
      {"a bomb of one-byte files", tar(What::OneByteFiles, 10'000), archive::Format::TarGzip, {},
       "unpacks to more than 16777216 bytes", nullptr},
      {"a bomb of short links", tar(What::ShortLinks, 10'000), archive::Format::TarGzip, {},
       "unpacks to more than 16777216 bytes", nullptr},
      {"many small files within the usual limits", tar(What::OneByteFiles, 4000), archive::Format::TarGzip, {}, "",
       placed(What::OneByteFiles, 4000)},
  };
  // 10000 tiny entries take 10000 × 4096 = 40960000 bytes, past the default 16777216, while 4000
  // take 16384000 and fit.
  unpack_cases(root.path(), cases);
}

// Group and others never get write access to what is unpacked, whatever the entry says; setuid and setgid go
// as well; the rest of the mode stays.
TEST(ArchiveModes, NoWriteAccessForGroupOrOthers) {
  TempRoot root;
  struct Case {
    const char* name;
    mode_t type;
    mode_t stored;
    mode_t placed;
  };
  // 0777 and 0775 become 0755 and 0666 becomes 0644, losing group and other write; 06777 loses
  // setuid and setgid too; 0640 is unchanged; 01777 keeps the sticky bit as 01755.
  const std::vector<Case> cases = {
      {"program", AE_IFREG, 0777, 0755}, {"shared", AE_IFREG, 0666, 0644}, {"group", AE_IFREG, 0775, 0755},
      {"suid", AE_IFREG, 06777, 0755},   {"plain", AE_IFREG, 0640, 0640},  {"dir", AE_IFDIR, 0777, 0755},
      {"sticky", AE_IFDIR, 01777, 01755},
  };
  std::vector<TarEntry> tar;
  std::vector<ZipEntry> zip;
  for (const Case& c : cases) {
    // Directory entry names end in a slash; the name used for the checks has none.
    const std::string name = c.type == AE_IFDIR ? std::string(c.name) + "/" : c.name;
    tar.push_back({name, c.type == AE_IFDIR ? "" : "x", c.type, c.stored});
    // A ZIP entry's mode carries its file type too, so the type bit is added to the stored
    // permissions.
    zip.push_back({name, c.type == AE_IFDIR ? "" : "x", ZipEntry::Stored,
                   static_cast<std::uint32_t>((c.type == AE_IFDIR ? S_IFDIR : S_IFREG) | c.stored)});
  }
  write_tar_gz(root.path() / "m.tar.gz", tar);
  write_zip(root.path() / "m.zip", zip);
  // The same cases are unpacked from both formats, each into its own destination.
  for (const auto& [archive, format] : {std::pair{"m.tar.gz", archive::Format::TarGzip},
                                        std::pair{"m.zip", archive::Format::Zip}}) {
    SCOPED_TRACE(archive);
    const fs::path dest = root.path() / (std::string(archive) + ".out");
    Status st = archive::unpack(root.path() / archive, dest, format);
    ASSERT_TRUE(st.ok()) << st.error().message;
    for (const Case& c : cases) EXPECT_EQ(mode_of(dest / c.name), c.placed) << c.name;
  }
}
