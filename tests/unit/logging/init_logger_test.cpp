// The logger installs once per process, so every case runs in a forked child with its own stdout/stderr.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "logging/init_logger.h"
#include "logging/log.h"
#include "support/files.h"
#include "support/temp_root.h"

using namespace orvik;
namespace fs = std::filesystem;
using orvik::testing::read_text;

namespace {

// Lines with their trailing "\r" kept (split at "\n").
std::vector<std::string> lines_of(const std::string& text) {
  // Splits at '\n' only, so CRLF lines keep the "\r" that both regexes require. A final newline
  // adds no empty element: "a\r\nb\r\n" gives "a\r" (i=3), then "b\r" (i=6 == size, stop). An
  // empty line between two newlines is kept as "".
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

// status comes from waitpid and stays -1 if fork failed. exited_ok holds only for a normal exit
// with code 0, so death by a signal counts as failure.
struct Child {
  int status = -1;
  std::string out, err;
  bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// The file format is a UTC time with " UTC: ", the level, " - " and the message, with no target.
// Group 7 is the level and group 8 the message.
const std::regex kFileLine(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) UTC: (ERROR|WARN|INFO|DEBUG|TRACE) - (.*)\r$)");
// The console format is a local time with 'T', an optional 3-, 6- or 9-digit fraction and a signed
// hh:mm offset. Then come the level, a target without spaces and the message. Groups 8 to 10 are
// the offset sign, hours and minutes; 11, 12 and 13 are the level, target and message.
const std::regex kConsoleLine(
    R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{3}|\.\d{6}|\.\d{9})?([+-])(\d{2}):(\d{2}) (ERROR|WARN|INFO|DEBUG|TRACE) (\S+) - (.*)\r$)");

// temp_ is declared before base_ and root_, so it is built first, which their default initializers
// need.
class LoggerTest : public ::testing::Test {
 protected:
  // Runs body in a child whose stdout/stderr go to files; body's return value is the exit status.
  Child run(const std::function<int()>& body) {
    // The child's outputs go to base_, not to the root given to init_logger.
    fs::path out = base_ / "child.out", err = base_ / "child.err";
    pid_t pid = ::fork();
    // In the child, dup2 points fds 1 and 2 at the files. _exit skips static destructors, so the
    // child's copy of gtest's state does no reporting. Only the low 8 bits of body's return reach
    // the parent. Failing to open a file exits 99.
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) ::_exit(99);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::_exit(body());
    }
    Child c;
    EXPECT_GT(pid, 0);
    // Waits only if fork succeeded. The files are read after the child has finished, so all its
    // writes are there.
    if (pid > 0) ::waitpid(pid, &c.status, 0);
    c.out = read_text(out);
    c.err = read_text(err);
    return c;
  }

  fs::path log_file() const { return root_ / "tmp" / "orvik_bus.log"; }
  orvik::testing::TempRoot temp_;
  fs::path base_ = temp_.base(), root_ = temp_.path();
};

// Messages of the lines of one output, in order.
std::vector<std::string> messages(const std::string& text, const std::regex& re, size_t group) {
  std::vector<std::string> out;
  for (const auto& l : lines_of(text)) {
    std::smatch m;
    if (std::regex_match(l, m, re)) out.push_back(m[group]);
    else out.push_back("<bad line> " + l);
  }
  return out;
}

}  // namespace

// In the POSIX TZ rule "<+0330>-3:30", the negative offset means 3 h 30 min east of UTC. tzset
// applies it in the child only. The file gets all five levels, stdout Info and above, and stderr
// only Error.
TEST_F(LoggerTest, PatternsAndThresholdsPerOutput) {
  Child c = run([&] {
    ::setenv("TZ", "<+0330>-3:30", 1);
    ::tzset();
    if (!init_logger(root_).ok()) return 1;
    if (!log::enabled("orvik_bus::main", log::Level::Trace)) return 2;
    log::trace("orvik_bus::main", "t {}", 1);
    log::debug("orvik_bus::main", "d {}", 2);
    log::info("orvik_bus::main", "i {}", 3);
    log::warn("orvik_bus::api", "w {}", 4);
    log::error("orvik_bus::api", "e {}", 5);
    return 0;
  });
  ASSERT_TRUE(c.exited_ok()) << c.status << c.err;
  // now is taken after the child has exited, and each timestamp must be within 60 s of it.
  const std::time_t now = std::time(nullptr);

  std::string file = read_text(log_file());
  auto file_lines = lines_of(file);
  ASSERT_EQ(file_lines.size(), 5u) << file;
  std::vector<std::string> want_file = {"TRACE - t 1", "DEBUG - d 2", "INFO - i 3", "WARN - w 4", "ERROR - e 5"};
  for (size_t i = 0; i < file_lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file_lines[i], m, kFileLine)) << file_lines[i];
    EXPECT_EQ(std::string(m[7]) + " - " + std::string(m[8]), want_file[i]);
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900; tm.tm_mon = std::stoi(m[2]) - 1; tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]); tm.tm_min = std::stoi(m[5]); tm.tm_sec = std::stoi(m[6]);
    // timegm reads tm as UTC. A local +03:30 time would be 12600 s off and fail the 60 s bound.
    EXPECT_LE(std::abs(static_cast<long>(timegm(&tm) - now)), 60L) << "file time is not UTC: " << file_lines[i];
  }

  auto out_lines = lines_of(c.out);
  ASSERT_EQ(out_lines.size(), 3u) << c.out;
  std::vector<std::string> want_out = {"INFO orvik_bus::main - i 3", "WARN orvik_bus::api - w 4",
                                       "ERROR orvik_bus::api - e 5"};
  for (size_t i = 0; i < out_lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out_lines[i], m, kConsoleLine)) << out_lines[i];
    EXPECT_EQ(std::string(m[11]) + " " + std::string(m[12]) + " - " + std::string(m[13]), want_out[i]);
    // Groups 8, 9 and 10 reassemble the offset, so it must read "+03:30".
    EXPECT_EQ(std::string(m[8]) + m[9].str() + ":" + m[10].str(), "+03:30");
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900; tm.tm_mon = std::stoi(m[2]) - 1; tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]); tm.tm_min = std::stoi(m[5]); tm.tm_sec = std::stoi(m[6]);
    // Subtracting 12600 s turns the local reading into UTC; for example, 12:30:00 local becomes
    // 09:00:00 UTC.
    long as_utc = static_cast<long>(timegm(&tm)) - (3 * 3600 + 30 * 60);
    EXPECT_LE(std::abs(as_utc - static_cast<long>(now)), 60L) << "console time is not local: " << out_lines[i];
  }

  auto err_lines = lines_of(c.err);
  ASSERT_EQ(err_lines.size(), 1u) << c.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err_lines[0], m, kConsoleLine)) << err_lines[0];
  EXPECT_EQ(std::string(m[11]) + " " + std::string(m[12]) + " - " + std::string(m[13]),
            "ERROR orvik_bus::api - e 5");
}

TEST_F(LoggerTest, AppendsToAnExistingFileAndCreatesTmp) {
  // root_ is wiped on each iteration, so the first case's file does not leak into the second.
  struct Case { std::string name; bool existing; } cases[] = {{"existing file", true}, {"no tmp", false}};
  for (const auto& cs : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (cs.existing) {
      fs::create_directories(root_ / "tmp");
      std::ofstream(log_file(), std::ios::binary) << "earlier line\r\n";
    }
    Child c = run([&] {
      if (!init_logger(root_).ok()) return 1;
      log::debug("orvik_bus::main", "fresh");
      return 0;
    });
    ASSERT_TRUE(c.exited_ok()) << cs.name << c.err;
    std::string file = read_text(log_file());
    auto msgs = messages(file, kFileLine, 8);
    if (cs.existing) {
      EXPECT_EQ(file.rfind("earlier line\r\n", 0), 0u) << cs.name << file;
      // msgs[0] is "<bad line> earlier line" because the seeded line has no timestamp. A size of 2
      // shows that exactly one record was appended after it.
      ASSERT_EQ(msgs.size(), 2u) << file;
      EXPECT_EQ(msgs[1], "fresh");
    } else {
      // Without a tmp directory beforehand, init_logger creates it and the file holds only the new
      // record.
      EXPECT_EQ(msgs, std::vector<std::string>{"fresh"}) << cs.name;
    }
  }
}

// A regular file named tmp makes init_logger fail. The file keeps its content and no backend is
// installed, so a later call with another root still succeeds.
TEST_F(LoggerTest, FailsWhenTmpCannotBeCreatedAndInstallsNothing) {
  std::ofstream(root_ / "tmp") << "a regular file";
  Child c = run([&] {
    Status s = init_logger(root_);
    if (s.ok() || log::backend_installed()) return 1;
    std::printf("%s|%s", io_error_kind_name(s.error().kind), s.error().message.c_str());
    // _exit discards buffered stdio, so the printf text must be flushed here or the parent's "(os
    // error " check would see nothing.
    std::fflush(stdout);
    // A later call with a usable root still works: nothing was installed.
    if (!init_logger(base_ / "other").ok()) return 2;
    log::error("orvik_bus::main", "after");
    return 0;
  });
  ASSERT_TRUE(c.exited_ok()) << c.status << c.out << c.err;
  EXPECT_NE(c.out.find("(os error "), std::string::npos) << c.out;
  EXPECT_EQ(read_text(root_ / "tmp"), "a regular file");
  EXPECT_EQ(messages(read_text(base_ / "other" / "tmp" / "orvik_bus.log"), kFileLine, 8),
            std::vector<std::string>{"after"});
}

// The second call fails with Other and this exact message, and creates no directory. Records still
// go to the first file.
TEST_F(LoggerTest, SecondCallFails) {
  Child c = run([&] {
    if (!init_logger(root_).ok()) return 1;
    Status s = init_logger(base_ / "second");
    if (s.ok()) return 2;
    if (s.error().kind != IoErrorKind::Other) return 3;
    if (s.error().message != "attempted to set a logger after the logging system was already initialized") return 4;
    if (fs::exists(base_ / "second")) return 5;
    log::info("orvik_bus::main", "still the first");
    return 0;
  });
  ASSERT_TRUE(c.exited_ok()) << c.status << c.err;
  EXPECT_EQ(messages(read_text(log_file()), kFileLine, 8), std::vector<std::string>{"still the first"});
}

// libpq and curl targets, and their "::" children, are capped at Info in every output. "libpqx" is
// a different name and is not capped, and "orvik_bus::curl" is not under curl. So the file keeps
// c2, c6, c7, c8, c9 and c10, stdout keeps those at Info or above, and stderr keeps Error.
TEST_F(LoggerTest, ThirdPartyTargetsAreCappedAtInfo) {
  struct Rec { const char* target; log::Level level; const char* msg; } recs[] = {
      {"libpq::conn", log::Level::Debug, "c1"},  {"curl::easy", log::Level::Info, "c2"},
      {"curl", log::Level::Trace, "c3"},         {"curl::easy", log::Level::Debug, "c4"},
      {"libpq", log::Level::Debug, "c5"},        {"libpq", log::Level::Warn, "c6"},
      {"libpqx", log::Level::Debug, "c7"},       {"orvik_bus::api", log::Level::Trace, "c8"},
      {"libpq::conn", log::Level::Error, "c9"},  {"orvik_bus::curl", log::Level::Debug, "c10"},
  };
  Child c = run([&] {
    if (!init_logger(root_).ok()) return 1;
    // enabled() reflects the cap: Debug is off for curl and Info is on.
    if (log::enabled("curl", log::Level::Debug) || !log::enabled("curl", log::Level::Info)) return 2;
    for (const auto& r : recs) log::log(r.level, r.target, "{}", r.msg);
    return 0;
  });
  ASSERT_TRUE(c.exited_ok()) << c.status << c.err;
  EXPECT_EQ(messages(read_text(log_file()), kFileLine, 8),
            (std::vector<std::string>{"c2", "c6", "c7", "c8", "c9", "c10"}));
  EXPECT_EQ(messages(c.out, kConsoleLine, 13), (std::vector<std::string>{"c2", "c6", "c9"}));
  EXPECT_EQ(messages(c.err, kConsoleLine, 13), (std::vector<std::string>{"c9"}));
}

// 8 threads each log 200 lines with a 500-character filler of their own letter. Both the file and
// stdout must parse line by line, with each thread's indices in order.
TEST_F(LoggerTest, LinesFromThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 200;
  Child c = run([&] {
    if (!init_logger(root_).ok()) return 1;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([t] {
        std::string filler(500, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log::info("orvik_bus::worker", "{} {} {}", t, i, filler);
      });
    for (auto& th : ts) th.join();
    return 0;
  });
  ASSERT_TRUE(c.exited_ok()) << c.status << c.err;
  for (const auto& [text, re, group] :
       {std::tuple{read_text(log_file()), kFileLine, 8}, std::tuple{c.out, kConsoleLine, 13}}) {
    auto msgs = messages(text, re, group);
    ASSERT_EQ(msgs.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& m : msgs) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(m.c_str(), "%d %d", &t, &i), 2) << m;
      ASSERT_TRUE(t >= 0 && t < kThreads) << m;
      EXPECT_EQ(i, next[t]++);  // per thread in order
      // The last 500 characters must be the thread's own letter, so a record cut short or mixed
      // with another thread's fails here or at the regex.
      EXPECT_EQ(m.substr(m.size() - 500), std::string(500, static_cast<char>('a' + t)));
    }
  }
}

TEST_F(LoggerTest, AFailingOutputIsReportedAndTheOthersStillGetTheRecord) {
  // Standard output is a pipe nobody reads any more: no SIGPIPE death, the file still gets the record.
  Child closed = run([&] {
    int p[2];
    if (::pipe(p) != 0) return 1;
    ::dup2(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    if (!init_logger(root_).ok()) return 2;
    log::info("orvik_bus::main", "to a closed pipe");
    log::info("orvik_bus::main", "and again");
    return 0;
  });
  // A clean exit shows that SIGPIPE did not kill the child.
  ASSERT_TRUE(closed.exited_ok()) << closed.status << closed.err;
  EXPECT_EQ(messages(read_text(log_file()), kFileLine, 8),
            (std::vector<std::string>{"to a closed pipe", "and again"}));
  EXPECT_NE(closed.err.find("log output \"stdout\" could not write a record: Broken pipe (os error 32)"),
            std::string::npos)
      << closed.err;

  // The log file is a full device: reported on stderr, standard output still gets the record.
  fs::remove_all(root_ / "tmp");
  fs::create_directories(root_ / "tmp");
  // Writes to /dev/full fail with ENOSPC, so the log file output fails while stdout still works.
  fs::create_symlink("/dev/full", log_file());
  Child full = run([&] {
    if (!init_logger(root_).ok()) return 2;
    log::warn("orvik_bus::main", "disk full");
    return 0;
  });
  ASSERT_TRUE(full.exited_ok()) << full.status << full.err;
  EXPECT_EQ(messages(full.out, kConsoleLine, 13), std::vector<std::string>{"disk full"});
  EXPECT_NE(full.err.find("log output \"logfile\" could not write a record: No space left on device (os error 28)"),
            std::string::npos)
      << full.err;
}
