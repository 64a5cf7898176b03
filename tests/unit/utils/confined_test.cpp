// Files below a component's directories, which the component's account can replace: what stands in place of
// our files is never followed, and the tail of a log is read from its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/path_text.h"
#include "support/files.h"
#include "support/temp_root.h"
#include "utils/confined.h"
#include "utils/file_system.h"

using namespace orvik;
namespace fs = std::filesystem;
using orvik::testing::mode_of;
using orvik::testing::Plant;
using orvik::testing::plant_name;
using orvik::testing::owner_of;
using orvik::testing::read_text;
using orvik::testing::write_text;

namespace {

class Confined : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(secret_, "password = \"s3cret\"\n", fs::perms(0600));
    write_text(outside_dir_ / "keep", "kept\n", fs::perms(0644));
    fs::permissions(outside_dir_, fs::perms(0755));
    fs::create_directories(base_);
  }

  void plant(Plant p, const fs::path& at) { orvik::testing::plant(p, at, secret_, outside_dir_); }

  // Nothing outside the base was read into an answer, changed, chowned or removed.
  void expect_outside_untouched() {
    EXPECT_EQ(read_text(secret_), "password = \"s3cret\"\n");
    EXPECT_EQ(mode_of(secret_), 0600u);
    EXPECT_EQ(owner_of(secret_), ::geteuid());
    EXPECT_EQ(read_text(outside_dir_ / "keep"), "kept\n");
    EXPECT_EQ(mode_of(outside_dir_), 0755u);
    EXPECT_EQ(owner_of(outside_dir_), ::geteuid());
    EXPECT_EQ(owner_of(outside_dir_ / "keep"), ::geteuid());
    EXPECT_EQ(fs::directory_iterator(outside_dir_)->path().filename(), "keep");
  }

  orvik::testing::TempRoot temp_;
  fs::path base_ = temp_.path() / "runtime" / "component";
  fs::path secret_ = temp_.path() / "public.toml";
  fs::path outside_dir_ = temp_.path() / "etc";
};

// Every operation, with the thing planted where it expects our own file or directory: refused with an
// error that names the planted path, and nothing outside is touched.
TEST_F(Confined, RefusesWhatStandsInPlaceOfItsOwnFiles) {
  using confined::Owner;
  struct Row {
    std::string what;
    fs::path planted;  // below the base
    std::function<Status(const fs::path& base)> run;
  };
  const fs::path src = temp_.path() / "src";
  write_text(src / "mime.types", "types {}\n");
  auto status_of = [](auto result) -> Status {
    if (result.ok()) return Ok();
    return result.error();
  };
  const std::vector<Row> rows{
      {"read a file", "f", [&](const fs::path& b) { return status_of(confined::read_file(b, "f")); }},
      {"read text", "f", [&](const fs::path& b) { return status_of(confined::read_text(b, "f")); }},
      {"last lines", "f", [&](const fs::path& b) { return status_of(confined::read_last_lines(b, "f", 1)); }},
      {"all lines", "f", [&](const fs::path& b) { return status_of(confined::read_last_lines(b, "f", 0)); }},
      {"read below a directory", "d", [&](const fs::path& b) { return status_of(confined::read_file(b, "d/f")); }},
      {"write below a directory", "d",
       [&](const fs::path& b) { return confined::write_file(b, "d/f", "x", 0600, Owner::Account); }},
      {"make directories", "d", [&](const fs::path& b) { return confined::make_dirs(b, "d/e"); }},
      {"remove below a directory", "d", [&](const fs::path& b) { return confined::remove_file(b, "d/keep"); }},
      {"remove a tree below a directory", "d", [&](const fs::path& b) { return confined::remove_tree(b, "d/keep"); }},
      {"give a file away with a mode", "f",
       [&](const fs::path& b) { return confined::give_to(Owner::Account, b, "f", confined::Reach::Itself, 0700); }},
      {"give a tree away", "d",
       [&](const fs::path& b) { return confined::give_to(Owner::Account, b, "d", confined::Reach::Tree); }},
      {"copy into a directory", "conf", [&](const fs::path& b) { return confined::copy_tree(src, b, "conf"); }},
      {"copy a file below a directory", "d", [&](const fs::path& b) { return confined::copy_file(src / "mime.types", b, "d/m"); }},
  };
  for (Plant p : orvik::testing::kPlants) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what + " with a " + plant_name(p));
      fs::remove_all(base_);
      fs::create_directories(base_);
      plant(p, base_ / row.planted);
      Status st = row.run(base_);
      EXPECT_FALSE(st.ok());
      if (st.ok()) continue;
      EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput) << st.error().text();
      EXPECT_NE(st.error().text().find(quoted_form(base_ / row.planted)), std::string::npos) << st.error().text();
      EXPECT_EQ(st.error().text().find("s3cret"), std::string::npos);
      expect_outside_untouched();
    }
  }
}

// Writes and removals replace or remove what stands at the last name itself, never what it points to; an
// owner change of a tree changes links themselves.
TEST_F(Confined, ReplacesAndRemovesLinksThemselves) {
  for (Plant p : orvik::testing::kPlants) {
    SCOPED_TRACE(plant_name(p));
    fs::remove_all(base_);
    fs::create_directories(base_ / "tree" / "deep");
    plant(p, base_ / "conf");
    plant(p, base_ / "pid");
    plant(p, base_ / "tree" / "deep" / "x");

    ASSERT_TRUE(confined::write_file(base_, "conf", "port 1\n", 0640, confined::Owner::Account).ok());
    EXPECT_EQ(read_text(base_ / "conf"), "port 1\n");
    EXPECT_EQ(mode_of(base_ / "conf"), 0640u);
    ASSERT_TRUE(confined::give_to(confined::Owner::Account, base_, {}, confined::Reach::Tree).ok());
    if (::geteuid() == 0) {
      const passwd* account = ::getpwnam("orvik");
      ASSERT_NE(account, nullptr);
      EXPECT_EQ(owner_of(base_ / "conf"), account->pw_uid);
      EXPECT_EQ(owner_of(base_ / "tree" / "deep"), account->pw_uid);
      EXPECT_EQ(owner_of(base_ / "tree" / "deep" / "x"), account->pw_uid);  // the link itself
    }
    ASSERT_TRUE(confined::remove_file(base_, "pid").ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "pid")));
    ASSERT_TRUE(confined::remove_tree(base_, "tree").ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "tree")));
    // No temporary sibling stays behind.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(base_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"conf"});
    expect_outside_untouched();
    // The base itself goes from its parent.
    ASSERT_TRUE(confined::remove_tree(base_).ok());
    EXPECT_FALSE(fs::exists(base_));
    EXPECT_TRUE(confined::remove_tree(base_).ok());  // nothing left: nothing to do
    EXPECT_TRUE(confined::remove_file(base_, "pid").ok());
  }
}

// The tail read backwards from the end is exactly last_n_lines of the whole text.
TEST_F(Confined, LastLinesAreLastNLinesOfTheWholeText) {
  std::string long_text;  // lines across the 64 KiB blocks the reader goes back by, CRLF on some
  for (int i = 0; i < 30000; ++i) long_text += std::string(static_cast<std::size_t>(i % 17), 'x') + (i % 3 ? "\r\n" : "\n");
  const std::vector<std::string> texts{
      "",          "\n",         "\n\n\n",      "a",           "a\n",          "a\r\nb\r\nc\r\n", "a\r\nb\r\nc",
      "a\nb",      "a\n\nb\n",   "a\rb\nc\n",   "x\na\rb\nc\n", "one\ntwo\r\nthree", "\r\n\r\n",  "\r",
      "tail\r",    "é\nü\n∑\n",  long_text,     long_text + "no end"};
  const std::vector<std::uint64_t> counts{0, 1, 2, 3, 5, 100, 29999, 30000, 30001, 18446744073709551615ull};
  const fs::path file = base_ / "log";
  for (const std::string& text : texts) {
    write_text(file, text);
    for (std::uint64_t n : counts) {
      auto got = confined::read_last_lines(base_, "log", n);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, file_system::last_n_lines(text, n)) << "n=" << n << " of " << text.substr(0, 40);
    }
  }
}

// The cap bounds what is held: all of a larger file, or last lines that are larger, are refused by name.
TEST_F(Confined, LastLinesStayWithinTheCap) {
  struct Case {
    std::string text;
    std::uint64_t lines;
    std::size_t cap;
    std::string want;  // empty with `refused`
    bool refused = false;
  };
  const std::vector<Case> cases{
      {"0123456789", 0, 10, "0123456789"},          // all of a file exactly at the cap
      {"0123456789A", 0, 10, "", true},             // one byte more
      {"aaaaaaaaaaaa\nlast\n", 1, 10, "last\n"},    // a file above the cap, its last line below
      {"aaaaaaaaaaaa\nb\r\nc\r\n", 2, 10, "b\nc\n"},
      {"aaaaaaaaaaaa\n12345678\n", 1, 9, "12345678\n"},  // the answer exactly at the cap
      {"aaaaaaaaaaaa\n123456789\n", 1, 9, "", true},
      {"aaaaaaaaaaaa\nb\nc\n", 3, 10, "", true},    // the lines asked for reach past the cap
      {"no line end at all, longer than the cap", 1, 10, "", true},
      {"", 0, 0, ""},
      {"", 3, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " lines " + std::to_string(c.lines));
    write_text(base_ / "log", c.text);
    auto got = confined::read_last_lines(base_, "log", c.lines, c.cap);
    if (c.refused) {
      EXPECT_FALSE(got.ok());
      if (got.ok()) continue;
      EXPECT_EQ(got.error().kind, IoErrorKind::InvalidData);
      EXPECT_NE(got.error().text().find(quoted_form(base_ / "log")), std::string::npos) << got.error().text();
      EXPECT_NE(got.error().text().find("more than " + std::to_string(c.cap) + " bytes"), std::string::npos);
    } else {
      EXPECT_TRUE(got.ok()) << got.error().text();
      if (got.ok()) {
        EXPECT_EQ(*got, c.want);
      }
    }
  }
  // Text that is not UTF-8 in what is answered is the read error; before it, it is never read.
  write_text(base_ / "log", "\xff\xfe\nok\n\xc3(\n");
  auto bad = confined::read_last_lines(base_, "log", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "stream did not contain valid UTF-8");
  write_text(base_ / "log", "\xff\xfe\nok\n");
  auto tail = confined::read_last_lines(base_, "log", 1);
  ASSERT_TRUE(tail.ok()) << tail.error().text();
  EXPECT_EQ(*tail, "ok\n");
}

// A sparse log far larger than the cap: one line from its end, and all of it refused at once.
TEST_F(Confined, LargeLogIsReadFromItsEnd) {
  const fs::path file = base_ / "big.log";
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);  // 4 GiB of holes
    ASSERT_EQ(::pwrite(fd, "\nlast line\n", 11, off_t{1} << 32), 11);
    ::close(fd);
  }
  auto one = confined::read_last_lines(base_, "big.log", 1);
  ASSERT_TRUE(one.ok()) << one.error().text();
  EXPECT_EQ(*one, "last line\n");
  auto all = confined::read_last_lines(base_, "big.log", 0);
  ASSERT_FALSE(all.ok());
  EXPECT_NE(all.error().text().find(std::to_string(confined::kLogAnswerCap)), std::string::npos);
}

// A chain of `levels` directories "d" below `top`: the path of its deepest.
fs::path chain_end(const fs::path& top, std::size_t levels) {
  fs::path p = top;
  for (std::size_t i = 0; i < levels; ++i) p /= "d";
  return p;
}

// Trees the account builds, of any depth: down to the bound they are walked whole; one level more, or
// twenty thousand, end in an error naming the first directory too deep, and the walk holds no more than the
// bound's worth of descriptors and memory (the program lives; the stack of a recursive walk would not). A
// removal goes to any depth within the same bound: the rest of the chain is moved up and removed from there.
TEST_F(Confined, TreesAreWalkedDownToTheDepthBoundAndRemovedAtAnyDepth) {
  using confined::Owner;
  const fs::path tree = base_ / "tree";
  const fs::path copies = temp_.path() / "copies";
  struct Row {
    std::string what;
    std::function<Status()> run;
    std::function<void(std::size_t levels)> check;  // after a whole walk
    bool any_depth = false;                          // a removal
  };
  const auto gone = [&](std::size_t) { EXPECT_FALSE(fs::exists(fs::symlink_status(tree))); };
  // The removals last: each takes the chain, which the next row has to build again.
  const std::vector<Row> rows{
      {"give the tree away", [&] { return confined::give_to(Owner::Account, base_, "tree", confined::Reach::Tree); },
       [&](std::size_t levels) {
         if (::geteuid() != 0) return;
         const passwd* account = ::getpwnam("orvik");
         ASSERT_NE(account, nullptr);
         EXPECT_EQ(owner_of(chain_end(tree, levels)), account->pw_uid);
         EXPECT_EQ(owner_of(chain_end(tree, levels) / "f"), account->pw_uid);
       }},
      {"copy the tree", [&] { return confined::copy_tree(tree, copies, "copy"); },
       [&](std::size_t levels) { EXPECT_EQ(read_text(chain_end(copies / "copy", levels) / "f"), "bottom"); }},
      {"remove the tree", [&] { return confined::remove_tree(base_, "tree"); }, gone, true},
      {"remove the tree by its path", [&] { return file_system::remove_tree_or_err(tree); }, gone, true},
  };
  std::size_t built = 0;  // the levels of the chain that stands
  for (const std::size_t levels : {confined::kMaxTreeDepth, confined::kMaxTreeDepth + 1, std::size_t{20000}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what + ", " + std::to_string(levels) + " levels");
      // A walk that fails leaves the chain standing (only directories, removed after what is below them):
      // the next row walks it again. Removing a deep chain takes seconds here.
      orvik::testing::remove_chain(copies / "copy");
      fs::create_directories(copies);
      if (built != levels || !fs::exists(tree)) {
        orvik::testing::remove_chain(tree);
        ASSERT_TRUE(orvik::testing::make_chain(tree, levels));
        built = levels;
      }
      if (levels == confined::kMaxTreeDepth) write_text(chain_end(tree, levels) / "f", "bottom");
      Status st = row.run();
      if (levels == confined::kMaxTreeDepth || row.any_depth) {
        ASSERT_TRUE(st.ok()) << st.error().text();
        row.check(levels);
      } else {
        EXPECT_FALSE(st.ok());
        if (st.ok()) continue;
        EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput) << st.error().text();
        const std::string text = st.error().text();
        EXPECT_NE(text.find(quoted_form(chain_end(tree, confined::kMaxTreeDepth + 1)) + " lies more than " +
                            std::to_string(confined::kMaxTreeDepth) + " directories below "),
                  std::string::npos)
            << text.substr(0, 600);
        EXPECT_TRUE(fs::is_directory(chain_end(tree, confined::kMaxTreeDepth)));  // nothing removed on the way
      }
      expect_outside_untouched();
    }
  }
  orvik::testing::remove_chain(tree);
  orvik::testing::remove_chain(copies / "copy");
}

// A tree far deeper than a walk goes, with links to what lies outside at its top, at the bound and at its
// bottom: removed whole, every link itself, nothing it points to.
TEST_F(Confined, RemovalGoesToAnyDepthAndFollowsNoLink) {
  const fs::path tree = base_ / "tree";
  const fs::path up = base_ / "tree.up";
  // The chain is built from its bottom, one level above the other, as no path reaches that deep.
  fs::create_directories(tree);
  for (const std::size_t levels : {std::size_t{5000} - confined::kMaxTreeDepth - 1, std::size_t{1},
                                   confined::kMaxTreeDepth, std::size_t{0}}) {
    write_text(tree / "f", "x");
    fs::create_directory_symlink(outside_dir_, tree / "dir-link");
    fs::create_symlink(secret_, tree / "file-link");
    // More than the chain at one level: several directories move up from it.
    for (const char* side : {"side-1", "side-2"}) ASSERT_TRUE(orvik::testing::make_chain(tree / side, 3));
    for (std::size_t i = 0; i < levels; ++i) {
      fs::create_directory(up);
      fs::rename(tree, up / "d");
      fs::rename(up, tree);
    }
  }
  Status st = confined::remove_tree(base_, "tree");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::is_empty(base_));
  expect_outside_untouched();
}

// The account renames, swaps and adds entries while a removal runs, acting as the removal first opens a
// directory (held there until it is done): whatever stands at the top's name goes all the same, every link
// is removed as a link, and what a link points to stays.
TEST_F(Confined, RemovalGoesOnWhenEntriesChangeUnderIt) {
  const fs::path tree = base_ / "tree";
  const fs::path moved_top = base_ / "tree.moved";
  const auto link_outside = [this](const fs::path& at) { fs::create_directory_symlink(outside_dir_, at); };
  struct Row {
    std::string what;
    std::function<void()> build;
    fs::path watched;  // the directory whose first open the account acts on
    std::function<void()> act;
  };
  const std::vector<Row> rows{
      {"a directory swapped for a link once entered",
       [&] {
         write_text(tree / "a" / "f", "x");
         write_text(tree / "a" / "sub" / "f", "x");
       },
       tree / "a",
       [&] {
         fs::rename(tree / "a", tree / "a.moved");
         link_outside(tree / "a");
       }},
      {"a directory swapped for a link before it is entered", [&] { write_text(tree / "a" / "x" / "f", "x"); },
       tree / "a",
       [&] {
         fs::rename(tree / "a" / "x", tree / "x.moved");
         link_outside(tree / "a" / "x");
       }},
      {"entries made in directories the removal is listing", [&] { write_text(tree / "a" / "b" / "f", "x"); },
       tree / "a" / "b",
       [&] {
         write_text(tree / "late" / "deeper" / "f", "x");
         write_text(tree / "a" / "late" / "f", "x");
         link_outside(tree / "a" / "b" / "late-link");
       }},
      {"the chain below the depth bound swapped for a link",
       [&] { ASSERT_TRUE(orvik::testing::make_chain(tree, confined::kMaxTreeDepth + 3)); },
       chain_end(tree, confined::kMaxTreeDepth),
       [&] {
         const fs::path below = chain_end(tree, confined::kMaxTreeDepth + 1);
         fs::rename(below, below.parent_path() / "d.moved");
         link_outside(below);
       }},
      {"the top swapped for a link once opened", [&] { write_text(tree / "a" / "f", "x"); }, tree,
       [&] {
         fs::rename(tree, moved_top);
         link_outside(tree);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    orvik::testing::remove_chain(tree);
    fs::remove_all(moved_top);
    row.build();
    orvik::testing::OnFirstOpen account({row.watched}, row.act);
    ASSERT_TRUE(account.ready()) << "fanotify permission events are needed (root)";
    Status st = confined::remove_tree(base_, "tree");
    EXPECT_TRUE(st.ok()) << st.error().text();
    EXPECT_TRUE(account.acted());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    // The top the account moved away is no longer the removal's: emptied before that was seen, it stays.
    if (fs::exists(moved_top)) EXPECT_TRUE(fs::is_empty(moved_top));
    expect_outside_untouched();
  }
}

// An entry that cannot go, even for root, ends a removal by way of a temporary sibling with an error naming
// it and the sibling that stays; once it can go, the start-up's sweep removes the sibling.
TEST_F(Confined, RemovalThatFailsNamesWhatStaysForTheNextStart) {
  const fs::path tree = base_ / "tree";
  struct Row {
    std::string what;
    fs::path rel;  // what cannot go, below the tree
    std::function<bool(const fs::path&)> hold;
    std::function<void(const fs::path&)> release;
  };
  const std::vector<Row> rows{
      {"a mount point", "a/mnt",
       [](const fs::path& p) {
         fs::create_directories(p);
         return ::mount("tmpfs", p.c_str(), "tmpfs", 0, "size=1m") == 0;
       },
       [](const fs::path& p) { ::umount2(p.c_str(), MNT_DETACH); }},
      {"an immutable file", "a/f",
       [](const fs::path& p) {
         write_text(p, "x");
         return orvik::testing::set_immutable(p, true);
       },
       [](const fs::path& p) { orvik::testing::set_immutable(p, false); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_text(tree / "b" / "f", "x");
    ASSERT_TRUE(row.hold(tree / row.rel)) << "needs root and a file system that can";
    Status st = file_system::backup_or_purge_dir(tree, true);
    // Where the tree went: its one temporary sibling.
    fs::path aside;
    for (const auto& e : fs::directory_iterator(base_))
      if (e.path().filename().string().starts_with(".tree.removed-")) aside = e.path();
    // Released before anything is checked, so that the temporary root can go whatever the checks find.
    row.release((aside.empty() ? tree : aside) / row.rel);
    ASSERT_FALSE(st.ok());
    ASSERT_FALSE(aside.empty());
    EXPECT_FALSE(fs::exists(tree));
    const std::string text = st.error().text();
    EXPECT_NE(text.find("remove_dir_all " + quoted_form(tree) + ": "), std::string::npos) << text;
    EXPECT_NE(text.find(quoted_form(aside / row.rel)), std::string::npos) << text;
    EXPECT_NE(text.find("what is left of it stays as " + quoted_form(aside)), std::string::npos) << text;
    EXPECT_EQ(file_system::remove_temporary_leftovers(temp_.path()), 1);
    EXPECT_FALSE(fs::exists(aside));
  }
}

// A file with a second name (a hard link the account made to a file of root's) is refused by name wherever
// it would be read, handed over or given a mode; the file it shares its data with keeps content, mode and
// owner.
TEST_F(Confined, FilesWithASecondNameAreRefused) {
  using confined::Owner;
  struct Row {
    std::string what;
    fs::path planted;  // absolute
    std::function<Status()> run;
  };
  const fs::path src = temp_.path() / "src";
  write_text(src / "conf" / "nginx.conf", "events {}\n");
  auto status_of = [](auto result) -> Status {
    if (result.ok()) return Ok();
    return result.error();
  };
  const std::vector<Row> rows{
      {"read a file", base_ / "f", [&] { return status_of(confined::read_file(base_, "f")); }},
      {"read text", base_ / "f", [&] { return status_of(confined::read_text(base_, "f")); }},
      {"last lines", base_ / "f", [&] { return status_of(confined::read_last_lines(base_, "f", 1)); }},
      {"all lines", base_ / "f", [&] { return status_of(confined::read_last_lines(base_, "f", 0)); }},
      {"give a file away with a mode", base_ / "f",
       [&] { return confined::give_to(Owner::Account, base_, "f", confined::Reach::Itself, 0644); }},
      {"give a tree away", base_ / "data" / "deep" / "f",
       [&] { return confined::give_to(Owner::Account, base_, {}, confined::Reach::Tree); }},
      {"copy a tree that holds one", src / "conf" / "mime.types",
       [&] { return confined::copy_tree(src / "conf", base_, "conf"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(base_);
    fs::create_directories(base_);
    plant(Plant::HardLinkToRootOnlyFile, row.planted);
    ASSERT_EQ(fs::hard_link_count(secret_), 2u);
    Status st = row.run();
    EXPECT_FALSE(st.ok());
    if (!st.ok()) {
      EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput) << st.error().text();
      EXPECT_NE(st.error().text().find(quoted_form(row.planted) + " has 2 hard links"), std::string::npos)
          << st.error().text();
      EXPECT_EQ(st.error().text().find("s3cret"), std::string::npos);
    }
    expect_outside_untouched();
    fs::remove(row.planted);
    // The file it shares its data with is our own again: everything here might chown or chmod it, so the
    // next row starts from it as it was.
    fs::permissions(secret_, fs::perms(0600));
    ASSERT_EQ(::chown(secret_.c_str(), ::geteuid(), ::getegid()), 0);
  }
}

}  // namespace
