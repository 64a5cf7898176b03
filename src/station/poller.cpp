/*
 * Runs the station polling task on its own thread. start loads the identity, copies the settings
 * into a shared State and hands that to the thread, which waits for the readiness check and then
 * ticks on a fixed schedule. Each tick posts the identity with any unreported result, carries out
 * the answered action through StationExchanges or a local rename, and reports the result at once.
 * The stop flag in State is shared with the exchanges, so stop() interrupts both a wait and a
 * transfer.
 */
#include "station/poller.h"

#include <unistd.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "common/path_text.h"
#include "logging/log.h"
#include "net/http_client.h"
#include "orvikconfig/orvikconfig.h"
#include "platform/process.h"
#include "orvikconfig/toml_text.h"
#include "station/exchange.h"
#include "station/wire.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace orvik::station {

struct StationPoller::State {
  mutable std::mutex identity_mu;
  StationIdentity identity;

  // Passed by reference to StationExchanges, so setting it also cancels an HTTP transfer; stop()
  // sets it under wait_mu so the condition-variable waits cannot miss it.
  std::atomic<bool> stop{false};
  std::mutex wait_mu;
  std::condition_variable wait_cv;

  // A result whose report failed: the next poll carries it.
  std::optional<StationActionResult> pending;

  fs::path dir;
  std::string url;
  std::uint16_t port = 0;
  PollerOptions options;

  ActionOutcome rename(const json& params) {
    const ActionOutcome refused{false, "rename requires params.name"};
    if (!params.is_object()) return refused;
    auto it = params.find("name");
    if (it == params.end() || !it->is_string()) return refused;
    // Trimmed here only to refuse a blank name with the usage text; rename_identity trims and
    // checks it again.
    std::string trimmed(orvikconfig::toml_text::trim_unicode_ws(it->get_ref<const std::string&>()));
    if (trimmed.empty()) return refused;
    auto renamed = rename_identity(dir, trimmed);
    if (!renamed.ok()) return {false, renamed.error().text()};
    {
      std::lock_guard<std::mutex> lock(identity_mu);
      identity = *renamed;
    }
    return {true, "renamed to " + renamed->name};
  }

  ActionOutcome carry_out(StationExchanges& link, const StationAction& action, const std::string& command) {
    // Control API commands come first; only a command outside that table is tried as rename.
    if (auto request = control_request(command, action.params)) return link.control(*request);
    if (command == "rename") return rename(action.params);
    return {false, "unknown command: " + command};
  }

  void tick(StationExchanges& link) {
    StationIdentity current;
    {
      std::lock_guard<std::mutex> lock(identity_mu);
      current = identity;
    }
    // The carried result is moved into this request and pending is cleared; moving leaves the
    // optional engaged, hence the reset.
    StationPollRequest request{current.uuid, current.name, std::move(pending)};
    pending.reset();
    auto polled = link.poll(request);
    // Once stopping, the answer is ignored even when the poll succeeded, and the carried result
    // goes back to pending.
    if (stop.load()) {
      pending = std::move(request.result);
      return;
    }
    if (!polled.ok()) {
      log::warn(kPollerTarget, "station poller: poll failed: {}", logged_text(polled.error().text()));
      pending = std::move(request.result);
      return;
    }
    if (!polled->action) {
      log::trace(kPollerTarget, "station poller: no pending action");
      return;
    }
    const StationAction& action = *polled->action;
    std::string command = normalise_command(action.command);
    // The station's words, as one bounded line each.
    log::info(kPollerTarget, "station poller: executing action id={} command={}", logged_text(action.id),
              logged_text(command));
    ActionOutcome outcome = carry_out(link, action, command);
    // The result stays here and is copied into the report below, so it is still whole for pending
    // if the report fails.
    StationActionResult result{action.id, outcome.ok, std::move(outcome.output)};

    // The answer to a report may carry an action: it is not run; the station delivers it again on a poll.
    auto reported = link.poll(StationPollRequest{current.uuid, current.name, result});
    if (!reported.ok()) {
      if (!stop.load()) {
        log::warn(kPollerTarget, "station poller: immediate result report failed, will retry next poll: {}",
                  logged_text(reported.error().text()));
      }
      pending = std::move(result);
    }
  }

  bool wait(std::chrono::steady_clock::time_point due) {
    // A caller-supplied wait still counts as stopped when stop is set by the time it returns.
    if (options.wait_until) return options.wait_until(due, stop) && !stop.load();
    std::unique_lock<std::mutex> lock(wait_mu);
    wait_cv.wait_until(lock, due, [this] { return stop.load(); });
    return !stop.load();
  }

  bool await_ready() {
    if (!options.ready) return true;
    while (!options.ready()) {
      std::unique_lock<std::mutex> lock(wait_mu);
      // ready() is asked again every 20 ms; a stop during the pause ends the wait with false.
      if (wait_cv.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop.load(); })) return false;
    }
    return !stop.load();
  }

  void run() {
    StationExchanges link(url, port,
                          ExchangeOptions{options.http_timeout, options.max_body_bytes, options.max_local_body_bytes,
                                          options.ca_file},
                          stop);
    if (!link.ready()) {
      log::error(kPollerTarget, "station poller: http client: {}", "the HTTP client could not be created");
      return;
    }
    if (!await_ready()) return;
    auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
    const auto first = now();
    // Ticks stay on first + n * period; a tick that fell due while busy follows at once.
    for (std::uint64_t n = 0; !stop.load(); ++n) {
      // With a 30 s period, ticks are due at first, first+30 s and first+60 s; if the first tick
      // takes 45 s, the second starts at once at first+45 s and the third still waits for first+60
      // s.
      if (!wait(first + n * options.period)) break;
      tick(link);
    }
  }
};

StationPoller::StationPoller(fs::path runtime_dir, std::string station_url, std::uint16_t port,
                             PollerOptions options)
    : dir_(std::move(runtime_dir)), port_(port), options_(std::move(options)) {
  std::string trimmed(orvikconfig::toml_text::trim_unicode_ws(station_url));
  url_ = trimmed.empty() ? orvikconfig::built_in_station_url() : trimmed;
  // A zero or negative period is raised to 1 ms so that n * period moves the schedule forward.
  if (options_.period <= std::chrono::milliseconds::zero()) options_.period = std::chrono::milliseconds(1);
}

StationPoller::~StationPoller() { stop(); }

bool StationPoller::start() {
  // While a thread is running, a second start does nothing and reports success.
  if (thread_.joinable()) return true;
  auto id = load_or_create_identity(dir_);
  if (!id.ok()) {
    log::error(kPollerTarget, "station poller: failed to load identity: {}", id.error().text());
    return false;
  }
  state_ = std::make_shared<State>();
  state_->identity = std::move(id).value();
  state_->dir = dir_;
  state_->url = url_;
  state_->port = port_;
  state_->options = options_;
  log::info(kPollerTarget, "station poller started url={} local_port={}", logged_text(net::shown_url(url_)),
            port_);
  // The thread holds its own shared_ptr copy of State.
  thread_ = std::thread([st = state_] { st->run(); });
  return true;
}

void StationPoller::stop() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->wait_mu);
    // Stored while holding wait_mu, so a waiter that has just checked the predicate is already
    // blocked when notify_all runs.
    state_->stop.store(true);
  }
  state_->wait_cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StationPoller::running() const { return thread_.joinable() && state_ && !state_->stop.load(); }

StationIdentity StationPoller::identity() const {
  // Before start there is no State, and an empty identity is returned.
  if (!state_) return {};
  std::lock_guard<std::mutex> lock(state_->identity_mu);
  return state_->identity;
}

namespace {

// Pollers started by start-up live until the process ends; the list stops them during static destruction.
struct ProcessPollers {
  std::mutex mu;
  std::list<std::unique_ptr<StationPoller>> pollers;
};

ProcessPollers& process_pollers() {
  // A function-local static; its destruction runs each StationPoller destructor, which stops and
  // joins that poller's thread.
  static ProcessPollers p;
  return p;
}

}  // namespace

void spawn_station_poller(const fs::path& runtime_dir, const std::string& station_url, std::uint16_t port) {
  PollerOptions options;
  // This process's control API listens: not merely someone on the port.
  options.ready = [port] {
    auto holder = platform::process::tcp_listener_pid(port);
    // A failed lookup or no listener on the port counts as not ready, so the poller keeps waiting.
    return holder.ok() && *holder && **holder == ::getpid();
  };
  spawn_station_poller(runtime_dir, station_url, port, std::move(options));
}

void spawn_station_poller(const fs::path& runtime_dir, const std::string& station_url, std::uint16_t port,
                          PollerOptions options) {
  auto& all = process_pollers();
  auto poller = std::make_unique<StationPoller>(runtime_dir, station_url, port, std::move(options));
  // A poller whose start failed is destroyed here and not kept in the list.
  if (!poller->start()) return;
  std::lock_guard<std::mutex> lock(all.mu);
  all.pollers.push_back(std::move(poller));
}

}  // namespace orvik::station
