// The control API's component handlers: start, stop, modify, reconfigure, reinitialize, logs, clean and
// uninstall. Each turns one request into operations of the store and the managers under their locks: the
// store's lock before a manager's, never two managers at once.
#pragma once

#include <filesystem>

#include "api/http_server.h"
#include "api/json_reader.h"
#include "service/app_instances.h"

namespace orvik::service::api_handlers {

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

}  // namespace orvik::service::api_handlers
