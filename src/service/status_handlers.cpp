/*
 * Answers the control API's status request by refreshing a component's manager from the
 * configuration store and then asking it for its state. Each live_*_status copies that component's
 * section out under the store's lock, releases that lock, and only then locks the manager to apply
 * the section and run its check. The handler picks one of these by name, or runs all five in turn
 * and formats their words into a fixed text block.
 */
#include "service/status_handlers.h"

#include <optional>

#include "logging/log.h"

namespace orvik::service {
namespace {

// Copies one section out of the store under the store's lock alone; a failed read is dropped (the getter
// has logged it).
template <typename Getter>
auto read_section(AppInstances& app, Getter getter) {
  // The lock guard lives until read_section returns, so the store is unlocked before any caller
  // takes a manager's lock.
  auto store = app.config_instance.lock();
  auto section = getter(*store);
  using Section = std::decay_t<decltype(section.value())>;
  std::optional<Section> out;
  // On a failed read the optional stays empty, and the caller checks with whatever the manager
  // already holds.
  if (section.ok()) out = std::move(section.value());
  return out;
}

}  // namespace

ComponentState live_postgres_status(AppInstances& app) {
  auto pg = app.postgres_instance.lock();
  return pg->check_status();
}

ComponentState live_redis_status(AppInstances& app) {
  auto section = read_section(app, [](orvikconfig::OrvikConfigInstance& s) { return s.get_redis_config(); });
  auto redis = app.redis_instance.lock();
  if (section) redis->update_configuration(*section);
  return redis->check_status();
}

ComponentState live_mqtt_status(AppInstances& app) {
  auto section =
      read_section(app, [](orvikconfig::OrvikConfigInstance& s) { return s.get_mosquitto_config(); });
  auto mqtt = app.mqtt_instance.lock();
  if (section) mqtt->update_configuration(*section);
  return mqtt->check_status();
}

ComponentState live_orvikcore_status(AppInstances& app) {
  auto section =
      read_section(app, [](orvikconfig::OrvikConfigInstance& s) { return s.get_orvik_core_config(); });
  auto core = app.core_instance.lock();
  // The core manager takes the section as an argument to its check, nullopt after a failed read,
  // instead of through update_configuration.
  return core->check_status(section);
}

ComponentState live_orvikwebapp_status(AppInstances& app) {
  auto section =
      read_section(app, [](orvikconfig::OrvikConfigInstance& s) { return s.get_orvik_web_config(); });
  auto web = app.web_app_instance.lock();
  if (section) web->update_configuration(*section);
  return web->check_status();
}

std::string status_block(ComponentState postgres, ComponentState core, ComponentState mqtt,
                         ComponentState webapp, ComponentState redis) {
  // Each entry line is indented 16 spaces and the closing brace 12, so the block is an opening
  // brace, five "name: word," lines in the order postgres, core, mqtt, webapp, redis, and a
  // closing brace.
  const std::string indent(16, ' ');
  std::string out = "{\n";
  out += indent + "postgres: " + get_state_string(postgres) + ",\n";
  out += indent + "core: " + get_state_string(core) + ",\n";
  out += indent + "mqtt: " + get_state_string(mqtt) + ",\n";
  out += indent + "webapp: " + get_state_string(webapp) + ",\n";
  out += indent + "redis: " + get_state_string(redis) + ",\n";
  out += std::string(12, ' ') + "}";
  return out;
}

namespace api_handlers {

api::ApiResponse status(AppInstances& app, const api::StatusAPIResquestBody& body) {
  log::trace(kHandlersTarget, "received status query request for {}", api::json_debug_form(body));
  const std::string& name = body.name;
  // Only the five single-name branches fill this; the "all" and unknown branches return directly,
  // so the dereference at the end always has a value.
  std::optional<ComponentState> state;
  if (name == "postgres") {
    state = live_postgres_status(app);
  } else if (name == "redis") {
    state = live_redis_status(app);
  } else if (name == "mosquitto") {
    state = live_mqtt_status(app);
  } else if (name == "orvik-core") {
    state = live_orvikcore_status(app);
  } else if (name == "orvik-web-app") {
    state = live_orvikwebapp_status(app);
  } else if (name == "all") {
    // One after another, each releasing its locks before the next begins.
    ComponentState postgres = live_postgres_status(app);
    ComponentState core = live_orvikcore_status(app);
    ComponentState mqtt = live_mqtt_status(app);
    ComponentState webapp = live_orvikwebapp_status(app);
    ComponentState redis = live_redis_status(app);
    return api::text_response(status_block(postgres, core, mqtt, webapp, redis));
  } else {
    // Any other name, including an empty one, gets 403 without touching a component.
    return api::forbidden_response();
  }
  return api::text_response(get_state_string(*state));
}

}  // namespace api_handlers
}  // namespace orvik::service
