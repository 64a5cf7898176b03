// The logging facade: five levels, every record carries its target (the module path of the writer).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

using Backend = std::function<void(const Record&)>;
using LevelFilter = std::function<bool(std::string_view target, Level level)>;

// Installs the process-wide back end once; returns false when one is installed already.
bool install_backend(Backend backend, LevelFilter filter);
bool backend_installed();

bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, std::string message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(target, level)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Error, t, f, std::forward<Args>(a)...); }
template <typename... Args>
void warn(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Warn, t, f, std::forward<Args>(a)...); }
template <typename... Args>
void info(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Info, t, f, std::forward<Args>(a)...); }
template <typename... Args>
void debug(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Debug, t, f, std::forward<Args>(a)...); }
template <typename... Args>
void trace(std::string_view t, fmt::format_string<Args...> f, Args&&... a) { log(Level::Trace, t, f, std::forward<Args>(a)...); }

// For tests: while alive, every record (all levels) is also collected here.
class Capture {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> lines() const;
  bool contains(std::string_view text) const;                // any message containing text
  bool contains(Level level, std::string_view message) const;  // exact message at that level
  std::string all_text() const;                               // every message, one per line
  void clear();

 private:
  friend void write(Level, std::string_view, std::string);
  void add(Level level, std::string_view target, const std::string& message);
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace orvik::log
