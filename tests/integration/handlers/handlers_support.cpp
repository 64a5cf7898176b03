/*
 * Provides the handler tests' helpers: a loopback HTTP server that serves files under a root and
 * can stall requests by path suffix, plus builders for package trees, configuration text and
 * request bodies, a child-process runner and small probes. In GatedRepository, the request
 * handler, hold/release, the arrival queries and stop share one mutex and one condition variable.
 * Each request is recorded and broadcast, then waits while its path ends in a held suffix; release
 * or stop wakes it. BusTest::SetUp picks ports, writes the configuration, builds the packages,
 * starts the repository and only then points the bus at its URL.
 */
#include "handlers_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fixtures/bus_program.h"

namespace orvik::testing::handlers {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

GatedRepository::GatedRepository(fs::path root) : root_(std::move(root)) {}

GatedRepository::~GatedRepository() { stop(); }

bool GatedRepository::start() {
  server_ = std::make_unique<httplib::Server>();
  // Each request waiting at the gate occupies one of these 16 worker threads, so other paths are
  // served only while fewer than 16 are held.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      arrivals_.push_back({req.path, Clock::now()});
      // The same condition variable serves wait_for_arrival and the gate, so one broadcast wakes
      // both kinds of waiter.
      cv_.notify_all();
      auto is_held = [&] {
        return std::any_of(held_.begin(), held_.end(), [&](const std::string& s) { return req.path.ends_with(s); });
      };
      // The predicate is rechecked after every wake; a stop ends the wait even if the suffix is
      // still held.
      cv_.wait(lock, [&] { return stopping_ || !is_held(); });
      if (stopping_) {
        // Requests let go by stop get 503 instead of a file.
        res.status = 503;
        return;
      }
    }
    // The request path starts with '/', so "/windows/a.tar.gz" becomes "windows/a.tar.gz" relative
    // to root_.
    const std::string rel = req.path.substr(1);
    std::error_code ec;
    const fs::path file = root_ / rel;
    // Any path containing "..", and any directory or missing file, answers 404.
    if (rel.find("..") != std::string::npos || !fs::is_regular_file(file, ec)) {
      res.status = 404;
      return;
    }
    res.set_content(read_text(file), "application/octet-stream");
  });
  // A non-positive result means no port could be bound.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop issued before the accept loop runs would be lost.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(1ms);
  return server_->is_running();
}

void GatedRepository::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock before the broadcast, so a handler cannot check its predicate between the
    // two and miss the wake.
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string GatedRepository::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void GatedRepository::hold(const std::string& suffix) {
  std::lock_guard<std::mutex> lock(mu_);
  // Suffixes form a set: holding one twice still needs only one release.
  held_.insert(suffix);
}

void GatedRepository::release(const std::string& suffix) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(suffix);
  }
  cv_.notify_all();
}

std::vector<GatedRepository::Arrival> GatedRepository::arrivals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return arrivals_;
}

int GatedRepository::total_requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(arrivals_.size());
}

bool GatedRepository::wait_for_arrival(const std::string& suffix, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Past arrivals count too, so this returns true at once if a matching request already came.
  return cv_.wait_for(lock, limit, [&] {
    return std::any_of(arrivals_.begin(), arrivals_.end(), [&](const Arrival& a) { return a.path.ends_with(suffix); });
  });
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Creates missing parent directories and replaces any existing content.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Output goes to a temporary file rather than a pipe, so nothing has to drain it while the child
  // runs; it is read after waitpid.
  char tmpl[] = "/tmp/orvik_handlers_run.XXXXXX";
  int fd = ::mkstemp(tmpl);
  // Failures before the child starts return status -1 and empty output.
  if (fd < 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd);
    ::unlink(tmpl);
    return {};
  }
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // Entries are "NAME=value" and are set only in the child's copy of the environment before
    // exec.
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child ended by a signal reports -1.
  RunResult out{WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_text(tmpl)};
  ::unlink(tmpl);
  return out;
}

fs::path private_packages(const fs::path& base, std::uint16_t web_port) {
  const fs::path repo = base / "packages";
  orvik::testing::link_repository(fs::path(ORVIK_TEST_PACKAGES) / "windows", repo / "windows");
  const fs::path web_dir = repo / "windows" / "orvik-web-app";
  for (const std::string version : {"1.0.0", "1.0.1"}) {
    const fs::path stage = base / ("webapp_stage_" + version);
    write_text(stage / "index.html",
               "<!doctype html><html><body><p>Orvik web application " + version + "</p></body></html>\n");
    write_text(stage / "static" / "app.js", "console.log('web application " + version + "');\n");
    write_text(stage / "nginx.conf", "server {\n    listen 127.0.0.1:" + std::to_string(web_port) +
                                         ";\n    root \"$root_path\";\n    location / { index index.html; }\n}\n");
    fs::permissions(stage, fs::perms(0755));
    fs::permissions(stage / "static", fs::perms(0755));
    const std::string file = "orvik-web-app_" + version + ".tar.gz";
    // Any archive or checksum of the same name already in the web directory is removed before the
    // new ones are written.
    fs::remove(web_dir / file);
    fs::remove(web_dir / (file + ".checksum"));
    // Archiving "." places the staged files at the archive's top level.
    RunResult tar = run_program({"tar", "-C", stage.string(), "-czf", (web_dir / file).string(), "."});
    if (tar.status != 0) throw std::runtime_error("tar failed: " + tar.output);
    RunResult sum = run_program({"sha256sum", (web_dir / file).string()});
    // sha256sum's line begins with the 64 hex digits of the digest; only those are kept.
    if (sum.status != 0 || sum.output.size() < 64) throw std::runtime_error("sha256sum failed: " + sum.output);
    write_text(web_dir / (file + ".checksum"), sum.output.substr(0, 64) + "\n");
  }
  return repo;
}

Ports Ports::pick() {
  // free_port may hand back a port already picked, so repeats are drawn again until five distinct
  // ports are found.
  std::set<std::uint16_t> seen;
  auto next = [&] {
    for (;;) {
      std::uint16_t p = free_port();
      if (seen.insert(p).second) return p;
    }
  };
  Ports p;
  p.postgres = next();
  p.redis = next();
  p.mqtt = next();
  p.core = next();
  p.web = next();
  return p;
}

void BusTest::SetUp() {
  bus = std::make_unique<BusProgram>(ORVIK_BUS_PROGRAM, "");
  ports = Ports::pick();
  write_text(bus->root() / "conf" / "public.toml", public_toml(ports));
  // The repository lives under the bus's base directory, and its web packages listen on the chosen
  // web port.
  repo = std::make_unique<GatedRepository>(private_packages(bus->base(), ports.web));
  ASSERT_TRUE(repo->start());
  bus->set_env("ORVIK_REPOSITORY_URL", repo->base_url());
}

void BusTest::TearDown() {
  // Held downloads are let go first, so that the components' stops are not queued behind them.
  if (repo) repo->stop();
  if (bus) bus->cleanup();
}

std::string named(const std::string& name, const std::string& extra) {
  // Nothing is escaped: extra is spliced in raw, e.g. named("x", ",\"lines\":1") gives
  // {"name":"x","lines":1}.
  return "{\"name\":\"" + name + "\"" + extra + "}";
}

std::string modify_body(const std::string& name, const std::string& field, const std::string& value) {
  return "{\"name\":\"" + name + "\",\"field\":\"" + field + "\",\"value\":\"" + value + "\"}";
}

std::string public_toml(const Ports& p, const std::string& db_user, const std::string& db_password,
                        const std::string& db_name) {
  const std::string db = "dbhost = \"127.0.0.1\"\ndbport = " + std::to_string(p.postgres) + "\ndbuser = \"" + db_user +
                         "\"\ndbpassword = \"" + db_password + "\"\ndbname = \"" + db_name + "\"\n";
  // The same database block is repeated in the postgres, mosquitto and orvik_core sections; the
  // MQTT port also serves as mqtt_mask_port.
  return "title = \"Orvik BUS\"\nservice_port = 2000\n\n"
         "[postgres]\n" + db +
         "\n[mosquitto]\nhost = \"127.0.0.1\"\nport = " + std::to_string(p.mqtt) + "\n" + db +
         "\n[redis]\nhost = \"127.0.0.1\"\nport = " + std::to_string(p.redis) + "\npassword = \"rd-Pw-b24f60d8\"\n"
         "\n[orvik_core]\nuse_ssl = false\nssl_file_path = \"../config/ssl/\"\nserver_name = \"app.example\"\n"
         "app_url = \"https://app.example\"\nota_url = \"https://ota.example\"\nota_token = \"ota-Tk-71c2a4f5\"\n"
         "mqtt_port = " + std::to_string(p.mqtt) + "\nmqtt_mask_port = " + std::to_string(p.mqtt) +
         "\nport = " + std::to_string(p.core) + "\n" + db +
         "\n[orvik_web]\nnginx_bypass = false\nuse_ssl = false\nssl_file_path = \"../config/ssl/\"\n"
         "server_name = \"localhost\"\nport = " + std::to_string(p.web) + "\n";
}

bool tcp_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A successful connect means something is listening on that loopback port.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string error_text(const std::string& body) {
  // Parsing without exceptions; invalid JSON yields a discarded value that is not an object, so
  // the raw body is returned.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  return body;
}

}  // namespace orvik::testing::handlers
