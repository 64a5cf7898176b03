/*
 * Holds the process-wide logging state: one back end with its filter, installed at most once and
 * kept for the rest of the process, and a list of live Capture objects. write hands each record
 * first to every live capture, whatever its level or target. It then passes the record to the back
 * end, if one is installed and its filter accepts it. While any capture lives, enabled answers
 * true, so log formats messages even with no back end.
 */
#include "logging/log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "common/atomic_file.h"
#include "common/path_text.h"

namespace orvik::log {
namespace {

struct Installed {
  Backend backend;
  LevelFilter filter;
};

// Set once by compare-and-swap and never cleared or freed, so a pointer loaded by enabled or write
// stays valid.
std::atomic<Installed*> g_installed{nullptr};
std::mutex g_capture_mu;
std::vector<Capture*> g_captures;
// Lets enabled and write skip the capture mutex while no capture is alive.
std::atomic<int> g_capture_count{0};

// A file committed by rename whose directory could not be flushed: it is in place, so this is no error of
// the write, but a power cut may still take it back.
void warn_unflushed(const std::filesystem::path& shown, int err) {
  warn("orvik::atomic_file", "{} is in place, but its directory could not be flushed: {}", quoted_form(shown),
       std::strerror(err));
}
// Registers warn_unflushed with the atomic-file code during this unit's static initialization.
[[maybe_unused]] const bool g_reports_unflushed = (report_unflushed_with(&warn_unflushed), true);

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the five levels.
  return "TRACE";
}

bool install_backend(Backend backend, LevelFilter filter) {
  auto* fresh = new Installed{std::move(backend), std::move(filter)};
  Installed* expected = nullptr;
  if (!g_installed.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return false;
  }
  return true;  // lives for the rest of the process
}

bool backend_installed() { return g_installed.load() != nullptr; }

bool enabled(std::string_view target, Level level) {
  if (g_capture_count.load(std::memory_order_relaxed) > 0) return true;
  Installed* in = g_installed.load(std::memory_order_acquire);
  if (!in) return false;
  return !in->filter || in->filter(target, level);
}

void write(Level level, std::string_view target, std::string message) {
  // Captures get the record before the back end's filter, so a test also sees levels the installed
  // filter would drop.
  if (g_capture_count.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> lk(g_capture_mu);
    for (Capture* c : g_captures) c->add(level, target, message);
  }
  Installed* in = g_installed.load(std::memory_order_acquire);
  if (!in) return;
  if (in->filter && !in->filter(target, level)) return;
  in->backend(Record{level, target, message, std::chrono::system_clock::now()});
}

Capture::Capture() {
  std::lock_guard<std::mutex> lk(g_capture_mu);
  g_captures.push_back(this);
  g_capture_count.fetch_add(1);
}

// Takes the mutex that write holds while it walks the list, so a capture is never removed while a
// write is adding to it.
Capture::~Capture() {
  std::lock_guard<std::mutex> lk(g_capture_mu);
  g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
  g_capture_count.fetch_sub(1);
}

void Capture::add(Level level, std::string_view target, const std::string& message) {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.push_back(Line{level, std::string(target), message});
}

std::vector<Capture::Line> Capture::lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

bool Capture::contains(std::string_view text) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& l : lines_)
    if (l.message.find(text) != std::string::npos) return true;
  return false;
}

bool Capture::contains(Level level, std::string_view message) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& l : lines_)
    if (l.level == level && l.message == message) return true;
  return false;
}

std::string Capture::all_text() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::string out;
  for (const auto& l : lines_) out += l.message + "\n";
  return out;
}

void Capture::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.clear();
}

}  // namespace orvik::log
