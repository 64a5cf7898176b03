// The control API's handlers (log target orvik_bus::api_handlers). Each looks its component up in the
// component table and turns one request into one of its operations; the table keeps the lock discipline.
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
// component in the table's order.
std::string status_block(AppInstances& app);

namespace api_handlers {

// A state word for one of the five components, the block for "all", 403 otherwise.
api::ApiResponse status(AppInstances& app, const api::StatusAPIResquestBody& body);
api::ApiResponse start(AppInstances& app, const api::StartAPIResquestBody& body);
api::ApiResponse stop(AppInstances& app, const api::StartAPIResquestBody& body);
api::ApiResponse modify(AppInstances& app, const api::ModifyAPIResquestBody& body);
// `root` is the canonical installation root: a `file_path` must name a directory inside it.
api::ApiResponse reconfigure(AppInstances& app, const std::filesystem::path& root,
                             const api::ReconfigureAPIRequestBody& body);
api::ApiResponse reinitialize(AppInstances& app, const api::ReinitAPIResquestBody& body);
api::ApiResponse logs(AppInstances& app, const api::LogAPIRequestBody& body);
api::ApiResponse clean(AppInstances& app);
api::ApiResponse uninstall(AppInstances& app, const api::UninstallAPIResquestBody& body);

}  // namespace api_handlers
}  // namespace orvik::service
