// Installation and the configuration file of the broker.
#include <system_error>

#include "common/text.h"
#include "component/values.h"
#include "logging/log.h"
#include "mosquitto/manager.h"
#include "package_manager/package_manager.h"
#include "platform/paths.h"
#include "utils/confined.h"
#include "utils/file_system.h"

namespace orvik::mosquitto {
namespace fs = std::filesystem;
using text::Replacement;

namespace {

Result<std::string> normalised(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return IoError::from_error_code(ec);
  return c.string();
}

}  // namespace

// Values that reach mosquitto.conf: one line each, refused before anything is stopped or written. The database
// settings are the plug-in's options, whose value the broker reads as the rest of the line after the spaces that
// follow the key, and an empty one stops it from starting: such a value must be there and must not begin with a
// space, or the plug-in would reach the database with something other than what was configured.
Status MQTTInstance::check_section(const MosquittoConfig& c, const MosquittoConfig* before) {
  using component::ValueKind;
  constexpr std::string_view kPrefix = "mosquitto: manager: prepare_configurations: ";
  ORVIK_TRY(component::check_values(kPrefix,
                                    {{"host", ValueKind::BoundHost, c.host, before ? &before->host : nullptr},
                                     {"dbhost", ValueKind::Host, c.dbhost},
                                     {"dbname", ValueKind::Name, c.dbname},
                                     {"dbuser", ValueKind::Name, c.dbuser},
                                     {"dbpassword", ValueKind::Secret, c.dbpassword}},
                                    {{"port", c.port}, {"dbport", c.dbport}}));
  const std::pair<const char*, const std::string*> plugin_options[] = {
      {"dbname", &c.dbname}, {"dbuser", &c.dbuser}, {"dbpassword", &c.dbpassword}};
  for (const auto& [name, value] : plugin_options) {
    if (value->empty())
      return IoError(IoErrorKind::InvalidInput, std::string(kPrefix) + name + " is empty");
    if (value->front() == ' ')
      return IoError(IoErrorKind::InvalidInput, std::string(kPrefix) + name + " begins with a space");
  }
  return Ok();
}

Status MQTTInstance::check_configuration(const std::optional<MosquittoConfig>& section) const {
  return check_section(section ? *section : default_config());
}

Status MQTTInstance::prepare_configurations(const std::optional<MosquittoConfig>& section) {
  ORVIK_TRY(file_system::exists_or_err(runtime_dir()));
  fs::path tmpl = base_dir() / "conf" / "mosquitto" / "mosquitto.conf";
  if (!text::exists_quiet(tmpl)) {
    log::trace(kTarget, "mosquitto: manager: prepare_configuration: mosquitto.conf not found at ./conf/mosquitto/");
    return Ok();
  }
  ORVIK_TRY(file_system::exists_or_err(runtime_dir() / plugin_name_));
  // The broker is told the plug-in's own path, never where a link in its place points.
  if (auto own = confined::open_file(runtime_dir(), plugin_name_); !own.ok()) return own.error();
  auto runtime_text = normalised(runtime_dir());
  if (!runtime_text.ok()) return runtime_text.error();

  MosquittoConfig c = section ? *section : default_config();
  ORVIK_TRY(check_section(c));
  update_configuration(c);
  auto text = file_system::read_file_or_err(tmpl);
  if (!text.ok()) return text.error();

  fs::path rt(*runtime_text);
  std::vector<Replacement> table;
  table.push_back({"$port", std::to_string(c.port)});
  table.push_back({"$host", c.host});
  table.push_back({"\nuser", "\n#user"});
  table.push_back({"$log_dest_file", (rt / "mosquitto.log").string()});
  table.push_back({"$persistence_location", rt.string()});
  table.push_back({"$persistence", "true"});
  if (os() == SupportedOsType::Windows)
    table.push_back({"pid_file $pid_file", "#pid_file omitted on Windows; broker is managed via Windows service"});
  else
    table.push_back({"$pid_file", (rt / "mosquitto.pid").string()});
  table.push_back({"$plugin", (rt / plugin_name_).string()});
  table.push_back({"$pg_host", c.dbhost});
  table.push_back({"$pg_port", std::to_string(c.dbport)});
  table.push_back({"$pg_dbname", c.dbname});
  table.push_back({"$pg_dbuser", c.dbuser});
  table.push_back({"$pg_dbpassword", c.dbpassword});
  std::string out = text::replace_placeholders(*text, table);

  if (text::exists_quiet(runtime_conf_path()))
    log::trace(kTarget, "mosquitto: manager: prepare_configuration: mosquitto.conf has already existed, overwriting ...");
  log::trace(kTarget, "mosquitto: manager: prepare_configurations: writing configurations to mosquitto.conf");
  // It holds the database password: readable by the broker's account only.
  ORVIK_TRY(confined::write_file(runtime_dir(), runtime_conf_path().filename(), out, 0600));
  return give_runtime_to_account();
}

Status MQTTInstance::windows_prepare() {
  ORVIK_TRY(vc_redist_.prepare());
  ORVIK_TRY(vc_redist_.install_into(assets_dir()));
  std::vector<component::ProgramProbe> probes;
  for (const char* name : {"mosquitto", "mosquitto_pub", "mosquitto_sub"})
    probes.push_back({name, assets_dir() / platform::paths::exe_name(name)});
  probes.back().failed_name = "mosquitto_sub.exe";  // the one failure text that names the file
  ORVIK_TRY(probe_programs(component::Form::Windows, probes, {"-h"}));
  if (Status s = install_mosquitto_service(assets_dir()); !s.ok())
    return IoError(IoErrorKind::Other, "mosquitto: manager: windows_prepare: " + s.error().debug());
  return Ok();
}

Status MQTTInstance::linux_prepare() {
  return probe_programs(component::Form::Linux,
                        {{"mosquitto", local_dir() / "sbin/mosquitto"},
                         {"mosquitto_pub", local_dir() / "bin/mosquitto_pub"},
                         {"mosquitto_sub", local_dir() / "bin/mosquitto_sub"}},
                        {"-h"});
}

Status MQTTInstance::fetch_dependencies() {
  ORVIK_TRY(fetch_plugin());
  return vc_redist_.fetch();
}

Status MQTTInstance::fetch_plugin() const {
  return package_manager::download_package(plugin_name_, std::string("mosquitto"), os());
}

// The authentication plug-in lives in the runtime directory, next to the configuration that names it.
Status MQTTInstance::prepare_runtime() {
  ORVIK_TRY(fetch_plugin());
  if (!file_system::exists_or_err(runtime_dir() / plugin_name_).ok())
    ORVIK_TRY(package_manager::copy_package_raw(plugin_name_, runtime_dir()));
  return Ok();
}

}  // namespace orvik::mosquitto
