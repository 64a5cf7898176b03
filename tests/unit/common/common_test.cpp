#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/io_error.h"
#include "common/path_text.h"
#include "logging/log.h"

using namespace orvik;

TEST(IoErrorTest, LocatedErrorNamesTheRaisingSourceFileRelativeToTheRoot) {
  IoError e = io_error(IoErrorKind::NotFound, "boom");
  EXPECT_EQ(e.kind, IoErrorKind::NotFound);
  int line = __LINE__ - 2;
  EXPECT_EQ(e.message, "[tests/unit/common/common_test.cpp:" + std::to_string(line) + "] boom");
}

TEST(IoErrorTest, SystemErrorsMapToKindsAndKeepTheirCode) {
  struct Case { int err; IoErrorKind kind; } cases[] = {
      {ENOENT, IoErrorKind::NotFound}, {EACCES, IoErrorKind::PermissionDenied},
      {EADDRINUSE, IoErrorKind::AddrInUse}, {EEXIST, IoErrorKind::AlreadyExists},
      {ENOTCONN, IoErrorKind::NotConnected}, {EIO, IoErrorKind::Other}};
  for (const auto& c : cases) {
    IoError e = IoError::from_errno(c.err);
    EXPECT_EQ(e.kind, c.kind) << c.err;
    EXPECT_NE(e.message.find("(os error " + std::to_string(c.err) + ")"), std::string::npos);
  }
}

TEST(PathTextTest, QuotedAndPlainForms) {
  struct Case { std::string in, quoted, plain; } cases[] = {
      {"/a/b", "\"/a/b\"", "/a/b"},
      {"C:\\x\\y", "\"C:\\\\x\\\\y\"", "C:\\x\\y"},
      {"a\"b", "\"a\\\"b\"", "a\"b"},
      {"a\nb", "\"a\\nb\"", "a\nb"},
      {std::string("bad\xff"), "\"bad\\xFF\"", "not_valid_path"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_form(c.in), c.quoted) << c.in;
    EXPECT_EQ(plain_form(c.in), c.plain) << c.in;
  }
}

TEST(AtomicFileTest, ReplacesContentAndAppliesMode) {
  auto dir = std::filesystem::temp_directory_path() / ("orvik-atomic-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto f = dir / "x.toml";
  ASSERT_TRUE(write_file_atomic(f, "one", 0600).ok());
  ASSERT_TRUE(write_file_atomic(f, "two", 0600).ok());
  std::ifstream in(f);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(s, "two");
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
  // A directory where the parent should be: an error, nothing written.
  auto blocked = dir / "file-not-dir";
  std::ofstream(blocked) << "x";
  EXPECT_FALSE(write_file_atomic(blocked / "y", "z").ok());
  std::filesystem::remove_all(dir);
}

TEST(LogCaptureTest, CollectsRecordsWithoutABackend) {
  log::Capture cap;
  log::info("orvik_bus::test", "hello {}", 42);
  EXPECT_TRUE(cap.contains(log::Level::Info, "hello 42"));
  EXPECT_EQ(cap.lines().at(0).target, "orvik_bus::test");
}
