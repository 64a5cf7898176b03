// The control API's handlers (log target orvik_bus::api_handlers). Each looks its component up in the
// component table and turns one request into one of its operations; the table keeps the lock discipline.
// They are coroutines on the HTTP workers: waiting for a lock suspends them and holds no thread.
#pragma once

#include <filesystem>
#include <string>

#include "api/http_server.h"
#include "api/json_reader.h"
#include "component/state.h"
#include "service/app_instances.h"

namespace orvik::service {

inline constexpr const char* kHandlersTarget = "orvik_bus::api_handlers";

// The seven-line block of the "all" answer (not JSON: unquoted words, trailing comma), one line a
// component in the table's order; the error of the first component whose check could not run.
Task<Result<std::string>> status_block(AppInstances& app, Request& request);

namespace api_handlers {

using Answer = Task<api::ApiResponse>;

// A state word for one of the five components, the block for "all", 403 otherwise.
Answer status(AppInstances& app, api::StatusAPIResquestBody body);
Answer start(AppInstances& app, api::StartAPIResquestBody body);
Answer stop(AppInstances& app, api::StartAPIResquestBody body);
Answer modify(AppInstances& app, api::ModifyAPIResquestBody body);
// `root` is the canonical installation root: a `file_path` must name a directory inside it, outside the
// components' runtime and asset directories, that only root and we can change, nor any directory the path
// as given passes through (common/own_dirs.h); the store takes it resolved. The file is judged section by
// section (configuration_checks) before the store takes it: a refused one changes nothing and answers 500.
Answer reconfigure(AppInstances& app, std::filesystem::path root, api::ReconfigureAPIRequestBody body);
Answer reinitialize(AppInstances& app, api::ReinitAPIResquestBody body);
Answer logs(AppInstances& app, api::LogAPIRequestBody body);
Answer clean(AppInstances& app);
Answer uninstall(AppInstances& app, api::UninstallAPIResquestBody body);

}  // namespace api_handlers
}  // namespace orvik::service
