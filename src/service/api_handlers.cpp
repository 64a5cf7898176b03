#include "service/api_handlers.h"

#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "common/own_dirs.h"
#include "common/path_text.h"
#include "logging/log.h"
#include "package_manager/http_download.h"
#include "service/components.h"

namespace orvik::service {

namespace {

// The component's state text, or the error naming it when its check could not run (logged).
Task<Result<std::string>> state_text(AppInstances& app, Request& request, const Component& c) {
  auto state = co_await c.live_status(app, request);
  if (state.ok()) co_return get_state_string(*state);
  IoError e = state.error();
  e.message = std::string(c.name) + ": " + e.message;
  log::error(kHandlersTarget, "status query: {}", e.text());
  co_return e;
}

}  // namespace

Task<Result<std::string>> status_block(AppInstances& app, Request& request) {
  // One after another, each releasing its locks before the next begins.
  const std::string indent(16, ' ');
  std::string out = "{\n";
  for (const Component& c : all_components()) {
    auto state = co_await state_text(app, request, c);
    if (!state.ok()) co_return state.error();
    out += indent + std::string(c.status_label) + ": " + *state + ",\n";
  }
  out += std::string(12, ' ') + "}";
  co_return out;
}

namespace api_handlers {
namespace {

namespace fs = std::filesystem;
using api::ApiResponse;

// A request whose download the stop ended is refused as the closed locks refuse: a change fetches every
// download it needs before it stops or moves anything, and the error of one that began never reads as a
// cancelled download (component/running_change.h).
ApiResponse failed(const IoError& error) {
  if (package_manager::download_cancelled(error)) return api::error_response(503, kStoppingRefusal);
  return api::error_response(500, error);
}

ApiResponse answer(const Status& st) { return st.ok() ? api::ok_response() : failed(st.error()); }

// The directory a reconfigure switches to, resolved once: inside the root, outside every component's
// runtime and asset directory, and changeable by nobody but root and us, nor any directory the path as given
// passes through, a link's too (the store keeps this path, so a link put in its place later is never
// followed).
Result<fs::path> reconfigure_dir(const fs::path& root, const std::string& file_path) {
  auto refuse = [&](const std::string& why) {
    return IoError(IoErrorKind::InvalidInput, "file_path " + quoted_text(file_path) + why);
  };
  const std::string not_inside = " is not a directory inside " + quoted_form(root);
  fs::path given(file_path);
  if (file_path.empty() || !given.is_absolute()) return refuse(not_inside);
  std::error_code ec;
  fs::path resolved = fs::canonical(given, ec);
  if (ec || !fs::is_directory(resolved, ec) || ec) return refuse(not_inside);
  fs::path rel = resolved.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return refuse(not_inside);
  // The components' accounts write below these: any directory there may be theirs.
  const fs::path top = *rel.begin();
  if ((top == "runtime" || top == "assets") && std::distance(rel.begin(), rel.end()) > 1)
    return refuse(" lies in a component's directory below " + quoted_form(root / top));
  if (Status s = only_ours_can_change(given); !s.ok()) return refuse(": " + s.error().text());
  return resolved;
}

// Logs the request's arrival and looks its component up: null for a name the table does not know, which the
// handler answers with 403 (after the waits it owes every request). A component whose queue is full refuses
// the request here (503), before it waits for the store or anything else.
template <typename Body>
const Component* requested(AppInstances& app, std::string_view request, const Body& body) {
  log::trace(kHandlersTarget, "received {} request for {}", request, api::json_debug_form(body));
  const Component* c = find_component(body.name);
  if (c) c->refuse_if_busy(app);
  return c;
}

// 403 for a name no component has; the refused request still waits its turn at the store first, as the
// request it named would have.
Answer refused_in_turn(AppInstances& app, Request& request) {
  (void)co_await app.config_instance.lock(request);
  co_return api::forbidden_response();
}

}  // namespace

Answer status(AppInstances& app, api::StatusAPIResquestBody body) {
  const Component* c = requested(app, "status query", body);
  if (body.name != "all" && !c) co_return api::forbidden_response();
  // A check that could not run answers 500 with its cause, never a state.
  Request request(Request::Kind::Read);
  Result<std::string> text = std::string();
  if (body.name == "all")
    text = co_await status_block(app, request);
  else
    text = co_await state_text(app, request, *c);
  if (!text.ok()) co_return failed(text.error());
  co_return api::text_response(std::move(text.value()));
}

Answer start(AppInstances& app, api::StartAPIResquestBody body) {
  const Component* c = requested(app, "start", body);
  Request request;
  if (!c) co_return co_await refused_in_turn(app, request);
  co_return answer(co_await c->start(app, request));
}

Answer stop(AppInstances& app, api::StartAPIResquestBody body) {
  const Component* c = requested(app, "stop", body);
  if (!c) co_return api::forbidden_response();
  Request request;
  co_return answer(co_await c->stop(app, request));
}

Answer modify(AppInstances& app, api::ModifyAPIResquestBody body) {
  const Component* c = requested(app, "modify", body);
  Request request;
  if (!c || !c->modify) co_return co_await refused_in_turn(app, request);
  // The setters ignore fields they do not know; answering 200 then would claim a change never made.
  if (!orvikconfig::settable_field(body.name, body.field))
    co_return failed(IoError(IoErrorKind::InvalidInput,
                             "unknown field " + quoted_text(body.field) + " for " + body.name));
  co_return answer(co_await c->modify(app, request, std::move(body.field), std::move(body.value)));
}

Answer reconfigure(AppInstances& app, fs::path root, api::ReconfigureAPIRequestBody body) {
  const Component* c = requested(app, "reconfigure", body);
  Request request;
  // Run under the store's lock. The file is judged section by section and not taken: a refused file, like a
  // refused path, leaves the store on the file and the values it had.
  const Reload reload = [&](const orvikconfig::OrvikConfigInstance& s) -> Result<orvikconfig::Reloaded> {
    std::optional<fs::path> dir;
    if (body.file_path) {
      auto resolved = reconfigure_dir(root, *body.file_path);
      if (!resolved.ok()) return resolved.error();
      dir = std::move(*resolved);
    }
    return s.prepare_reload(dir, configuration_checks());
  };
  if (c) co_return answer(co_await c->reconfigure(app, request, reload));
  // A name no component has still reloads the file.
  const Status reloaded = co_await app.config_instance.with(request, [&](orvikconfig::OrvikConfigInstance& s) {
    auto file = reload(s);
    return file.ok() ? s.take_reload(std::move(*file)) : Status(file.error());
  });
  if (!reloaded.ok()) co_return failed(reloaded.error());
  co_return api::forbidden_response();
}

Answer reinitialize(AppInstances& app, api::ReinitAPIResquestBody body) {
  const Component* c = requested(app, "reintialize", body);
  if (!c) co_return api::forbidden_response();
  Reinitialization asked{body.force, body.purge, std::move(body.version)};
  Request request;
  auto text = co_await c->reinitialize(app, request, std::move(asked));
  if (!text.ok()) co_return failed(text.error());
  co_return text.value() ? api::text_response(std::move(*text.value())) : api::ok_response();
}

Answer logs(AppInstances& app, api::LogAPIRequestBody body) {
  const Component* c = requested(app, "logs", body);
  if (!c) co_return api::forbidden_response();
  Request request(Request::Kind::Read);
  auto text = co_await c->logs(app, request, body.lines);
  if (!text.ok()) co_return failed(text.error());
  co_return api::text_response(std::move(text.value()));
}

Answer clean(AppInstances& app) {
  log::trace(kHandlersTarget, "cleaning downloaded packages");
  // Each package is removed under its manager's lock, so a reinstallation that is unpacking it at that
  // moment finishes first. Every failure is dropped: the answer is always 200.
  Request request;
  for (const Component& c : all_components()) co_await c.clean(app, request);
  co_return api::ok_response();
}

Answer uninstall(AppInstances& app, api::UninstallAPIResquestBody body) {
  const Component* c = requested(app, "uninstall", body);
  if (!c) co_return api::forbidden_response();
  Request request;
  co_return answer(co_await c->uninstall(app, request));
}

}  // namespace api_handlers
}  // namespace orvik::service
