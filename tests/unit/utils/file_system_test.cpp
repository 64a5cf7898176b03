/*
 * Checks the path helpers: the tail of a text, the UTC stamp that names backups, existence checks,
 * reads and creates that report or log their errors, backing up or purging a directory, recursive
 * copy, the start-up sweep of temporary leftovers and flushing a new tree. Each fixture test works
 * in its own TempRoot. A log::Capture collects what the helpers log, so a test can require a given
 * line or require that nothing was logged. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "logging/log.h"
#include "support/files.h"
#include "support/temp_root.h"
#include "utils/file_system.h"

using namespace orvik;
using namespace orvik::file_system;
namespace fs = std::filesystem;
using orvik::testing::read_text;
using orvik::testing::write_text;

namespace {

// Each test gets a fresh temporary root; root_ reads temp_ in its initializer, and members are
// initialized in declaration order, so temp_ must stay declared first.
class FileSystemTest : public ::testing::Test {
 protected:
  orvik::testing::TempRoot temp_;
  fs::path root_ = temp_.path();
};

}  // namespace

TEST(LastNLinesTest, Table) {
  // n counts lines from the end, and a last segment without a line end still counts as a line. An
  // n of 0, or one at or above the line count, returns the text byte for byte, CRLF included. A
  // smaller n turns each CRLF in the answer into LF: three CRLF lines asked for 2 give "b\nc\n",
  // but asked for 3 give the input unchanged.
  struct Case { std::string text; unsigned long long n; std::string want; } cases[] = {
      {"a\r\nb\r\nc\r\n", 2, "b\nc\n"},
      {"a\r\nb\r\nc\r\n", 3, "a\r\nb\r\nc\r\n"},
      {"a\r\nb\r\nc\r\n", 4, "a\r\nb\r\nc\r\n"},
      {"a\r\nb\r\nc\r\n", 0, "a\r\nb\r\nc\r\n"},
      {"a\nb", 1, "b"},
      {"a\n\nb\n", 2, "\nb\n"},
      {"", 0, ""},
      {"", 1, ""},
      {"", 5, ""},
      {"a\rb\nc\n", 2, "a\rb\nc\n"},      // a lone CR stays in its line
      {"x\na\rb\nc\n", 2, "a\rb\nc\n"},
      {"one\ntwo\r\nthree", 2, "two\nthree"},
      {"\n\n\n", 2, "\n\n"},
      {"a\nb\n", 18446744073709551615ull, "a\nb\n"},
  };
  // The text and n go into the failure message so that a failing row can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(last_n_lines(c.text, c.n), c.want) << c.text << " n=" << c.n;
}

// The stamp is the UTC date and time as 14 digits with no separators; sub-seconds are dropped, as
// the 999 ms check shows.
TEST(BackupStampTest, UtcCalendarDigits) {
  using namespace std::chrono;
  EXPECT_EQ(backup_stamp(system_clock::time_point{}), "19700101000000");
  // Five seconds before the epoch still gives the epoch's own stamp, so no date earlier than it is
  // ever formatted.
  EXPECT_EQ(backup_stamp(system_clock::time_point{seconds(-5)}), "19700101000000");
  // 2026-12-14 15:02:50 UTC
  EXPECT_EQ(backup_stamp(system_clock::time_point{seconds(1797260570)}), "20261214150250");
  // 2024-02-29 23:59:59 UTC
  EXPECT_EQ(backup_stamp(system_clock::time_point{seconds(1709251199) + milliseconds(999)}), "20240229235959");
}

// A missing path is NotFound with a fixed prefix and the path; an error raised by the existence
// test itself is passed through unchanged; nothing is logged either way.
TEST_F(FileSystemTest, ExistsOrErr) {
  write_text(root_ / "file", "x");
  EXPECT_TRUE(exists_or_err(root_ / "file").ok());
  EXPECT_TRUE(exists_or_err(root_).ok());

  // The path is shown raw, so the space and backslash appear as written; a name that is not valid
  // UTF-8 is replaced by not_valid_path.
  struct Case { fs::path path; std::string want; } missing[] = {
      {root_ / "missing", "Asset not found at location " + (root_ / "missing").string()},
      {root_ / "sp ace\\x", "Asset not found at location " + (root_ / "sp ace\\x").string()},
      {root_ / std::string("bad\xff"), "Asset not found at location not_valid_path"},
  };
  // One capture spans the loop and the extra call after it, so the empty check at the end covers
  // every call in this test.
  log::Capture cap;
  for (const auto& c : missing) {
    auto r = exists_or_err(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(r.error().message, c.want);
  }
  // The existence test's own error comes back unchanged.
  auto r = exists_or_err(root_ / "file" / "below");
  ASSERT_FALSE(r.ok());
  // The path goes through a regular file, so the check fails with the OS error text instead of
  // being reported as NotFound.
  EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
  EXPECT_TRUE(cap.lines().empty());
}

// Bytes come back unchanged, CRLF included; each failure has its own kind (missing is NotFound,
// invalid UTF-8 is InvalidData, a directory is Other), and every failure is logged at Error with
// the quoted path.
TEST_F(FileSystemTest, ReadFileOrErr) {
  write_text(root_ / "ok.txt", "h\xc3\xa9llo\r\n");
  auto ok = read_file_or_err(root_ / "ok.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "h\xc3\xa9llo\r\n");

  write_text(root_ / "bin", "\xff\xfe");
  struct Case { fs::path path; IoErrorKind kind; } cases[] = {
      {root_ / "missing", IoErrorKind::NotFound},
      {root_ / "bin", IoErrorKind::InvalidData},
      {root_, IoErrorKind::Other},  // a directory
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so contains() sees only this call's log.
    log::Capture cap;
    auto r = read_file_or_err(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_TRUE(cap.contains(log::Level::Error, "Error reading file \"" + c.path.string() + "\"")) << cap.all_text();
  }
}

// All missing levels are created, and an existing directory also counts as success; neither case
// logs anything.
TEST_F(FileSystemTest, TryCreateOrErr) {
  log::Capture cap;
  EXPECT_TRUE(try_create_or_err(root_ / "a" / "b" / "c").ok());
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
  EXPECT_TRUE(try_create_or_err(root_ / "a").ok());  // already there
  EXPECT_TRUE(cap.lines().empty());

  // A regular file in the way: the existence test fails and its error is returned without a log.
  write_text(root_ / "file", "x");
  // The parent is a regular file, so the existence test fails first and its error is returned
  // without a log, unlike a failed create.
  auto r = try_create_or_err(root_ / "file" / "sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
  EXPECT_TRUE(cap.lines().empty());

  // A dangling link looks missing, but creating the directory fails.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  // A dangling link makes the name look free, so creation is tried; it fails with AlreadyExists,
  // and that failure is logged.
  r = try_create_or_err(root_ / "dangling");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_TRUE(cap.contains(log::Level::Error, "error creating dir \"" + (root_ / "dangling").string() + "\""));
}

// An existing file is opened read-only and left as it was, with created false; a new file is
// created empty and writable, with created true.
TEST_F(FileSystemTest, TryCreateFileOrErr) {
  write_text(root_ / "existing.pid", "1234");
  auto existing = try_create_file_or_err(root_ / "existing.pid");
  ASSERT_TRUE(existing.ok());
  EXPECT_FALSE(existing->created);
  // fputs returns EOF because the stream is read-only, so the pid file cannot be changed through
  // it.
  EXPECT_EQ(std::fputs("x", existing->file.get()), EOF);  // read-only
  existing->file.reset();
  EXPECT_EQ(read_text(root_ / "existing.pid"), "1234");

  auto fresh = try_create_file_or_err(root_ / "new.pid");
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->created);
  EXPECT_TRUE(fs::exists(root_ / "new.pid"));
  EXPECT_EQ(fs::file_size(root_ / "new.pid"), 0u);
  ASSERT_NE(std::fputs("42", fresh->file.get()), EOF);
  // Resetting the handle closes the stream and flushes the write, so read_text then sees "42".
  fresh->file.reset();
  EXPECT_EQ(read_text(root_ / "new.pid"), "42");

  log::Capture cap;
  write_text(root_ / "file", "x");
  // Going through a regular file fails in the existence test, before any create, so nothing is
  // logged.
  auto r = try_create_file_or_err(root_ / "file" / "x.pid");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(cap.lines().empty());

  // The link points into a missing directory: the name looks free, but creating through the link
  // fails NotFound and is logged.
  fs::create_symlink(root_ / "nodir" / "x.pid", root_ / "dangling.pid");
  r = try_create_file_or_err(root_ / "dangling.pid");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(cap.contains(log::Level::Error, "error creating file \"" + (root_ / "dangling.pid").string() + "\""));
}

// A missing directory is a no-op for both backup and purge: no log line, and nothing is created
// under the root.
TEST_F(FileSystemTest, BackupOrPurgeMissingDirDoesNothing) {
  log::Capture cap;
  EXPECT_TRUE(backup_or_purge_dir(root_ / "data", false).ok());
  EXPECT_TRUE(backup_or_purge_dir(root_ / "data", true).ok());
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(FileSystemTest, PurgeRemovesTheTree) {
  write_text(root_ / "data" / "sub" / "f", "x");
  log::Capture cap;
  ASSERT_TRUE(backup_or_purge_dir(root_ / "data", true).ok());
  EXPECT_FALSE(fs::exists(root_ / "data"));
  EXPECT_TRUE(cap.contains(log::Level::Info, "purging \"" + (root_ / "data").string() + "\""));
}

// Backups made within one second take the stamp name, then .1, then .2. If the clock crosses a
// second boundary between the first stamp and the last backup, the names are no longer
// predictable, so the case is rebuilt, up to five times.
TEST_F(FileSystemTest, BackupNamesCountUpWithinOneSecond) {
  // Repeat when the clock passes a second boundary during the case.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    std::string stamp = backup_stamp(std::chrono::system_clock::now());
    fs::path bak = root_ / ("data.bak." + stamp);
    log::Capture cap;

    write_text(root_ / "data" / "one", "1");
    ASSERT_TRUE(backup_or_purge_dir(root_ / "data", false).ok());
    write_text(root_ / "data" / "two", "2");
    ASSERT_TRUE(backup_or_purge_dir(root_ / "data", false).ok());
    write_text(root_ / "data" / "three", "3");
    ASSERT_TRUE(backup_or_purge_dir(root_ / "data", false).ok());
    // The stamp still matches after the third backup, so all three ran within the same second as
    // the first.
    if (backup_stamp(std::chrono::system_clock::now()) != stamp) continue;

    EXPECT_FALSE(fs::exists(root_ / "data"));
    EXPECT_EQ(read_text(bak / "one"), "1");
    EXPECT_EQ(read_text(fs::path(bak.string() + ".1") / "two"), "2");
    EXPECT_EQ(read_text(fs::path(bak.string() + ".2") / "three"), "3");
    // Only the last backup's log line is checked; it names the .2 suffix.
    EXPECT_TRUE(cap.contains(log::Level::Info, "backing up \"" + (root_ / "data").string() + "\" to \"" +
                                                   bak.string() + ".2\""));
    return;
  }
  FAIL() << "clock kept crossing second boundaries";
}

// Neither path can be renamed beside itself: "/" has no parent, and ".." is not a usable last
// name. Both give InvalidInput with an exact message, and data is not touched.
TEST_F(FileSystemTest, BackupPathsThatCannotBeRenamed) {
  fs::create_directories(root_ / "data");
  struct Case { fs::path dir; std::string want; } cases[] = {
      {"/", "no parent directory for \"/\""},
      {root_ / "data" / "..", "invalid directory name \"" + (root_ / "data" / "..").string() + "\""},
  };
  for (const auto& c : cases) {
    auto r = backup_or_purge_dir(c.dir, false);
    ASSERT_FALSE(r.ok()) << c.dir;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_TRUE(fs::is_directory(root_ / "data"));
}

TEST_F(FileSystemTest, BackupWithTrailingSeparatorStaysBeside) {
  write_text(root_ / "data" / "f", "x");
  ASSERT_TRUE(backup_or_purge_dir(root_.string() + "/data/", false).ok());
  EXPECT_FALSE(fs::exists(root_ / "data"));
  int backups = 0;
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().filename().string().rfind("data.bak.", 0) == 0) ++backups;
  EXPECT_EQ(backups, 1);
}

// Same-named files take the source's content and mode, files only in the destination stay, and
// links are copied as links with their target text unresolved.
TEST_F(FileSystemTest, CopyRecursivelyReplacesKeepsAndCopiesLinksAsLinks) {
  fs::path src = root_ / "src", dst = root_ / "dst";
  write_text(src / "same.txt", "new");
  write_text(src / "nested" / "deep" / "f.bin", std::string("\0\1\2", 3));
  write_text(root_ / "outside.txt", "secret");
  fs::create_symlink("../outside.txt", src / "link_out");
  fs::create_symlink("nested", src / "link_dir");
  fs::permissions(src / "same.txt", fs::perms(0755));

  write_text(dst / "same.txt", "old");
  write_text(dst / "keep.txt", "kept");
  write_text(root_ / "victim.txt", "untouched");
  // The source has a regular file at this name, so a copy that wrote through this link would
  // overwrite victim.txt.
  fs::create_symlink(root_ / "victim.txt", dst / "nested_link_target");
  write_text(src / "nested_link_target", "payload");

  log::Capture cap;
  ASSERT_TRUE(copy_recursively(src, dst).ok());
  EXPECT_TRUE(cap.lines().empty());

  EXPECT_EQ(read_text(dst / "same.txt"), "new");
  // The owner execute bit set on the source comes across, so the mode is copied along with the
  // content.
  EXPECT_EQ(fs::status(dst / "same.txt").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(read_text(dst / "keep.txt"), "kept");
  EXPECT_EQ(read_text(dst / "nested" / "deep" / "f.bin"), std::string("\0\1\2", 3));
  ASSERT_TRUE(fs::is_symlink(dst / "link_out"));
  EXPECT_EQ(fs::read_symlink(dst / "link_out"), "../outside.txt");
  ASSERT_TRUE(fs::is_symlink(dst / "link_dir"));
  EXPECT_EQ(fs::read_symlink(dst / "link_dir"), "nested");
  // A link at the destination is replaced, not written through.
  EXPECT_FALSE(fs::is_symlink(dst / "nested_link_target"));
  EXPECT_EQ(read_text(dst / "nested_link_target"), "payload");
  EXPECT_EQ(read_text(root_ / "victim.txt"), "untouched");

  // A second copy over the first replaces the links too.
  ASSERT_TRUE(copy_recursively(src, dst).ok());
  // The links were already at those names from the first copy; they were replaced, and their
  // target text is the same.
  EXPECT_EQ(fs::read_symlink(dst / "link_out"), "../outside.txt");
}

TEST_F(FileSystemTest, CopyRecursivelyDoesNotWriteThroughADestinationDirectoryLink) {
  fs::path src = root_ / "src", dst = root_ / "dst";
  write_text(src / "sub" / "f", "new");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directories(dst);
  fs::create_symlink(root_ / "elsewhere", dst / "sub");
  ASSERT_TRUE(copy_recursively(src, dst).ok());
  EXPECT_FALSE(fs::is_symlink(dst / "sub"));
  // The directory link was replaced by a real directory, and the copy went into it instead of into
  // elsewhere.
  EXPECT_EQ(read_text(dst / "sub" / "f"), "new");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(FileSystemTest, CopyRecursivelyFailures) {
  fs::path src = root_ / "src";
  write_text(src / "dir" / "f", "x");
  write_text(src / "top", "t");
  write_text(root_ / "plain", "p");

  // Destination is a regular file.
  auto r = copy_recursively(src, root_ / "plain");
  EXPECT_FALSE(r.ok());
  // Destination below a regular file.
  r = copy_recursively(src, root_ / "plain" / "dst");
  EXPECT_FALSE(r.ok());
  // Source missing.
  r = copy_recursively(root_ / "nosrc", root_ / "dst1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  // A regular file where the copy needs a directory ends the copy with an error.
  write_text(root_ / "dst2" / "dir", "in the way");
  r = copy_recursively(src, root_ / "dst2");
  EXPECT_FALSE(r.ok());
  // The file in the way is left as it was: the copy does not replace a file with a directory.
  EXPECT_EQ(read_text(root_ / "dst2" / "dir"), "in the way");
  // A directory where a file should go.
  fs::create_directories(root_ / "dst3" / "top" / "inner");
  r = copy_recursively(src, root_ / "dst3");
  EXPECT_FALSE(r.ok());
  // A directory where the source has a file fails the copy too, and that directory stays.
  EXPECT_TRUE(fs::is_directory(root_ / "dst3" / "top" / "inner"));
}

// Leftovers of a killed run go, wherever below tmp, assets and runtime they are; a leftover directory goes
// whole; everything else stays, and nothing is reached through a link.
TEST_F(FileSystemTest, TemporaryLeftoversAreRemovedAndNothingElse) {
  const fs::path outside = root_ / "outside";
  const fs::path r = root_ / "root";
  // Leftovers are hidden names with a marker and a six-character suffix. In kept, the same kind of
  // name is left when that suffix is missing, when it lies under conf instead of tmp, assets or
  // runtime, or when it lies outside the root.
  const std::vector<fs::path> leftovers{r / "tmp/.pkg.zip.part-Ab12Cd", r / "assets/.orvik-core.unpack-Zz9Yy8",
                                        r / "runtime/.public.toml.tmpQw3Er4",
                                        r / "runtime/redis/.redis.conf.tmpAAAAAA",
                                        r / "assets/postgresql/bin/.vcruntime140.dll.copy-x1Y2z3"};
  const std::vector<fs::path> kept{r / "tmp/pkg.zip", r / "runtime/public.toml", r / "runtime/.public.toml.tmp",
                                   r / "assets/postgresql/bin/initdb", r / "conf/.public.toml.tmpQw3Er4",
                                   outside / ".public.toml.tmpQw3Er4"};
  for (const fs::path& p : leftovers)
    write_text(p.filename().string().find("unpack") != std::string::npos ? p / "node_modules/x.js" : p, "x");
  for (const fs::path& p : kept) write_text(p, "x");
  // The outside directory holds a leftover-style name; it stays only if the sweep does not follow
  // this link.
  fs::create_directory_symlink(outside, r / "runtime/link");

  log::Capture cap;
  EXPECT_EQ(remove_temporary_leftovers(r), static_cast<int>(leftovers.size()));
  for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(cap.contains(log::Level::Info, "removed leftover \"" + (r / "runtime/.public.toml.tmpQw3Er4").string() +
                                                 "\" of an interrupted run"));
  // A second start finds nothing; a root without those directories is no error.
  EXPECT_EQ(remove_temporary_leftovers(r), 0);
  // A root that does not exist is not an error and returns a count of zero.
  EXPECT_EQ(remove_temporary_leftovers(root_ / "missing"), 0);
}

// The places an unfinished change may still need keep their temporary siblings, of every kind and however
// the path names them; the same names beside other places, and other siblings, go.
TEST_F(FileSystemTest, LeftoversAChangeMayNeedStay) {
  const fs::path r = root_ / "root";
  const std::vector<fs::path> needed{r / "assets/.orvik-core.kept-Ab12Cd", r / "assets/.orvik-core.staged-Ab12Cd",
                                     r / "runtime/.orvik-core.removed-Xy34Zw",
                                     r / "runtime/postgresql/.temp_passwd.pass.kept-Qw12Er"};
  const std::vector<fs::path> swept{r / "assets/.orvik-web-app.kept-Ab12Cd", r / "runtime/redis/.temp_passwd.pass.kept-Qw12Er",
                                    r / "runtime/.orvik-core.removed.tmpAbCdEf"};
  for (const fs::path& p : needed) write_text(p / "mark", "x");
  for (const fs::path& p : swept) write_text(p, "x");
  fs::create_directories(r / "runtime/postgresql/db");
  // Siblings of these paths stay, even when a path holds a "." part. The missing one shows that a
  // path that does not exist is no error.
  const std::vector<fs::path> keep{r / "assets/orvik-core", r / "runtime/./orvik-core",
                                   r / "runtime/postgresql/temp_passwd.pass", r / "missing/dir"};

  log::Capture cap;
  // The count covers only the removed siblings, so the three kept ones are not counted.
  EXPECT_EQ(remove_temporary_leftovers(r, keep), static_cast<int>(swept.size()));
  for (const fs::path& p : needed) EXPECT_EQ(read_text(p / "mark"), "x") << p;
  for (const fs::path& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(cap.contains(log::Level::Info, "keeping \"" + needed[0].string() +
                                                 "\": an unfinished change of \"" + keep[0].string() + "\" may need it"));
  // Once nothing is kept, they go.
  EXPECT_EQ(remove_temporary_leftovers(r), static_cast<int>(needed.size()));
}

// A directory swapped for a link while the clean-up is in it (between the removal of one leftover and the
// next): what it listed still goes from the directory that listed it, nothing from where the link points.
TEST_F(FileSystemTest, LeftoversGoFromTheDirectoryThatListedThem) {
  const fs::path r = root_ / "root";
  const fs::path dir = r / "runtime/redis";
  const fs::path moved = r / "runtime/redis-moved";
  const fs::path outside = root_ / "outside";
  const std::vector<std::string> names{".redis.conf.tmpAAAAAA", ".users.acl.tmpBBBBBB"};
  std::vector<fs::path> watched;
  for (const std::string& name : names) {
    write_text(dir / name / "part", "x");
    // Matching names outside hold "kept", so a removal that went through the link would be seen.
    write_text(outside / name / "part", "kept");
    watched.push_back(dir / name);
  }
  // The first leftover opened for its removal is held while the account swaps its directory.
  orvik::testing::OnFirstOpen swap(watched, [&] {
    // The directory that was listed moves away, and a link to outside takes its name.
    fs::rename(dir, moved);
    fs::create_directory_symlink(outside, dir);
  });
  // Watching opens needs fanotify permission events, which need root.
  ASSERT_TRUE(swap.ready()) << "fanotify permission events are needed (root)";
  EXPECT_EQ(remove_temporary_leftovers(r), 2);
  EXPECT_TRUE(swap.acted());
  for (const std::string& name : names) {
    EXPECT_EQ(read_text(outside / name / "part"), "kept") << name;
    // Both leftovers went from the moved directory, the one that listed them, not by their names
    // through the link.
    EXPECT_FALSE(fs::exists(moved / name)) << name;
  }
  // The link planted in the swap is left where it is.
  EXPECT_TRUE(fs::is_symlink(dir));
}


// A new tree is flushed file by file while it is small, so that another's unflushed data does not hold it up,
// and in one pass once a call per file would cost more.
TEST_F(FileSystemTest, ANewTreeIsFlushedTheCheaperWayForItsSize) {
  struct Case {
    std::size_t files;
    std::string logged;
  } cases[] = {
      {3, "one by one: 5 files and directories"},  // the files, the "sub" directory and the top
      {kFewEntries, "with its whole file system"},  // with "sub", one entry past the bound
  };
  for (const Case& c : cases) {
    const fs::path tree = root_ / ("tree-" + std::to_string(c.files));
    fs::create_directories(tree / "sub");
    for (std::size_t i = 0; i < c.files; ++i) write_text(tree / "sub" / std::to_string(i), "x");
    log::Capture cap;
    // Each tree is fresh and is flushed with a capture running, so the Debug line shows which way
    // was chosen for this size.
    ASSERT_TRUE(flush_new_tree(tree).ok()) << c.files;
    EXPECT_TRUE(cap.contains(log::Level::Debug, "flushed \"" + tree.string() + "\" " + c.logged)) << cap.all_text();
  }
  const Status missing = flush_new_tree(root_ / "missing");
  ASSERT_FALSE(missing.ok());
  // Only the prefix is checked: the message starts with "cannot flush" and the quoted path,
  // whatever OS text follows.
  EXPECT_EQ(missing.error().message.rfind("cannot flush \"" + (root_ / "missing").string() + "\"", 0), 0u)
      << missing.error().message;
}
