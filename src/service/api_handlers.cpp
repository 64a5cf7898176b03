#include "service/api_handlers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/path_text.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "service/status_handlers.h"
#include "utils/file_system.h"

namespace orvik::service::api_handlers {
namespace {

namespace fs = std::filesystem;
using api::ApiResponse;
using orvikconfig::OrvikConfigInstance;

ApiResponse failed(const IoError& error) { return api::error_response(500, error); }

template <typename T>
std::optional<T> value_or_none(Result<T> result) {
  if (!result.ok()) return std::nullopt;
  return std::move(result.value());
}

// Reads one section under the store's lock alone; a failed read is dropped (the getter has logged it).
template <typename Getter>
auto read_section(AppInstances& app, Getter getter) {
  auto store = app.config_instance.lock();
  return value_or_none(getter(*store));
}

// Versions come from outside and become package names: surrounding blanks are dropped, the rest must be
// a plain name.
Result<std::string> checked_version(const std::string& version) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = version.find_first_not_of(blanks);
  std::string trimmed =
      first == std::string::npos ? std::string() : version.substr(first, version.find_last_not_of(blanks) - first + 1);
  ORVIK_TRY(package_manager::validate_version(trimmed));
  return trimmed;
}

Status check_inside_root(const fs::path& root, const std::string& file_path) {
  auto refuse = [&] {
    return IoError(IoErrorKind::InvalidInput,
                   "file_path " + quoted_text(file_path) + " is not a directory inside " + quoted_form(root));
  };
  fs::path given(file_path);
  if (file_path.empty() || !given.is_absolute()) return refuse();
  std::error_code ec;
  fs::path resolved = fs::canonical(given, ec);
  if (ec || !fs::is_directory(resolved, ec) || ec) return refuse();
  fs::path rel = resolved.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return refuse();
  return Ok();
}

// Package files of the core and web applications in the download directory: `<name>_<version>.tar.gz`
// for every cached version.
std::vector<std::string> cached_versions_of(const std::string& name) {
  std::vector<std::string> out;
  const std::string location = package_manager::download_location();
  if (location.empty()) return out;
  const std::string prefix = name + "_";
  const std::string suffix = ".tar.gz";
  std::error_code ec;
  for (fs::directory_iterator it(location, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.size() > prefix.size() + suffix.size() && file.compare(0, prefix.size(), prefix) == 0 &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(file);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writes one field through the store's setter, reads the section back and hands it to the manager; the
// store's lock is released before the manager's is taken.
template <typename Manager, typename Setter, typename Getter>
ApiResponse modify_section(AppInstances& app, Locked<Manager>& manager, Setter set, Getter get) {
  using Section = std::decay_t<decltype(get(std::declval<OrvikConfigInstance&>()).value())>;
  std::optional<Section> section;
  {
    auto store = app.config_instance.lock();
    if (auto st = set(*store); !st.ok()) return failed(st.error());
    auto read = get(*store);
    if (!read.ok()) return failed(read.error());
    section = std::move(read.value());
  }
  manager.lock()->update_configuration(*section);
  return api::ok_response();
}

void clean_quietly(const std::string& package) { (void)package_manager::clean_package(package); }

}  // namespace

ApiResponse start(AppInstances& app, const api::StartAPIResquestBody& body) {
  log::trace(kHandlersTarget, "received start request for {}", api::json_debug_form(body));
  const std::string& name = body.name;
  // Held until the answer is built, also for a refused name. The getters below run on this guard.
  auto store = app.config_instance.lock();

  if (name == "redis") {
    auto section = store->get_redis_config();
    if (!section.ok()) return failed(section.error());
    {
      auto redis = app.redis_instance.lock();
      redis->update_configuration(section.value());
      if (redis->check_status() == ComponentState::Running) return api::ok_response();
    }
    if (auto st = app.redis_instance.lock()->reconfigure(section.value()); !st.ok()) return failed(st.error());
    if (auto st = app.redis_instance.lock()->start(); !st.ok()) return failed(st.error());
    if (auto st = app.redis_instance.lock()->self_test(); !st.ok()) return failed(st.error());
    return api::ok_response();
  }
  if (name == "mosquitto") {
    auto section = store->get_mosquitto_config();
    if (!section.ok()) return failed(section.error());
    {
      auto mqtt = app.mqtt_instance.lock();
      mqtt->update_configuration(section.value());
      if (mqtt->check_status() == ComponentState::Running) return api::ok_response();
    }
    if (auto st = app.mqtt_instance.lock()->reconfigure(section.value()); !st.ok()) return failed(st.error());
    if (auto st = app.mqtt_instance.lock()->start(); !st.ok()) return failed(st.error());
    return api::ok_response();
  }
  if (name == "postgres") {
    // The manager works on the section it already holds.
    if (auto st = app.postgres_instance.lock()->start(); !st.ok()) return failed(st.error());
    return api::ok_response();
  }
  if (name == "orvik-core") {
    auto section = store->get_orvik_core_config();
    if (!section.ok()) return failed(section.error());
    if (auto st = app.core_instance.lock()->start(section.value()); !st.ok()) return failed(st.error());
    return api::ok_response();
  }
  if (name == "orvik-web-app") {
    auto web = app.web_app_instance.lock();
    // Without a loaded store the manager goes on with the section it holds.
    if (auto section = store->get_orvik_web_config(); section.ok()) web->update_configuration(section.value());
    if (auto st = web->start(); !st.ok()) return failed(st.error());
    return api::ok_response();
  }
  return api::forbidden_response();
}

ApiResponse stop(AppInstances& app, const api::StartAPIResquestBody& body) {
  log::trace(kHandlersTarget, "received stop request for {}", api::json_debug_form(body));
  const std::string& name = body.name;
  Status st = Ok();
  if (name == "redis") {
    if (live_redis_status(app) == ComponentState::Running) st = app.redis_instance.lock()->stop();
  } else if (name == "postgres") {
    if (live_postgres_status(app) == ComponentState::Running) st = app.postgres_instance.lock()->stop();
  } else if (name == "mosquitto") {
    if (live_mqtt_status(app) == ComponentState::Running) st = app.mqtt_instance.lock()->stop();
  } else if (name == "orvik-core") {
    if (live_orvikcore_status(app) == ComponentState::Running) st = app.core_instance.lock()->stop();
  } else if (name == "orvik-web-app") {
    if (live_orvikwebapp_status(app) == ComponentState::Running) st = app.web_app_instance.lock()->stop();
  } else {
    return api::forbidden_response();
  }
  if (!st.ok()) return failed(st.error());
  return api::ok_response();
}

ApiResponse modify(AppInstances& app, const api::ModifyAPIResquestBody& body) {
  log::trace(kHandlersTarget, "received modify request for {}", api::json_debug_form(body));
  const std::string& name = body.name;
  if (name != "redis" && name != "postgres" && name != "mosquitto" && name != "orvik-core") {
    (void)app.config_instance.lock();  // a refused name still waits its turn at the store
    return api::forbidden_response();
  }
  // The setters ignore fields they do not know; answering 200 then would claim a change never made.
  if (!orvikconfig::settable_field(name, body.field))
    return failed(IoError(IoErrorKind::InvalidInput,
                          "unknown field " + quoted_text(body.field) + " for " + name));

  if (name == "redis")
    return modify_section(app, app.redis_instance,
                          [&](OrvikConfigInstance& s) { return s.set_redis_config(body.field, body.value); },
                          [](OrvikConfigInstance& s) { return s.get_redis_config(); });
  if (name == "postgres")
    return modify_section(app, app.postgres_instance,
                          [&](OrvikConfigInstance& s) { return s.set_postgres_config(body.field, body.value); },
                          [](OrvikConfigInstance& s) { return s.get_postgres_config(); });
  if (name == "mosquitto")
    return modify_section(app, app.mqtt_instance,
                          [&](OrvikConfigInstance& s) { return s.set_mosquitto_config(body.field, body.value); },
                          [](OrvikConfigInstance& s) { return s.get_mosquitto_config(); });
  return modify_section(app, app.core_instance,
                        [&](OrvikConfigInstance& s) { return s.set_orvik_core_config(body.field, body.value); },
                        [](OrvikConfigInstance& s) { return s.get_orvik_core_config(); });
}

ApiResponse reconfigure(AppInstances& app, const fs::path& root, const api::ReconfigureAPIRequestBody& body) {
  log::trace(kHandlersTarget, "received reconfigure request for {}", api::json_debug_form(body));
  const std::string& name = body.name;
  auto store = app.config_instance.lock();  // for the whole request

  std::optional<fs::path> dir;
  if (body.file_path) {
    // Checked before the store switches files: a refused path leaves it on the file it uses.
    if (auto st = check_inside_root(root, *body.file_path); !st.ok()) return failed(st.error());
    dir = fs::path(*body.file_path);
  }
  if (auto st = store->reload_config(dir); !st.ok()) return failed(st.error());

  Status st = Ok();
  if (name == "redis") {
    auto section = store->get_redis_config();
    if (!section.ok()) return failed(section.error());
    st = app.redis_instance.lock()->reconfigure(section.value());
  } else if (name == "postgres") {
    auto section = store->get_postgres_config();
    if (!section.ok()) return failed(section.error());
    st = app.postgres_instance.lock()->reconfigure(section.value());
  } else if (name == "mosquitto") {
    auto section = store->get_mosquitto_config();
    if (!section.ok()) return failed(section.error());
    st = app.mqtt_instance.lock()->reconfigure(section.value());
  } else if (name == "orvik-core") {
    auto section = store->get_orvik_core_config();
    if (!section.ok()) return failed(section.error());
    st = app.core_instance.lock()->reconfigure(section.value());
  } else if (name == "orvik-web-app") {
    st = app.web_app_instance.lock()->reconfigure();
  } else {
    return api::forbidden_response();
  }
  if (!st.ok()) return failed(st.error());
  return api::ok_response();
}

ApiResponse reinitialize(AppInstances& app, const api::ReinitAPIResquestBody& body) {
  log::trace(kHandlersTarget, "received reintialize request for {}", api::json_debug_form(body));
  const std::string& name = body.name;
  const bool force = body.force;
  const bool purge = body.purge;

  if (name == "postgres") {
    if (auto st = app.postgres_instance.lock()->reinitialized(force, purge); !st.ok()) return failed(st.error());
    auto password = app.postgres_instance.lock()->get_credentials();
    if (!password.ok()) return failed(password.error());
    // Only the requester sees it; it is written to no log.
    return api::text_response("{credentials: " + password.value() + "}");
  }
  if (name == "redis") {
    auto section = read_section(app, [](OrvikConfigInstance& s) { return s.get_redis_config(); });
    auto redis = app.redis_instance.lock();
    if (section) redis->update_configuration(*section);
    if (auto st = redis->reinitialized(force, purge); !st.ok()) return failed(st.error());
    return api::ok_response();
  }
  if (name == "mosquitto") {
    auto section = read_section(app, [](OrvikConfigInstance& s) { return s.get_mosquitto_config(); });
    auto mqtt = app.mqtt_instance.lock();
    if (section) mqtt->update_configuration(*section);
    if (auto st = mqtt->reinitialized(force, purge); !st.ok()) return failed(st.error());
    return api::ok_response();
  }
  if (name == "orvik-core" || name == "orvik-web-app") {
    if (!body.version) return failed(IoError(IoErrorKind::Other, "No version found for " + name));
    // Refused before anything is stopped, moved or downloaded.
    auto version = checked_version(*body.version);
    if (!version.ok()) return failed(version.error());

    if (name == "orvik-web-app") {
      auto section = read_section(app, [](OrvikConfigInstance& s) { return s.get_orvik_web_config(); });
      auto web = app.web_app_instance.lock();
      if (section) web->update_configuration(*section);
      if (auto st = web->reinitialized(force, purge, version.value()); !st.ok()) return failed(st.error());
      return api::ok_response();
    }

    auto section = read_section(app, [](OrvikConfigInstance& s) { return s.get_orvik_core_config(); });
    {
      auto core = app.core_instance.lock();
      if (section) core->update_configuration(*section);
      if (auto st = core->reinitialized(force, purge, version.value()); !st.ok()) return failed(st.error());
    }
    std::optional<orvikconfig::OrvikCoreConfig> recorded;
    {
      auto store = app.config_instance.lock();
      if (auto st = store->set_orvik_core_config("version", version.value()); !st.ok()) return failed(st.error());
      auto reread = store->get_orvik_core_config();
      if (!reread.ok()) return failed(reread.error());
      recorded = std::move(reread.value());
    }
    app.core_instance.lock()->update_configuration(*recorded);
    return api::ok_response();
  }
  return api::forbidden_response();
}

ApiResponse logs(AppInstances& app, const api::LogAPIRequestBody& body) {
  log::trace(kHandlersTarget, "received logs request for {}", api::json_debug_form(body));
  const std::string& name = body.name;
  std::optional<Result<std::string>> text;
  if (name == "postgres") text = app.postgres_instance.lock()->logs();
  else if (name == "redis") text = app.redis_instance.lock()->logs();
  else if (name == "mosquitto") text = app.mqtt_instance.lock()->logs();
  else if (name == "orvik-core") text = app.core_instance.lock()->logs();
  else if (name == "orvik-web-app") text = app.web_app_instance.lock()->logs();
  else return api::forbidden_response();
  if (!text->ok()) return failed(text->error());
  return api::text_response(file_system::last_n_lines(text->value(), body.lines));
}

ApiResponse clean(AppInstances& app) {
  log::trace(kHandlersTarget, "cleaning downloaded packages");
  // Each package is removed under its manager's lock, so a reinstallation that is unpacking it at that
  // moment finishes first. Every failure is dropped: the answer is always 200.
  {
    auto pg = app.postgres_instance.lock();
    clean_quietly(pg->package_name());
  }
  {
    auto mqtt = app.mqtt_instance.lock();
    clean_quietly(mqtt->package_name);
  }
  {
    auto redis = app.redis_instance.lock();
    clean_quietly(redis->package_name);
  }
  {
    auto core = app.core_instance.lock();
    for (const std::string& file : cached_versions_of(core->name())) clean_quietly(file);
  }
  {
    auto web = app.web_app_instance.lock();
    for (const std::string& file : cached_versions_of(web->name())) clean_quietly(file);
  }
  return api::ok_response();
}

ApiResponse uninstall(AppInstances& app, const api::UninstallAPIResquestBody& body) {
  log::trace(kHandlersTarget, "received uninstall request for {}", api::json_debug_form(body));
  const std::string& name = body.name;
  // The managers stop a component only when their recorded state says Running; a fresh status check
  // first makes sure a component started behind their back is stopped before its data goes.
  Status st = Ok();
  if (name == "postgres") {
    auto pg = app.postgres_instance.lock();
    pg->check_status();
    st = pg->uninstall();
  } else if (name == "redis") {
    auto section = read_section(app, [](OrvikConfigInstance& s) { return s.get_redis_config(); });
    auto redis = app.redis_instance.lock();
    if (section) redis->update_configuration(*section);
    redis->check_status();
    st = redis->uninstall();
  } else if (name == "mosquitto") {
    auto section = read_section(app, [](OrvikConfigInstance& s) { return s.get_mosquitto_config(); });
    auto mqtt = app.mqtt_instance.lock();
    if (section) mqtt->update_configuration(*section);
    mqtt->check_status();
    st = mqtt->uninstall();
  } else if (name == "orvik-core") {
    auto section = read_section(app, [](OrvikConfigInstance& s) { return s.get_orvik_core_config(); });
    auto core = app.core_instance.lock();
    core->check_status(section);
    st = core->uninstall();
  } else if (name == "orvik-web-app") {
    auto section = read_section(app, [](OrvikConfigInstance& s) { return s.get_orvik_web_config(); });
    auto web = app.web_app_instance.lock();
    if (section) web->update_configuration(*section);
    web->check_status();
    st = web->uninstall();
  } else {
    return api::forbidden_response();
  }
  if (!st.ok()) return failed(st.error());
  return api::ok_response();
}

}  // namespace orvik::service::api_handlers
