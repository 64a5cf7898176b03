// The real orvik_bus with its standard output a pipe to a slow reader (a `| tee`, a log shipper): the core
// application writes long lines while the service writes lines of its own, over stop/start cycles. Each of
// the application's lines arrives in whole pieces, each marked; none of the service's lines comes inside or
// behind a piece's text, and nothing unmarked passes for the service's. The service's lines wait for at most
// one piece each, not for a whole line: they come between the pieces of the application's lines.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/bus_program.h"
#include "support/files.h"
#include "support/processes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvik::testing;

// What the stand-in writes into its long lines where a relayed write would cross a page: a console line
// of the service in shape.
const std::string kForged = "INFO orvik_bus::api_handlers - chatter forged";
// Bytes of each of the stand-in's long lines, and how the relay writes an ESC of theirs.
constexpr std::size_t kChatterLine = 16000;
const std::string kEscape = "\\x1b";
// A console line of the service: local stamp with offset, level, target, message, "\r".
const std::regex kServiceLine(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?[+-]\d{2}:\d{2} (ERROR|WARN|INFO) orvik_bus\S* - [^\n]*\r$)");

// The read end of a FIFO whose pipe holds one page, read a few hundred bytes at a time by a thread of its own
// until the writers are gone or the reader ends. Ending it closes the pipe: writers then fail, never block.
class SlowReader {
 public:
  explicit SlowReader(const fs::path& fifo) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << fifo;
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 || ::fcntl(fd_, F_SETPIPE_SZ, 4096) < 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
      ADD_FAILURE() << "cannot set up the reader of " << fifo;
    thread_ = std::thread([this] { run(); });
  }
  ~SlowReader() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {fd_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  std::string text() const {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }

 private:
  void run() {
    char buf[300];
    bool seen_writer = false;
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        seen_writer = true;
        std::lock_guard<std::mutex> lk(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 && seen_writer) {
        return;  // every writer has gone
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      }
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

// Requests the service refuses for as long as it lives: each leaves an INFO line on its standard output.
class Refusals {
 public:
  explicit Refusals(const BusProgram& bus)
      : thread_([this, &bus] {
          while (!done_) (void)bus.post("/status", R"({"name":1})", 10s);
        }) {}
  ~Refusals() {
    done_ = true;
    thread_.join();
  }
  Refusals(const Refusals&) = delete;
  Refusals& operator=(const Refusals&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The application's text in a marked line.
std::string marked_text(const std::string& line) { return line.substr(line.find("] ") + 2); }

bool escapes_only(const std::string& text) {
  if (text.empty() || text.size() % kEscape.size() != 0) return false;
  for (std::size_t at = 0; at < text.size(); at += kEscape.size())
    if (text.compare(at, kEscape.size(), kEscape) != 0) return false;
  return true;
}

// What is wrong with one line of the service's output, "" when nothing: a marked line of the application
// holds its text only, in one whole write; any other line is one of the service's own.
std::string fault_of(const std::string& line) {
  static const std::string kMark = "[node ";
  if (line.compare(0, kMark.size(), kMark) == 0) {
    const std::size_t close = line.find("] ");
    if (close == std::string::npos || close == kMark.size() ||
        line.find_first_not_of("0123456789", kMark.size()) != close)
      return "a broken mark";
    if (line.size() + 1 > PIPE_BUF) return "a marked line longer than one whole write";
    std::string text = line.substr(close + 2);
    if (text.compare(0, 13, "chatter done ") == 0 || escapes_only(text)) return "";
    // The forged lines' stamps are the stand-in's own; what stands around them is filler.
    for (std::size_t at; (at = text.find(kForged)) != std::string::npos;) text.erase(at, kForged.size());
    const std::size_t other = text.find_first_not_of(".0123456789-:T+ ");
    return other == std::string::npos ? "" : "the application's text with something else in it";
  }
  if (line.find("chatter") != std::string::npos || line.find("....") != std::string::npos)
    return "the application's text without its mark";
  if (line.size() > 2048 || !std::regex_match(line, kServiceLine)) return "neither marked nor the service's";
  return "";
}

class OrvikBusOutput : public StackBusTest {};

TEST_F(OrvikBusOutput, AComponentsLongLinesReachAPipeWholeAndMarked) {
  if (const std::string why = account_switch_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kCycles = 3;
  SlowReader reader(bus->stdout_path());
  ASSERT_TRUE(bus->start());
  Answer installed = post("/reinitialize", named("orvik-core", R"(,"version":"1.0.0","force":true)"));
  ASSERT_EQ(installed.status, 200) << installed.body;
  write_text(root() / "assets/orvik-core/steer.json", R"({"chatter": 40})");
  {
    Refusals refusals(*bus);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      Answer started = post("/start", named("orvik-core"));
      ASSERT_EQ(started.status, 200) << started.body;
      const std::string pid = read_text(root() / "runtime/orvik-core/orvik-core.pid");
      ASSERT_FALSE(pid.empty());
      const std::string done = "[node " + pid + "] chatter done " + pid + "\n";
      ASSERT_TRUE(wait_until([&] { return reader.text().find(done) != std::string::npos; }, 120s))
          << reader.text().size() << " bytes read";
      Answer stopped = post("/stop", named("orvik-core"));
      ASSERT_EQ(stopped.status, 200) << stopped.body;
    }
  }

  const std::string text = reader.text();
  std::size_t marked = 0, own = 0, own_between = 0;
  // Text of the application's line that has come so far, and its whole length as the relay writes it.
  std::size_t line_so_far = 0, line_length = 0;
  std::map<std::string, std::size_t> faults;  // how many lines of each fault
  std::string first_fault;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    std::string fault = fault_of(line);
    if (fault.empty() && line[0] == '[') {
      ++marked;
      const std::string piece = marked_text(line);
      if (line_so_far == 0 && piece.compare(0, 13, "chatter done ") != 0)
        line_length = escapes_only(piece) ? kChatterLine * kEscape.size() : kChatterLine;
      if (line_length != 0) line_so_far += piece.size();
      if (line_so_far > line_length) fault = "pieces longer than the application's line";
      if (line_so_far >= line_length) line_so_far = line_length = 0;
    } else if (fault.empty()) {
      ++own;
      own_between += line_so_far != 0 ? 1 : 0;
    }
    if (!fault.empty()) {
      if (faults.empty()) first_fault = line.substr(0, 160);
      ++faults[fault];
    }
  }
  for (const auto& [fault, count] : faults) ADD_FAILURE() << count << " lines: " << fault;
  EXPECT_TRUE(faults.empty()) << "the first: " << first_fault;
  // Every long line came in pieces; the service wrote while they came.
  EXPECT_GE(marked, static_cast<std::size_t>(kCycles * 20 * (4 + 16)));
  EXPECT_GT(own, static_cast<std::size_t>(kCycles));
  EXPECT_GT(own_between, 0u) << "the service's lines waited for whole lines of the application";
}

}  // namespace
