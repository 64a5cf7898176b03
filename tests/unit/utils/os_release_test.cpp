/*
 * Checks how the os-release text reader behaves. parse_line extracts a value. parse and verdict
 * turn whole file content into a supported-distro verdict. parse fills the named fields and the
 * extra map. get_linux_distro reads a real file and reports and logs failures. The cases are
 * tables, so each failing expectation prints the input that produced it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "logging/log.h"
#include "support/files.h"
#include "support/temp_root.h"
#include "utils/os_release.h"

using namespace orvik;
using namespace orvik::os_release;
using orvik::testing::write_text;
namespace fs = std::filesystem;

// A skip of 3 is the length of "ID=", so parse_line sees the text after the key. The cases show
// that surrounding blanks are trimmed first. A quote pair is removed only when the first and last
// characters are the same quote character, and only the outermost pair goes.
TEST(OsReleaseTest, ParseLineTrimsAndRemovesOnePairOfQuotes) {
  struct Case { std::string line; size_t skip; std::string want; } cases[] = {
      {"ID=debian", 3, "debian"},
      {"ID=\"ubuntu\"", 3, "ubuntu"},
      {"ID='debian'", 3, "debian"},
      {"ID=  \"spaced\"  ", 3, "spaced"},
      {"ID=\"jammy", 3, "\"jammy"},       // quote only at the start stays
      {"ID=\"mixed'", 3, "\"mixed'"},     // different quotes stay
      {"ID=\"\"x\"\"", 3, "\"x\""},       // only one pair removed
      {"ID=\"\"", 3, ""},
      {"ID=\"", 3, "\""},                 // a lone quote stays as it is
      {"ID=", 3, ""},
      {"ID", 3, ""},                      // nothing after the key
  };
  for (const auto& c : cases) EXPECT_EQ(parse_line(c.line, c.skip), c.want) << c.line;
}

// Only an exact lower-case ID with a matching VERSION_CODENAME is accepted. "Ubuntu" fails, and so
// does a VERSION_ID without a codename. A blank before '=' makes the key something other than ID.
// An unmatched quote keeps "\"jammy", which then fails. Leading blanks, tabs and CRLF endings are
// tolerated. When a key repeats, the later ubuntu/debian pair decides.
TEST(OsReleaseTest, VerdictFromFileContent) {
  struct Case { std::string text; SupportedDistro want; } cases[] = {
      {"ID=\"ubuntu\"\nVERSION_CODENAME=jammy\n", SupportedDistro::Ubuntu22_04},
      {"ID='debian'\nVERSION_CODENAME=\"bookworm\"\n", SupportedDistro::Debian12},
      {"ID=Ubuntu\nVERSION_CODENAME=jammy\n", SupportedDistro::NotSupported},
      {"ID=ubuntu\nVERSION_CODENAME=noble\n", SupportedDistro::NotSupported},
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n", SupportedDistro::NotSupported},
      {"   ID=debian\n\tVERSION_CODENAME=bookworm   \n", SupportedDistro::Debian12},
      {"ID =debian\nVERSION_CODENAME=bookworm\n", SupportedDistro::NotSupported},
      {"ID=ubuntu\nVERSION_CODENAME=\"jammy\n", SupportedDistro::NotSupported},
      {"ID=debian\r\nVERSION_CODENAME=bookworm\r\n", SupportedDistro::Debian12},
      {"ID=ubuntu\nVERSION_CODENAME=jammy\nID=debian\nVERSION_CODENAME=bookworm", SupportedDistro::Debian12},
      {"ID=debian\nVERSION_CODENAME=bookw\xff\xfe\nVERSION_CODENAME=bookworm\n", SupportedDistro::Debian12},
      {"ID=debian\nVERSION_CODENAME=bookworm\nVERSION_CODENAME=bo\xffkworm\n", SupportedDistro::Debian12},
      {"", SupportedDistro::NotSupported},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(parse(c.text)), c.want) << c.text;
}

// Keys must match exactly, so "ID =debian" leaves id empty and lands in extra under "ID ". Values
// in extra keep their quotes, as LOGO does, and are split at the first '=' only, as "A=b=c" shows.
// A "# comment=x" line is stored like any other assignment. The empty value and the line without
// '=' do not appear in extra.
TEST(OsReleaseTest, ParseKeepsKnownKeysAndOtherAssignments) {
  OsRelease r = parse(
      "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian 12\"\nVERSION=\"12 (bookworm)\"\nVERSION_ID=\"12\"\n"
      "ID_LIKE=debian\nHOME_URL=\"https://www.debian.org/\"\nID =debian\n# comment=x\nLOGO=\"debian\"\n"
      "EMPTY=\nno equals here\nA=b=c\n");
  EXPECT_EQ(r.name, "Debian GNU/Linux");
  EXPECT_EQ(r.pretty_name, "Debian 12");
  EXPECT_EQ(r.version, "12 (bookworm)");
  EXPECT_EQ(r.version_id, "12");
  EXPECT_EQ(r.id_like, "debian");
  EXPECT_EQ(r.home_url, "https://www.debian.org/");
  EXPECT_EQ(r.id, "");
  std::map<std::string, std::string> want{{"ID ", "debian"}, {"# comment", "x"}, {"LOGO", "\"debian\""}, {"A", "b=c"}};
  EXPECT_EQ(r.extra, want);
}

// Each test gets its own temporary directory. dir_ can use temp_ because members are initialised
// in declaration order.
class OsReleaseFileTest : public ::testing::Test {
 protected:
  orvik::testing::TempRoot temp_;
  fs::path dir_ = temp_.path();
};

// Overwriting the file between calls and getting the new verdict shows that nothing from the first
// read is cached.
TEST_F(OsReleaseFileTest, ReadsTheGivenFileOnEveryCall) {
  fs::path f = dir_ / "os-release";
  write_text(f, "ID=debian\nVERSION_CODENAME=bookworm\n");
  auto r = get_linux_distro(f);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, SupportedDistro::Debian12);
  write_text(f, "ID=\"ubuntu\"\nVERSION_CODENAME=jammy\n");
  r = get_linux_distro(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, SupportedDistro::Ubuntu22_04);
}

// A missing path fails at open. A directory opens but fails at read, which gives a different
// message. Both carry kind Other and the errno text with its number. A fresh Capture per case
// checks that each failure logs the abort line at Error level.
TEST_F(OsReleaseFileTest, UnreadableFileIsAnErrorAndLogged) {
  struct Case { fs::path path; std::string want; } cases[] = {
      {dir_ / "missing", "unable to open file at \"" + (dir_ / "missing").string() +
                             "\": No such file or directory (os error 2)"},
      {dir_, "unable to read file at \"" + dir_.string() + "\": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    auto r = get_linux_distro(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoErrorKind::Other);
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_TRUE(cap.contains(log::Level::Error, "Cannot determine which Linux distro the system is. Aborting ..."));
  }
}
