// The status handler of the control API and the status refresh of each component (log target
// orvik_bus::api_handlers).
#pragma once

#include <string>

#include "api/http_server.h"
#include "api/json_reader.h"
#include "service/app_instances.h"
#include "component/state.h"

namespace orvik::service {

inline constexpr const char* kHandlersTarget = "orvik_bus::api_handlers";

// Bring the component's section from the store into its manager (all but PostgreSQL, whose manager keeps
// its own), then run its check. Never two locks at once; cannot fail.
ComponentState live_postgres_status(AppInstances& app);
ComponentState live_redis_status(AppInstances& app);
ComponentState live_mqtt_status(AppInstances& app);
ComponentState live_orvikcore_status(AppInstances& app);
ComponentState live_orvikwebapp_status(AppInstances& app);

// The seven-line block of the "all" answer (not JSON: unquoted words, trailing comma).
std::string status_block(ComponentState postgres, ComponentState core, ComponentState mqtt,
                         ComponentState webapp, ComponentState redis);

namespace api_handlers {

// POST /status: a state word for one of the five components, the block for "all", 403 otherwise.
api::ApiResponse status(AppInstances& app, const api::StatusAPIResquestBody& body);

}  // namespace api_handlers
}  // namespace orvik::service
