// POST /status "all" latency against the same probes run directly from here: initdb started (as the service
// account when run as root), a libpq login as the superuser, redis-cli PING, mosquitto -h, TCP connects to the
// broker's and the web application's ports, and GET /alive of the core application. Each run does all of them
// once, in turn, so that both sides see the same machine load. Every answer must read "running" for all five,
// and every probe must have run to the answer it gives when it works (a program that could not start or
// answered otherwise ends the benchmark as failed): a check that gave up early would look fast.
//
// orvik_bench_status --root R --api-port P --pg-port P --pg-user U --pg-password W --redis-port P
//                    --redis-password W --mqtt-port P --core-port P --web-port P --pq-exchange PROGRAM
//                    [--runs N] [--label L]
// PROGRAM is the service's exchange helper of the same build (this program is not installed beside one).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "postgresql/db_client.h"

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> g_args;

std::string arg(const std::string& name) {
  auto it = g_args.find(name);
  if (it == g_args.end()) {
    std::fprintf(stderr, "orvik_bench_status: --%s is required\n", name.c_str());
    std::exit(2);
  }
  return it->second;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// How a program run ended: its exit status (-1 when it could not be started, waited for, or was killed by a
// signal) and what it wrote to standard output and error.
struct Ran {
  int status = -1;
  std::string output;
};

// Runs a program with stdin from /dev/null and its output kept (the probes' outputs are a few lines). A program
// that cannot be executed ends the child with status 127, which no probe below accepts.
Ran run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool as_service) {
  Ran ran;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return ran;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return ran;
  }
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    if (as_service && ::geteuid() == 0) {
      if (passwd* pw = ::getpwnam("orvik")) {
        if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(126);
      }
    }
    if (::chdir("/") != 0) ::_exit(126);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0) ran.output.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(pipe_fds[0]);
  int st = 0;
  if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) ran.status = WEXITSTATUS(st);
  return ran;
}

// The probe's program ran to the answer it gives when it works: `status` and `text` somewhere in its output.
bool answered(const Ran& ran, int status, const std::string& text) {
  return ran.status == status && ran.output.find(text) != std::string::npos;
}

bool tcp_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

size_t keep_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request on a new connection, as a client that asks once would make it. Returns the status code.
long http_request(const std::string& url, const char* post_body, std::string* body) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_slist* headers = nullptr;
  if (post_body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body);
  }
  long code = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return code;
}

// The answer's words, without the JSON string's quotes and the block's punctuation.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      w += c;
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

// The block of "all": `components` labels, each followed by "running".
bool all_running(const std::string& body, size_t components) {
  const auto w = words(body);
  if (w.size() != 2 * components) return false;
  for (size_t i = 1; i < w.size(); i += 2)
    if (w[i] != "running") return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) == 0) g_args[k.substr(2)] = argv[i + 1];
  }
  const int runs = g_args.count("runs") ? std::max(1, std::atoi(g_args["runs"].c_str())) : 30;
  const std::string label = g_args.count("label") ? " (" + g_args["label"] + ")" : "";
  const std::string root = arg("root");
  orvik::postgresql::use_exchange_program(arg("pq-exchange"));
  const std::string api = "http://127.0.0.1:" + arg("api-port") + "/status";
  const std::string core = "http://127.0.0.1:" + arg("core-port") + "/alive";
  const int mqtt = std::atoi(arg("mqtt-port").c_str());
  const int web = std::atoi(arg("web-port").c_str());
  const std::string pg_lib = "LD_LIBRARY_PATH=" + root + "/assets/postgresql/lib";
  const std::string redis_lib = "LD_LIBRARY_PATH=" + root + "/assets/redis/usr/local/lib";
  const std::string redis_auth = "REDISCLI_AUTH=" + arg("redis-password");
  const std::vector<std::string> initdb{root + "/assets/postgresql/bin/initdb", "--version"};
  const std::vector<std::string> ping{root + "/assets/redis/usr/local/bin/redis-cli", "-h", "127.0.0.1", "-p",
                                      arg("redis-port"), "PING"};
  const std::string mqtt_lib = "LD_LIBRARY_PATH=" + root + "/assets/mosquitto/usr/local/lib";
  const std::vector<std::string> mosquitto_help{root + "/assets/mosquitto/usr/local/sbin/mosquitto", "-h"};
  const std::string pg_port = arg("pg-port"), pg_user = arg("pg-user"), pg_password = arg("pg-password");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  struct Probe {
    const char* name;
    std::function<bool()> body;
    std::vector<double> ms;
  };
  std::vector<Probe> probes{
      {"postgres: initdb --version", [&] { return answered(run_program(initdb, {pg_lib}, true), 0, "initdb"); }, {}},
      {"postgres: libpq login",
       [&] {
         const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
         const char* values[] = {"127.0.0.1", pg_port.c_str(), pg_user.c_str(), pg_password.c_str(),
                                 "postgres", "10", nullptr};
         PGconn* conn = PQconnectdbParams(keys, values, 0);
         bool ok = PQstatus(conn) == CONNECTION_OK;
         if (!ok) std::fprintf(stderr, "libpq: %s", PQerrorMessage(conn));
         PQfinish(conn);
         return ok;
       },
       {}},
      // redis-cli exits 0 whatever the server answers.
      {"redis: redis-cli PING",
       [&] { return answered(run_program(ping, {redis_lib, redis_auth}, false), 0, "PONG"); }, {}},
      // mosquitto answers -h with its usage and status 3; it has no option that answers with 0 and starts no
      // broker.
      {"mosquitto: mosquitto -h",
       [&] { return answered(run_program(mosquitto_help, {mqtt_lib}, false), 3, "mosquitto version"); }, {}},
      {"mosquitto: TCP connect", [&] { return tcp_connect(mqtt); }, {}},
      {"orvik-core: GET /alive",
       [&] {
         std::string body;
         return http_request(core, nullptr, &body) == 200;
       },
       {}},
      {"orvik-web-app: TCP connect", [&] { return tcp_connect(web); }, {}},
  };

  // What the service's login costs beside the direct one: the same login through its exchange helper (a
  // process of its own per login). Reported, not part of the probes' sum.
  std::vector<double> helper_ms;
  auto helper_login = [&] {
    const orvik::postgresql::ConnectParams p{"127.0.0.1", std::atoi(pg_port.c_str()), pg_user, pg_password, "postgres"};
    auto client = orvik::postgresql::DbClient::connect(p);
    if (!client.ok()) std::fprintf(stderr, "helper login: %s\n", client.error().text().c_str());
    return client.ok();
  };

  std::vector<double> status_ms;
  std::string last_block;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    std::string body;
    long code = http_request(api, R"({"name":"all"})", &body);
    status_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (code != 200 || !all_running(body, 5)) {
      std::fprintf(stderr, "status: answer %ld %s (all five must be running)\n", code, body.c_str());
      return 1;
    }
    last_block = body;
    for (auto& p : probes) {
      auto s = Clock::now();
      if (!p.body()) {
        std::fprintf(stderr, "probe failed: %s\n", p.name);
        return 1;
      }
      p.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    auto s = Clock::now();
    if (!helper_login()) return 1;
    helper_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
  }

  // Each component asked alone, to show where a gap comes from.
  const char* names[] = {"postgres", "redis", "mosquitto", "orvik-core", "orvik-web-app"};
  std::vector<std::vector<double>> one(std::size(names));
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < std::size(names); ++i) {
      std::string body, req = std::string(R"({"name":")") + names[i] + "\"}";
      auto t0 = Clock::now();
      if (http_request(api, req.c_str(), &body) != 200 || words(body) != std::vector<std::string>{"running"}) {
        std::fprintf(stderr, "status %s: %s (must be running)\n", names[i], body.c_str());
        return 1;
      }
      one[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }

  const char* l = label.c_str();
  std::printf("status%s: %d runs; the answer: %s\n", l, runs, last_block.c_str());
  for (size_t i = 0; i < std::size(names); ++i)
    std::printf("status%s:   POST /status %-16s median %8.2f ms\n", l, names[i], median_ms(one[i]));
  double sum = 0;
  for (auto& p : probes) {
    double m = median_ms(p.ms);
    sum += m;
    std::printf("status%s:   probe %-28s median %8.2f ms\n", l, p.name, m);
  }
  std::printf("status%s:   the service's login through its helper median %8.2f ms (the separate process: %+.2f ms)\n", l,
              median_ms(helper_ms), median_ms(helper_ms) - median_ms(probes[1].ms));
  double m = median_ms(status_ms);
  std::printf("status%s: POST /status \"all\" median %.2f ms, sum of the probes' medians %.2f ms\n", l, m, sum);
  std::printf("status%s: ratio %.2f\n", l, m / sum);
  curl_global_cleanup();
  return 0;
}
