// The station identity file: creation, validation on every load, rename, and writes that never leave half a file.
#include "station/identity.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/path_text.h"
#include "logging/log.h"
#include "support/files.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;
using orvik::IoErrorKind;
using orvik::testing::read_text;
using orvik::testing::write_text;
using orvik::station::StationIdentity;
using orvik::station::load_or_create_identity;
using orvik::station::rename_identity;
using orvik::station::write_identity;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
const std::regex kGeneratedName("^orvik-[0-9a-f]{8}$");

class StationIdentityTest : public ::testing::Test {
 protected:
  orvik::testing::TempRoot temp_;
  fs::path base_ = temp_.base(), dir_ = temp_.path() / "runtime", file_ = dir_ / "station_identity.toml";
};

// The first load creates both the runtime directory and the file; the second load must read that
// file back and neither rewrite it nor log a creation.
TEST_F(StationIdentityTest, FirstLoadCreatesDirectoryAndIdentityThatLaterLoadsReturnUnchanged) {
  orvik::log::Capture capture;
  auto first = load_or_create_identity(dir_);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(std::regex_match(first->uuid, kUuidV4)) << first->uuid;
  EXPECT_TRUE(std::regex_match(first->name, kGeneratedName)) << first->name;
  // The stored file holds the uuid line and then the name line, each ending in a newline, and no
  // other text.
  EXPECT_EQ(read_text(file_), "uuid = \"" + first->uuid + "\"\nname = \"" + first->name + "\"\n");
  EXPECT_TRUE(capture.contains(orvik::log::Level::Info,
                               "created station identity uuid=" + first->uuid + " name=" + first->name));
  // Only the identity file is left in the directory, so creation leaves no temporary file behind.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"station_identity.toml"});

  // The modification time is recorded here so the later comparison can show that a plain load does
  // not write the file again.
  auto before = fs::last_write_time(file_);
  capture.clear();
  auto second = load_or_create_identity(dir_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(fs::last_write_time(file_), before);
  EXPECT_FALSE(capture.contains("created station identity"));
}

TEST_F(StationIdentityTest, FreshInstallationsDrawIndependentValues) {
  std::set<std::string> uuids, names;
  int name_equals_uuid_prefix = 0;
  // Twenty separate directories each start empty, so every iteration creates a new identity.
  for (int i = 0; i < 20; ++i) {
    fs::path dir = base_ / ("install" + std::to_string(i));
    auto id = load_or_create_identity(dir);
    ASSERT_TRUE(id.ok());
    uuids.insert(id->uuid);
    names.insert(id->name);
    // substr(6) skips the "orvik-" prefix; if the name were copied from the uuid's first eight hex
    // digits, this would match, so a count of zero shows the name is drawn separately.
    if (id->name.substr(6) == id->uuid.substr(0, 8)) ++name_equals_uuid_prefix;
  }
  EXPECT_EQ(uuids.size(), 20u);
  // A name carries only eight hex digits, so one repeat among twenty is tolerated, while every
  // uuid must differ.
  EXPECT_GE(names.size(), 19u);
  EXPECT_EQ(name_equals_uuid_prefix, 0);
}

// A file that parses is returned exactly as stored: key order, unknown keys and tables, and
// surrounding spaces make no difference.
TEST_F(StationIdentityTest, FilesThatLoadAsStored) {
  struct Case {
    const char* what;
    std::string content;
    StationIdentity expected;
  };
  // No uuid syntax is checked and no trimming is applied to stored values; both TOML literal and
  // escaped strings are decoded to their text.
  const std::vector<Case> cases = {
      {"keys in the other order", "name = \"st-1\"\nuuid = \"u-1\"\n", {"u-1", "st-1"}},
      {"further keys and tables", "x = 1\nuuid = \"u\"\nname = \"n\"\n[extra]\ny = \"z\"\n", {"u", "n"}},
      {"uuid without UUID syntax, spaces kept", "uuid = \"  not a uuid \"\nname = \" n \"\n",
       {"  not a uuid ", " n "}},
      {"literal and escaped strings", "uuid = 'a\\b'\nname = \"q\\\"uote\\u00e9\"\n", {"a\\b", "q\"uote\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same file, so the cases do not depend on one another or on their
    // order.
    write_text(file_, c.content);
    auto id = load_or_create_identity(dir_);
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(*id, c.expected);
    EXPECT_EQ(read_text(file_), c.content);  // loading never rewrites
  }
}

// Every invalid file fails as InvalidData, with a message that starts with a fixed prefix and then
// the quoted file path.
TEST_F(StationIdentityTest, InvalidFilesFailTheSameWayEveryTimeAndStayUntouched) {
  struct Case {
    const char* what;
    std::string content;
    IoErrorKind kind;
    std::string message_start;  // after the file path
    std::string message_part;
  };
  const std::string parse = "parse station identity ";
  // Blank values are judged after trimming, including non-ASCII spaces, and get their own message;
  // missing keys, wrong types, repeated keys and syntax errors use the parse prefix; bytes that
  // are not UTF-8 use the read prefix.
  const std::vector<Case> cases = {
      {"empty uuid", "uuid = \"\"\nname = \"n\"\n", IoErrorKind::InvalidData, "station identity at ", " has empty uuid or name"},
      {"blank name", "uuid = \"u\"\nname = \"   \"\n", IoErrorKind::InvalidData, "station identity at ", " has empty uuid or name"},
      {"name of Unicode spaces", "uuid = \"u\"\nname = \"\\u3000\\u00a0\"\n", IoErrorKind::InvalidData,
       "station identity at ", " has empty uuid or name"},
      {"name missing", "uuid = \"u\"\n", IoErrorKind::InvalidData, parse, "missing field `name`"},
      {"uuid missing", "name = \"n\"\n", IoErrorKind::InvalidData, parse, "missing field `uuid`"},
      {"uuid not a string", "uuid = 5\nname = \"n\"\n", IoErrorKind::InvalidData, parse, "`uuid`"},
      {"name a table", "uuid = \"u\"\n[name]\na = 1\n", IoErrorKind::InvalidData, parse, "`name`"},
      {"repeated key", "uuid = \"u\"\nname = \"a\"\nname = \"b\"\n", IoErrorKind::InvalidData, parse, "line 3"},
      {"not TOML", "uuid = \"u\nname = secret-value\n", IoErrorKind::InvalidData, parse, "TOML parse error"},
      {"empty file", "", IoErrorKind::InvalidData, parse, "missing field `uuid`"},
      {"not UTF-8", "uuid = \"u\"\nname = \"\xff\xfe\"\n", IoErrorKind::InvalidData, "read station identity ",
       "valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(file_, c.content);
    // Two rounds show that a failed load neither repairs nor replaces the file, so the second
    // attempt meets the same content and gives the same error.
    for (int round = 0; round < 2; ++round) {
      auto id = load_or_create_identity(dir_);
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().kind, c.kind);
      const std::string& msg = id.error().text();
      // rfind at position 0 checks that the message begins with the case's prefix followed
      // directly by the quoted path.
      EXPECT_EQ(msg.rfind(c.message_start + orvik::quoted_form(file_), 0), 0u) << msg;
      EXPECT_NE(msg.find(c.message_part), std::string::npos) << msg;
      // The reader's text never quotes the file's lines: they may hold anything.
      EXPECT_EQ(msg.find("secret-value"), std::string::npos) << msg;
      // A failed rename reports the same fault.
      auto renamed = rename_identity(dir_, "other");
      // Rename reads the stored identity first, so it fails with the load's exact text instead of
      // writing a new file.
      ASSERT_FALSE(renamed.ok());
      EXPECT_EQ(renamed.error().text(), msg);
      EXPECT_EQ(read_text(file_), c.content);
    }
  }
}

// Rename trims the new name, rewrites the file with only uuid and name in that order, and drops
// unknown keys such as extra.
TEST_F(StationIdentityTest, RenameTrimsStoresAndKeepsTheUuid) {
  write_text(file_, "name = \"old\"\nextra = true\nuuid = \"u-1\"\n");
  orvik::log::Capture capture;
  auto renamed = rename_identity(dir_, " \t new name \n");
  ASSERT_TRUE(renamed.ok()) << renamed.error().text();
  EXPECT_EQ(*renamed, (StationIdentity{"u-1", "new name"}));
  EXPECT_EQ(read_text(file_), "uuid = \"u-1\"\nname = \"new name\"\n");
  EXPECT_TRUE(capture.contains(orvik::log::Level::Info, "station renamed to new name"));

  // Names that need quoting read back as written.
  for (std::string name : {"a \"quoted\" name", "back\\slash", "it's", "caf\xC3\xA9 \xE2\x98\x95", "'''\"\"\""}) {
    // Each name needs quoting or escaping in TOML; a load after the rename must return it byte for
    // byte along with the original uuid.
    SCOPED_TRACE(name);
    auto r = rename_identity(dir_, name);
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto again = load_or_create_identity(dir_);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(*again, (StationIdentity{"u-1", name}));
  }
  // After six renames only the identity file is present, so no temporary file survives a
  // successful write.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"station_identity.toml"});
}

TEST_F(StationIdentityTest, RefusedNamesLeaveTheFileAlone) {
  write_text(file_, "uuid = \"u\"\nname = \"keep\"\n");
  struct Case {
    std::string name;
    std::string message;
  };
  // A name is refused when it is empty after trimming, when it holds control characters anywhere,
  // when it is longer than 128 bytes, or when it is not valid UTF-8; each refusal is InvalidInput
  // with an exact message.
  const std::vector<Case> cases = {
      {"", "station name must not be empty"},
      {"   \t\n", "station name must not be empty"},
      {"\xE3\x80\x80", "station name must not be empty"},  // ideographic space
      {"line\nbreak", "station name must not contain control characters"},
      {"esc\x1b[31m", "station name must not contain control characters"},
      {"del\x7f", "station name must not contain control characters"},
      {"c1\xC2\x9b", "station name must not contain control characters"},
      {std::string(129, 'x'), "station name must not be longer than 128 bytes"},
      {"bad \xff utf8", "station name must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = rename_identity(dir_, c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_EQ(read_text(file_), "uuid = \"u\"\nname = \"keep\"\n");
  }
  // 128 bytes is an inclusive limit: this name is accepted, while the 129-byte name above is
  // refused.
  auto longest = rename_identity(dir_, std::string(128, 'x'));
  EXPECT_TRUE(longest.ok());
}

// With no file present, rename first creates an identity with a fresh uuid and then applies the
// name.
TEST_F(StationIdentityTest, RenameWithoutFileCreatesAnIdentityFirst) {
  auto r = rename_identity(dir_, "fresh");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(std::regex_match(r->uuid, kUuidV4));
  EXPECT_EQ(r->name, "fresh");
  // A later load returns the same identity, so the rename was stored and not only returned.
  auto loaded = load_or_create_identity(dir_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, *r);
}

TEST_F(StationIdentityTest, FileSystemFaultsAreReported) {
  // The runtime directory is a regular file.
  write_text(dir_, "not a directory");
  // A regular file at the directory path makes creation fail; only the failure itself is checked,
  // not its text.
  auto blocked = load_or_create_identity(dir_);
  ASSERT_FALSE(blocked.ok());
  // Removing that file frees the path, so the identity file can be created as a directory below
  // it.
  fs::remove(dir_);

  // The identity file is a directory: reading fails with the system's error.
  fs::create_directories(file_);
  auto unreadable = load_or_create_identity(dir_);
  ASSERT_FALSE(unreadable.ok());
  // The message is "read station identity", then the quoted path and a colon, then the system's
  // own error text.
  EXPECT_EQ(unreadable.error().text().rfind("read station identity " + orvik::quoted_form(file_) + ": ", 0), 0u)
      << unreadable.error().text();
  // The failed load neither removed nor replaced the directory standing at the file's path.
  EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(StationIdentityTest, FailedWriteKeepsThePreviousFileWhole) {
  write_text(file_, "uuid = \"u\"\nname = \"before\"\n");
  // A directory where the temporary file's rename must land: the write fails at the very end.
  fs::path target = dir_ / "occupied";
  // The target is a non-empty directory, so renaming the temporary file onto it fails at the final
  // step, after the data has been written.
  fs::create_directories(target / "inside");
  auto w = write_identity(target, StationIdentity{"u", "after"});
  ASSERT_FALSE(w.ok());
  // The write error names the target path that was asked for, not the path of the temporary file.
  EXPECT_EQ(w.error().text().rfind("write station identity " + orvik::quoted_form(target) + ": ", 0), 0u)
      << w.error().text();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // No temporary file is left behind and the real file is untouched.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"occupied", "station_identity.toml"}));
  EXPECT_EQ(read_text(file_), "uuid = \"u\"\nname = \"before\"\n");

  // A successful write replaces the file in one step.
  ASSERT_TRUE(write_identity(file_, StationIdentity{"u", "after"}).ok());
  EXPECT_EQ(read_text(file_), "uuid = \"u\"\nname = \"after\"\n");
  // After a successful write the listing is unchanged, so the temporary file was renamed onto the
  // real one.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"occupied", "station_identity.toml"}));
}

}  // namespace
