#include "service/api_handlers.h"

#include <optional>
#include <string>
#include <system_error>

#include "common/path_text.h"
#include "logging/log.h"
#include "service/components.h"
#include "utils/file_system.h"

namespace orvik::service {

std::string status_block(AppInstances& app) {
  // One after another, each releasing its locks before the next begins.
  const std::string indent(16, ' ');
  std::string out = "{\n";
  for (const Component& c : all_components())
    out += indent + std::string(c.status_label) + ": " + get_state_string(c.live_status(app)) + ",\n";
  out += std::string(12, ' ') + "}";
  return out;
}

namespace api_handlers {
namespace {

namespace fs = std::filesystem;
using api::ApiResponse;

ApiResponse failed(const IoError& error) { return api::error_response(500, error); }

ApiResponse answer(const Status& st) { return st.ok() ? api::ok_response() : failed(st.error()); }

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

}  // namespace

ApiResponse status(AppInstances& app, const api::StatusAPIResquestBody& body) {
  log::trace(kHandlersTarget, "received status query request for {}", api::json_debug_form(body));
  if (body.name == "all") return api::text_response(status_block(app));
  const Component* c = find_component(body.name);
  if (!c) return api::forbidden_response();
  return api::text_response(get_state_string(c->live_status(app)));
}

ApiResponse start(AppInstances& app, const api::StartAPIResquestBody& body) {
  log::trace(kHandlersTarget, "received start request for {}", api::json_debug_form(body));
  // Held until the answer is built, also for a refused name.
  auto store = app.config_instance.lock();
  const Component* c = find_component(body.name);
  if (!c) return api::forbidden_response();
  return answer(c->start(app, *store));
}

ApiResponse stop(AppInstances& app, const api::StartAPIResquestBody& body) {
  log::trace(kHandlersTarget, "received stop request for {}", api::json_debug_form(body));
  const Component* c = find_component(body.name);
  if (!c) return api::forbidden_response();
  return answer(c->stop(app));
}

ApiResponse modify(AppInstances& app, const api::ModifyAPIResquestBody& body) {
  log::trace(kHandlersTarget, "received modify request for {}", api::json_debug_form(body));
  const Component* c = find_component(body.name);
  if (!c || !c->modify) {
    (void)app.config_instance.lock();  // a refused name still waits its turn at the store
    return api::forbidden_response();
  }
  // The setters ignore fields they do not know; answering 200 then would claim a change never made.
  if (!orvikconfig::settable_field(body.name, body.field))
    return failed(IoError(IoErrorKind::InvalidInput,
                          "unknown field " + quoted_text(body.field) + " for " + body.name));
  return answer(c->modify(app, body.field, body.value));
}

ApiResponse reconfigure(AppInstances& app, const fs::path& root, const api::ReconfigureAPIRequestBody& body) {
  log::trace(kHandlersTarget, "received reconfigure request for {}", api::json_debug_form(body));
  auto store = app.config_instance.lock();  // for the whole request

  std::optional<fs::path> dir;
  if (body.file_path) {
    // Checked before the store switches files: a refused path leaves it on the file it uses.
    if (auto st = check_inside_root(root, *body.file_path); !st.ok()) return failed(st.error());
    dir = fs::path(*body.file_path);
  }
  if (auto st = store->reload_config(dir); !st.ok()) return failed(st.error());

  const Component* c = find_component(body.name);
  if (!c) return api::forbidden_response();
  return answer(c->reconfigure(app, *store));
}

ApiResponse reinitialize(AppInstances& app, const api::ReinitAPIResquestBody& body) {
  log::trace(kHandlersTarget, "received reintialize request for {}", api::json_debug_form(body));
  const Component* c = find_component(body.name);
  if (!c) return api::forbidden_response();
  auto text = c->reinitialize(app, Reinitialization{body.force, body.purge, body.version});
  if (!text.ok()) return failed(text.error());
  return text.value() ? api::text_response(std::move(*text.value())) : api::ok_response();
}

ApiResponse logs(AppInstances& app, const api::LogAPIRequestBody& body) {
  log::trace(kHandlersTarget, "received logs request for {}", api::json_debug_form(body));
  const Component* c = find_component(body.name);
  if (!c) return api::forbidden_response();
  auto text = c->logs(app);
  if (!text.ok()) return failed(text.error());
  return api::text_response(file_system::last_n_lines(text.value(), body.lines));
}

ApiResponse clean(AppInstances& app) {
  log::trace(kHandlersTarget, "cleaning downloaded packages");
  // Each package is removed under its manager's lock, so a reinstallation that is unpacking it at that
  // moment finishes first. Every failure is dropped: the answer is always 200.
  for (const Component& c : all_components()) c.clean(app);
  return api::ok_response();
}

ApiResponse uninstall(AppInstances& app, const api::UninstallAPIResquestBody& body) {
  log::trace(kHandlersTarget, "received uninstall request for {}", api::json_debug_form(body));
  const Component* c = find_component(body.name);
  if (!c) return api::forbidden_response();
  return answer(c->uninstall(app));
}

}  // namespace api_handlers
}  // namespace orvik::service
