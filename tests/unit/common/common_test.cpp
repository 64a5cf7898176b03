/*
 * Unit tests for the shared helpers: located and errno-based I/O errors, quoted and bounded
 * renderings of outside text for logs, file writes by atomic replace or exclusive creation,
 * renames that flush the directories they change, capped whole-file reads, the log capture, ASCII
 * text rules, and the names of temporary sibling files. Tests that touch the file system each
 * build their own TempRoot, so no state carries from one test to the next. The rename tests watch
 * directory flushes through an FsyncLog set up before the rename is made.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "common/atomic_file.h"
#include "common/io_error.h"
#include "common/path_text.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "logging/log.h"
#include "support/files.h"
#include "support/fsync_log.h"
#include "support/temp_root.h"

using namespace orvik;

namespace {

// The file's bytes and permission bits.
std::pair<std::string, unsigned> content_and_mode(const std::filesystem::path& f) {
  // Masking with 0777 drops the file-type and special bits, so a regular file stored as 0100600
  // compares as 0600.
  return {orvik::testing::read_text(f), static_cast<unsigned>(orvik::testing::mode_of(f) & 0777)};
}

// Builds long expected strings for the cases below; a count of zero gives an empty string.
std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

}  // namespace

TEST(IoErrorTest, LocatedErrorNamesTheRaisingSourceFileRelativeToTheRoot) {
  IoError e = io_error(IoErrorKind::NotFound, "boom");
  EXPECT_EQ(e.kind, IoErrorKind::NotFound);
  // Subtracting 2 gives the line of the io_error call, so a line added between that call and this
  // one breaks the expected message.
  int line = __LINE__ - 2;
  EXPECT_EQ(e.message, "[tests/unit/common/common_test.cpp:" + std::to_string(line) + "] boom");
}

TEST(IoErrorTest, SystemErrorsMapToKindsAndKeepTheirCode) {
  // EIO has no kind of its own and falls to Other; every case must also keep the raw code in the
  // message as "(os error N)".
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
  // Invalid UTF-8 is escaped byte by byte in the quoted form but turns the whole plain form into
  // "not_valid_path"; valid multibyte text such as the é bytes is kept in both.
  struct Case { std::string in, quoted, plain; } cases[] = {
      {"/a/b", "\"/a/b\"", "/a/b"},
      {"C:\\x\\y", "\"C:\\\\x\\\\y\"", "C:\\x\\y"},
      {"a\"b", "\"a\\\"b\"", "a\"b"},
      {"a\nb", "\"a\\nb\"", "a\nb"},
      {std::string("bad\xff"), "\"bad\\xFF\"", "not_valid_path"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      // A terminal's escape, and the C1 introducer that some terminals act on in UTF-8 too.
      {"a\x1b[31mb", "\"a\\u{1b}[31mb\"", "a\x1b[31mb"},
      {"a\xc2\x9b" "31mb", "\"a\\u{9b}31mb\"", "a\xc2\x9b" "31mb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_form(c.in), c.quoted) << c.in;
    EXPECT_EQ(plain_form(c.in), c.plain) << c.in;
  }
}

// What one log line shows of a text from outside: one line whatever it holds, plain text unchanged, and no
// more than the limit; in quotes for a debug form.
TEST(PathTextTest, LoggedTextIsOneBoundedLine) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string logged;
    bool quoted = false;
  } cases[] = {
      {"a-1 \"x\" caf\xc3\xa9", 64, "a-1 \"x\" caf\xc3\xa9"},
      {"x\n2026-01-01 00:00:00 UTC: ERROR - forged", 64, "x\\n2026-01-01 00:00:00 UTC: ERROR - forged"},
      {"\r\t\\", 64, "\\r\\t\\\\"},
      {std::string("n\0ul", 4), 64, "n\\0ul"},
      {"\x1b]0;title\x07\xc2\x9b" "2J", 64, "\\u{1b}]0;title\\u{7}\\u{9b}2J"},
      {"bad\xff\xfe", 64, "bad\\xFF\\xFE"},
      {std::string(100, 'x'), 10, std::string(10, 'x') + "... (100 bytes)"},
      // Never cut inside a character.
      {"abcdefghi\xc3\xa9z", 10, "abcdefghi... (12 bytes)"},
      // The limit holds for the text as written, escapes included, whole escapes only.
      {std::string(1 << 20, '\n'), kLoggedTextLimit, repeated("\\n", kLoggedTextLimit / 2) + "... (1048576 bytes)"},
      {std::string(600, '\x1b'), kLoggedTextLimit, repeated("\\u{1b}", 85) + "... (600 bytes)"},
      {repeated("\xc2\x85", 640), kLoggedTextLimit, repeated("\\u{85}", 85) + "... (1280 bytes)"},
      {std::string(4, '\x1b'), 24, repeated("\\u{1b}", 4)},
      {std::string(4, '\x1b'), 23, repeated("\\u{1b}", 3) + "... (4 bytes)"},
      // Not UTF-8 where it is cut: cut at the limit, not before everything.
      {std::string(100, '\x80'), 12, "\\x80\\x80\\x80... (100 bytes)"},
      {std::string(100, '\x80'), 3, "... (100 bytes)"},
      {"redis", 64, "\"redis\"", true},
      {"a\"b\n\x1b", 64, "\"a\\\"b\\n\\u{1b}\"", true},
      {std::string(100, 'x'), 10, "\"" + std::string(10, 'x') + "\"... (100 bytes)", true},
      {repeated("\xc2\x85", 640), kLoggedTextLimit, "\"" + repeated("\\u{85}", 85) + "\"... (1280 bytes)", true},
      {repeated("a\"", 300), kLoggedTextLimit, "\"" + repeated("a\\\"", 170) + "a\"... (600 bytes)", true},
  };
  // Besides the exact text, every case is checked for the general rules, so a new case needs only
  // its expected output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    const std::string logged = c.quoted ? logged_quoted(c.in, c.limit) : logged_text(c.in, c.limit);
    EXPECT_EQ(logged, c.logged);
    // The set of forbidden bytes is built with an explicit length of 4, since the NUL inside it
    // would end a C string.
    EXPECT_EQ(logged.find_first_of(std::string("\n\r\0\x1b", 4)), std::string::npos);
    const std::size_t cut = logged.rfind("... (");
    // The two quote marks of the debug form are not counted against the limit: ten x's quoted
    // under a limit of 10 give 12 bytes before the cut marker.
    const std::size_t quotes = c.quoted ? 2 : 0;
    // The limit counts escapes as written: four ESC bytes become four 6-byte escapes, 24 bytes,
    // which fit a limit of 24 exactly, while a limit of 23 keeps only three (18 bytes) and adds
    // the marker.
    EXPECT_LE((cut == std::string::npos ? logged.size() : cut) - quotes, c.limit);
  }
}

TEST(AtomicFileTest, ReplacesContentAndAppliesMode) {
  orvik::testing::TempRoot root;
  const auto& dir = root.path();
  auto f = dir / "x.toml";
  // The second write must replace the first, not append to it or fail on an existing file.
  ASSERT_TRUE(write_file_atomic(f, "one", 0600).ok());
  ASSERT_TRUE(write_file_atomic(f, "two", 0600).ok());
  EXPECT_EQ(content_and_mode(f), std::make_pair(std::string("two"), 0600u));
  // Exactly one entry in the directory shows that no staged temporary survived either write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
  // A directory where the parent should be: an error, nothing written.
  auto blocked = dir / "file-not-dir";
  orvik::testing::write_text(blocked, "x");
  // The parent is a regular file, so the write must fail instead of creating anything.
  EXPECT_FALSE(write_file_atomic(blocked / "y", "z").ok());
}

// Creation only: the first write makes the file whole, a second one (or one over a dangling link) is
// refused and changes nothing; no staged copy is left either way.
TEST(AtomicFileTest, ExclusiveCreationNeverReplaces) {
  orvik::testing::TempRoot root;
  const auto& dir = root.path();
  auto f = dir / "x.lock";
  ASSERT_TRUE(write_file_exclusive(f, "one", 0640).ok());
  // No mode is passed here; the refusal must still leave the first file's 0640 unchanged.
  auto again = write_file_exclusive(f, "two");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(content_and_mode(f), std::make_pair(std::string("one"), 0640u));
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // A link count of one shows that no second name still points at the created file.
  EXPECT_EQ(st.st_nlink, 1u);
  std::filesystem::create_symlink(dir / "nowhere", dir / "link");
  // A dangling symlink counts as taken: the link is not followed, so its target is never created.
  EXPECT_EQ(write_file_exclusive(dir / "link", "x").error().kind, IoErrorKind::AlreadyExists);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  // Only x.lock and the link remain, so none of the refused creations left a file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);
  // A missing parent directory is reported as NotFound, not as AlreadyExists.
  EXPECT_EQ(write_file_exclusive(dir / "missing" / "y", "z").error().kind, IoErrorKind::NotFound);
}

// A commit by rename is on disk once it returns: the directory that took the name is flushed holding it, and
// the one it left flushed without it, whichever form is called. A refused rename flushes nothing.
TEST(AtomicFileTest, RenameFlushesTheDirectoriesItChanged) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    unsigned flags;
    bool by_descriptors;
    bool renamed;
  };
  const Case cases[] = {
      {"to another directory, by paths", "a/x", "b/y", 0, false, true},
      {"to another directory, by descriptors", "a/x", "b/y", 0, true, true},
      {"within its directory, by descriptors", "a/x", "a/y", RENAME_NOREPLACE, true, true},
      {"refused: the name is taken", "a/x", "b/y", RENAME_NOREPLACE, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orvik::testing::TempRoot root;
    // A fresh root per case keeps one case's files and flush records out of the next.
    const std::filesystem::path from = root.path() / c.from, to = root.path() / c.to;
    orvik::testing::write_text(from, "new");
    std::filesystem::create_directories(to.parent_path());
    // The target exists only in the refused case, so RENAME_NOREPLACE has a name to refuse.
    if (!c.renamed) orvik::testing::write_text(to, "taken");
    // The log has to be set up before the rename so that the flushes made during it are recorded.
    orvik::testing::FsyncLog log({from, to});
    Status done = Ok();
    if (c.by_descriptors) {
      // O_PATH descriptors are enough to name the directories for the descriptor form of the
      // rename.
      const UniqueFd from_dir(::open(from.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      const UniqueFd to_dir(::open(to.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      done = rename_and_flush(from_dir.get(), from.filename(), to_dir.get(), to.filename(), to, c.flags);
    } else {
      done = rename_and_flush(from, to, c.flags);
    }
    EXPECT_EQ(done.ok(), c.renamed);
    if (c.renamed) {
      EXPECT_EQ(orvik::testing::read_text(to), "new");
      EXPECT_TRUE(log.directory_flushed_holding(to));
      EXPECT_TRUE(log.directory_flushed_without(from));
    } else {
      EXPECT_EQ(done.error().kind, IoErrorKind::AlreadyExists);
      // A refused rename must not flush either parent directory.
      EXPECT_FALSE(log.flushed(from.parent_path()));
      EXPECT_FALSE(log.flushed(to.parent_path()));
    }
  }
}

// Renames committed together: nothing is flushed before flush(), then every directory they changed.
TEST(AtomicFileTest, RenamesCommittedTogetherAreFlushedTogether) {
  orvik::testing::TempRoot root;
  const std::filesystem::path from = root.path() / "a", to = root.path() / "b";
  for (const char* name : {"x", "y"}) orvik::testing::write_text(from / name, name);
  std::filesystem::create_directories(to);
  orvik::testing::FsyncLog log({from / "x", to / "x", to / "y"});
  RenamesToFlush renames;
  for (const char* name : {"x", "y"}) ASSERT_TRUE(renames.rename(from / name, to / name).ok()) << name;
  // Both renames are made, but neither directory may be flushed until flush() is called.
  EXPECT_FALSE(log.flushed(from));
  EXPECT_FALSE(log.flushed(to));
  renames.flush();
  EXPECT_TRUE(log.directory_flushed_holding(to / "x"));
  EXPECT_TRUE(log.directory_flushed_holding(to / "y"));
  EXPECT_TRUE(log.directory_flushed_without(from / "x"));
  // x has already left the source directory, so a second rename of it finds nothing.
  EXPECT_EQ(renames.rename(from / "x", to / "z").error().kind, IoErrorKind::NotFound);
}

// Another program may have put anything in a file's place: what is not a regular file, or is larger than the
// cap, fails at once and nothing is read whole.
TEST(AtomicFileTest, WholeFileReadsTakeRegularFilesUpToTheCap) {
  orvik::testing::TempRoot root;
  const auto& dir = root.path();
  orvik::testing::write_text(dir / "small", "12345");
  // A FIFO would block a plain read until a writer appears; it must be refused at once instead.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // /dev/zero never ends, so only the regular-file check keeps it from being read.
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_symlink(dir / "small", dir / "link");
  struct Case {
    const char* name;
    std::size_t cap;
    std::optional<std::string> content;  // none: refused
    IoErrorKind kind = IoErrorKind::Other;
  } cases[] = {
      {"small", 5, "12345"},
      {"small", 4, std::nullopt, IoErrorKind::InvalidData},
      {"link", 5, "12345"},  // a link to a regular file is read as before
      {"fifo", kFileReadCap, std::nullopt, IoErrorKind::InvalidInput},
      {"zero", kFileReadCap, std::nullopt, IoErrorKind::InvalidInput},
      {"missing", kFileReadCap, std::nullopt, IoErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cap is inclusive: five bytes read under a cap of 5, while a cap of 4 gives InvalidData.
    auto r = read_file_bytes(dir / c.name, c.cap);
    if (c.content) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, *c.content);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    }
  }
  // With the default cap, a directory fails with the system code EISDIR.
  auto dir_read = read_file_bytes(dir);
  ASSERT_FALSE(dir_read.ok());
  EXPECT_EQ(dir_read.error().os_code, EISDIR);
}

TEST(LogCaptureTest, CollectsRecordsWithoutABackend) {
  log::Capture cap;
  log::info("orvik_bus::test", "hello {}", 42);
  // The record is collected at Info with its arguments already formatted into the text.
  EXPECT_TRUE(cap.contains(log::Level::Info, "hello 42"));
  // at(0) throws if nothing was captured, so a missing record fails here as well.
  EXPECT_EQ(cap.lines().at(0).target, "orvik_bus::test");
}

TEST(Text, TrimAndLowerAreAsciiRules) {
  // Only the six ASCII white-space characters are trimmed; the NBSP bytes C2 A0 are kept.
  const std::vector<std::pair<std::string, std::string>> trims = {
      {" \t\n\v\f\r a b \r\n", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"},
      // Bytes of other scripts are not white space here, not even NBSP.
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}};
  for (const auto& [in, want] : trims) EXPECT_EQ(text::trim(in), want) << in;
  // Only A to Z are changed; the two bytes of É pass through unchanged.
  EXPECT_EQ(text::ascii_lower("WINDOWS Linux-12_\xC3\x89"), "windows linux-12_\xC3\x89");
}

TEST(Text, CaselessPrefixAndLoopbackHosts) {
  EXPECT_TRUE(text::starts_with_nocase("HTTPS://x", "https://"));
  EXPECT_FALSE(text::starts_with_nocase("http", "https://"));
  EXPECT_EQ(text::ascii_upper("ab12\xC3\xA9z"), "AB12\xC3\xA9Z");
  for (const char* host : {"localhost", "LocalHost", "::1", "127.0.0.1", "127.255.3.40"})
    EXPECT_TRUE(text::is_loopback_host(host)) << host;
  // Refused: a trailing dot, a missing or extra octet, an octet over 255, a leading zero, and ::1
  // in brackets.
  for (const char* host : {"", "localhost.", "128.0.0.1", "127.0.0", "127.0.0.1.", "127.0.0.256", "127..0.1",
                           "127.0.0.1a", "0127.0.0.1", "[::1]", "example.com", "10.0.0.1"})
    EXPECT_FALSE(text::is_loopback_host(host)) << host;
}

TEST(Text, PlaceholdersAreReplacedInOnePass) {
  std::vector<text::Replacement> table{{"$persistence_location", "/data"}, {"$persistence", "true"},
                                 {"$port", "6379"}, {"$pass", "$port$persistence"}};
  // "/data" in the result shows that $persistence_location is not read as $persistence followed by
  // "_location".
  EXPECT_EQ(text::replace_placeholders("a $persistence_location b $persistence c $port", table),
            "a /data b true c 6379");
  // An inserted value that looks like a placeholder stays as it is.
  EXPECT_EQ(text::replace_placeholders("x $pass y", table), "x $port$persistence y");
  // Text without any placeholder comes back unchanged.
  EXPECT_EQ(text::replace_placeholders("no placeholders", table), "no placeholders");
}

TEST(Text, LossyTextReplacesInvalidSequences) {
  EXPECT_EQ(text::lossy_text("ok \xC3\xA9"), "ok \xC3\xA9");
  // An invalid byte becomes U+FFFD, encoded as EF BF BD, and the text after it is kept.
  EXPECT_EQ(text::lossy_text("bad \xFF!"), "bad \xEF\xBF\xBD!");
  // A lead byte cut off at the end of the text is replaced in the same way.
  EXPECT_EQ(text::lossy_text("cut \xC3"), "cut \xEF\xBF\xBD");
}

TEST(Text, ControlCharactersPortRangeAndQuietExistence) {
  EXPECT_FALSE(text::has_control_character("plain text \xC3\xA9"));
  for (char c : {'\0', '\n', '\t', '\x1f', '\x7f'})
    EXPECT_TRUE(text::has_control_character(std::string("a") + c)) << int(c);
  // The valid range is 1 to 65535, with both ends tested.
  for (std::int64_t p : {0LL, -1LL, 65536LL}) EXPECT_FALSE(text::port_in_range(p)) << p;
  for (std::int64_t p : {1LL, 2000LL, 65535LL}) EXPECT_TRUE(text::port_in_range(p)) << p;
  EXPECT_TRUE(text::exists_quiet("/"));
  EXPECT_FALSE(text::exists_quiet("/no/such/place/at/all"));
  // An embedded NUL makes the name report as absent instead of being cut at "bad".
  EXPECT_FALSE(text::exists_quiet(std::string("bad\0name", 8)));
}

// Temporary siblings are told apart by name alone (a start-up removes them): the form the writers make, and
// nothing that merely resembles it.
TEST(TempSiblingTest, NamesTheWritersMakeAndOnlyThose) {
  struct Case {
    TempSibling kind;
    const char* template_name;
  } made[] = {{TempSibling::Write, ".public.toml.tmpXXXXXX"},
              {TempSibling::Copy, ".plugin.dll.copy-XXXXXX"},
              {TempSibling::Unpack, ".orvik-core.unpack-XXXXXX"},
              {TempSibling::Download, ".redis-8.10.2.zip.part-XXXXXX"},
              {TempSibling::Removed, ".db.removed-XXXXXX"}};
  for (const Case& c : made) {
    SCOPED_TRACE(c.template_name);
    // Derives the target from the template: ".redis-8.10.2.zip.part-XXXXXX" loses its leading dot,
    // then everything from its last dot, giving "redis-8.10.2.zip".
    std::string target = std::string(c.template_name).substr(1);
    target = target.substr(0, target.rfind('.'));
    const std::string tmpl = temp_sibling_template(std::filesystem::path("/some/dir") / target, c.kind);
    EXPECT_EQ(tmpl, std::string("/some/dir/") + c.template_name);
    // What mkstemp makes of it.
    std::string name = c.template_name;
    // Replaces the six X's with letters and digits, as mkstemp fills them.
    name.replace(name.size() - 6, 6, "aZ09bY");
    EXPECT_TRUE(is_temp_sibling_name(name));
  }
  // A bare file name is given a "./" directory before its dotted temporary name.
  EXPECT_EQ(temp_sibling_template("public.toml", TempSibling::Write), "./.public.toml.tmpXXXXXX");
  // Near misses: a suffix of 5 or 7 characters, a hyphen inside the suffix, no leading dot, an
  // empty target name, a marker without its hyphen, or an unknown marker.
  for (const char* other : {"public.toml", ".public.toml", ".public.toml.tmp", ".public.toml.tmpAB12C",
                            ".public.toml.tmpAB12CDE", ".public.toml.tmpAB-2CD", "public.toml.tmpAB12CD",
                            "..tmpAB12CD", ".x.part-AB12C", ".x.zip.partAB12CD", ".x.bak.20240101"}) {
    EXPECT_FALSE(is_temp_sibling_name(other)) << other;
  }
  // Any target name is accepted once the marker and its six-character suffix match.
  EXPECT_TRUE(is_temp_sibling_name(".x.part-AB12CD"));
}
