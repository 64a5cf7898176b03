/*
 * Builds the pieces a test needs to run the whole stack: distinct free ports, a complete
 * public.toml made from those ports and a set of secrets, and the shipped public.toml rewritten
 * onto those ports. It also builds a package directory whose web application archives are made
 * fresh for each requested version. StackPorts::pick supplies the ports used by both TOML
 * builders. The shipped-file rewrite throws as soon as the file and its port table disagree, so a
 * test never silently keeps a shipped port. private_packages first links the built packages, then
 * replaces each web archive with its own tarball and checksum.
 */
#include "support/stack.h"

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "fixtures/repo_server.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/processes.h"
#include "support/repository.h"

namespace orvik::testing {
namespace fs = std::filesystem;

// Six distinct ports are drawn one after another. A port that free_port returns a second time is
// discarded and drawn again, so the loop in next ends only when it gets a port the set has not
// seen.
StackPorts StackPorts::pick() {
  std::set<std::uint16_t> seen;
  auto next = [&] {
    for (;;) {
      std::uint16_t p = free_port();
      if (seen.insert(p).second) return p;
    }
  };
  StackPorts p;
  p.service = next();
  p.postgres = next();
  p.redis = next();
  p.mqtt = next();
  p.core = next();
  p.web = next();
  return p;
}

std::string stack_public_toml(const StackPorts& p, const StackSecrets& s) {
  // The postgres, mosquitto and orvik_core sections all get the same database block: the postgres
  // port and db_name. Only the login changes. mosquitto receives the mqtt_user pair, while
  // postgres and orvik_core share `db`.
  auto database = [&](const std::string& user, const std::string& password) {
    return "dbhost = \"127.0.0.1\"\ndbport = " + std::to_string(p.postgres) + "\ndbuser = \"" + user +
           "\"\ndbpassword = \"" + password + "\"\ndbname = \"" + s.db_name + "\"\n";
  };
  const std::string db = database(s.db_user, s.db_password);
  // The masked MQTT port is set to the same value as mqtt_port, so both name p.mqtt.
  return "title = \"Orvik BUS\"\nservice_port = " + std::to_string(p.service) + "\n\n"
         "[postgres]\n" + db +
         "\n[mosquitto]\nhost = \"127.0.0.1\"\nport = " + std::to_string(p.mqtt) + "\n" +
         database(s.mqtt_user, s.mqtt_password) +
         "\n[redis]\nhost = \"127.0.0.1\"\nport = " + std::to_string(p.redis) + "\npassword = \"" +
         s.redis_password + "\"\n"
         "\n[orvik_core]\nuse_ssl = false\nssl_file_path = \"../config/ssl/\"\nserver_name = \"app.example\"\n"
         "app_url = \"https://app.example\"\nota_url = \"https://ota.example\"\nota_token = \"" + s.ota_token + "\"\n"
         "mqtt_port = " + std::to_string(p.mqtt) + "\nmqtt_mask_port = " + std::to_string(p.mqtt) +
         "\nport = " + std::to_string(p.core) + "\n" + db +
         "\n[orvik_web]\nnginx_bypass = false\nuse_ssl = false\nssl_file_path = \"../config/ssl/\"\n"
         "server_name = \"localhost\"\nport = " + std::to_string(p.web) + "\n";
}

std::string shipped_public_toml_on(const StackPorts& p) {
  // Keys are written as "<section>.<key>". Keys that come before any section header have an empty
  // section, which is why the control port is ".service_port". The dbport keys under mosquitto and
  // orvik_core both map to the postgres port.
  const std::map<std::string, std::uint16_t> ports{
      {".service_port", p.service},    {"postgres.dbport", p.postgres},     {"mosquitto.port", p.mqtt},
      {"mosquitto.dbport", p.postgres}, {"redis.port", p.redis},            {"orvik_core.port", p.core},
      {"orvik_core.mqtt_port", p.mqtt}, {"orvik_core.mqtt_mask_port", p.mqtt}, {"orvik_core.dbport", p.postgres},
      {"orvik_web.port", p.web}};
  std::istringstream in(read_text(fs::path(ORVIK_SOURCE_DIR) / "conf" / "public.toml"));
  std::string out, line, section;
  std::size_t replaced = 0;
  while (std::getline(in, line)) {
    // A header such as "[redis]" sets section to "redis". The header line itself then yields a key
    // equal to the whole line, which matches no entry and does not end in "port".
    if (line.starts_with("[")) section = line.substr(1, line.find(']') - 1);
    // A line with no " = " makes find return npos, so the whole line becomes the key. For "port =
    // 1883" under [mosquitto], the key is "port" and the lookup is "mosquitto.port". The line is
    // then rebuilt as "port = " plus p.mqtt, and anything after the value is dropped.
    const std::string key = line.substr(0, line.find(" = "));
    if (auto port = ports.find(section + "." + key); port != ports.end()) {
      line = key + " = " + std::to_string(port->second);
      ++replaced;
    } else if (key.ends_with("port")) {
      // It would keep its shipped port.
      throw std::runtime_error("the shipped public.toml has a port this does not replace: " + section + "." + key);
    }
    // Every line is written back with a line feed, whether or not it was replaced, so all other
    // content stays as shipped.
    out += line + "\n";
  }
  // The table has ten entries and each counted replacement is one table hit. A total below ten
  // means the shipped file lacks a port the table expects.
  if (replaced != ports.size()) throw std::runtime_error("the shipped public.toml lacks a port this replaces");
  return out;
}

// Returns <base>/packages. Web archives are rebuilt under its windows/orvik-web-app directory,
// while every other package stays as it was linked in.
fs::path private_packages(const fs::path& base, std::uint16_t web_port, const std::vector<std::string>& web_versions) {
  const fs::path repo = base / "packages";
  link_repository(built_packages() / "windows", repo / "windows");
  const fs::path web_dir = repo / "windows" / "orvik-web-app";
  for (const std::string& version : web_versions) {
    // Each version gets its own staging directory under base, so versions never share files.
    const fs::path stage = base / ("webapp_stage_" + version);
    write_text(stage / "index.html",
               "<!doctype html><html><body><p>Orvik web application " + version + "</p></body></html>\n");
    write_text(stage / "static" / "app.js", "console.log('web application " + version + "');\n");
    write_text(stage / "nginx.conf", "server {\n    listen 127.0.0.1:" + std::to_string(web_port) +
                                         ";\n    root \"$root_path\";\n    location / { index index.html; }\n}\n");
    // The staging directories are set to 0755 before tar runs, so the archived directory entries
    // carry those modes.
    fs::permissions(stage, fs::perms(0755));
    fs::permissions(stage / "static", fs::perms(0755));
    const fs::path archive = web_dir / ("orvik-web-app_" + version + ".tar.gz");
    // The built package of that name is a link into the shared directory: replace the link, not its target.
    fs::remove(archive);
    // The old checksum goes with the old archive. The new one is written only after tar succeeds.
    fs::remove(archive.string() + ".checksum");
    // "-C stage ." archives the stage's contents with paths relative to it, so index.html, static/
    // and nginx.conf sit at the archive's top level.
    RunResult tar = run_program({"tar", "-C", stage.string(), "-czf", archive.string(), "."});
    if (tar.status != 0) throw std::runtime_error("tar failed: " + tar.out);
    // The checksum is taken from the finished archive, so it matches the file the repository
    // serves.
    add_checksum(archive);
  }
  return repo;
}

}  // namespace orvik::testing
