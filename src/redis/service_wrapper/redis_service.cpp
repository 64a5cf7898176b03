// RedisService: registers or removes the service that runs the redis-server lying next to this program.
//   RedisService install -c <conf> --dir <data> --port <port> --service-name <name>
//   RedisService uninstall --service-name <name>
// Exit status 0 on success, 1 when the service layer refuses, 2 for a wrong command line.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/services.h"

namespace fs = std::filesystem;
namespace svc = orvik::platform::services;
namespace text = orvik::text;

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr,
               "RedisService: %s\n"
               "usage: RedisService install -c <conf> --dir <data> --port <port> --service-name <name>\n"
               "       RedisService uninstall --service-name <name>\n",
               why.c_str());
  return 2;
}

int fail(const std::string& what, const orvik::IoError& e) {
  std::fprintf(stderr, "RedisService: %s: %s\n", what.c_str(), e.text().c_str());
  return 1;
}

// Options as pairs; every option needs a value and may appear once.
bool parse(int argc, char** argv, const std::vector<std::string>& allowed, std::map<std::string, std::string>& out,
           std::string& why) {
  for (int i = 2; i < argc; i += 2) {
    std::string key = argv[i];
    bool known = false;
    for (const auto& a : allowed) known = known || a == key;
    if (!known) {
      why = "unknown argument \"" + key + "\"";
      return false;
    }
    if (i + 1 >= argc) {
      why = "missing value for " + key;
      return false;
    }
    if (out.count(key)) {
      why = key + " given twice";
      return false;
    }
    out[key] = argv[i + 1];
  }
  for (const auto& a : allowed) {
    if (!out.count(a)) {
      why = "missing " + a;
      return false;
    }
  }
  return true;
}

int install(const std::map<std::string, std::string>& o) {
  const std::string& name = o.at("--service-name");
  if (!svc::valid_name(name)) return usage("invalid service name \"" + name + "\"");
  const std::string& port_text = o.at("--port");
  // Decimal digits only: the number is written back into the service's command line.
  const long port = text::decimal_problem(port_text, 65535).empty() ? std::stol(port_text) : 0;
  if (!text::port_in_range(port)) return usage("port \"" + port_text + "\" is not a number from 1 to 65535");

  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "RedisService: cannot find its own location: %s\n", ec.message().c_str());
    return 1;
  }
  fs::path server = self.parent_path() / "redis-server";
  if (::access(server.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "RedisService: no executable redis-server next to it (%s)\n", server.c_str());
    return 1;
  }
  svc::ServiceConfig c;
  c.display_name = name;
  c.executable = server;
  // The service layer supervises the process itself: the server stays in the foreground.
  c.arguments = {fs::absolute(o.at("-c")).lexically_normal().string(),
                 "--dir", fs::absolute(o.at("--dir")).lexically_normal().string(),
                 "--port", std::to_string(port),
                 "--daemonize", "no"};
  c.start_type = svc::StartType::Auto;
  c.description = "Redis data structure server";
  auto created = svc::create(name, c);
  if (!created.ok()) return fail("cannot register service \"" + name + "\"", created.error());
  std::printf("Redis service \"%s\" installed\n", name.c_str());
  return 0;
}

int uninstall(const std::map<std::string, std::string>& o) {
  const std::string& name = o.at("--service-name");
  if (!svc::valid_name(name)) return usage("invalid service name \"" + name + "\"");
  auto s = svc::open(name);
  if (!s.ok()) {
    if (svc::service_does_not_exist(s.error())) {
      std::printf("Redis service \"%s\" is not installed\n", name.c_str());
      return 0;
    }
    return fail("cannot open service \"" + name + "\"", s.error());
  }
  // Stops a running server, then removes the registration.
  if (auto d = s->delete_service(); !d.ok()) return fail("cannot remove service \"" + name + "\"", d.error());
  std::printf("Redis service \"%s\" uninstalled\n", name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("missing command");
  std::string cmd = argv[1];
  std::map<std::string, std::string> opts;
  std::string why;
  if (cmd == "install") {
    if (!parse(argc, argv, {"-c", "--dir", "--port", "--service-name"}, opts, why)) return usage(why);
    return install(opts);
  }
  if (cmd == "uninstall") {
    if (!parse(argc, argv, {"--service-name"}, opts, why)) return usage(why);
    return uninstall(opts);
  }
  return usage("unknown command \"" + cmd + "\"");
}
