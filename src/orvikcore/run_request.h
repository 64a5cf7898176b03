// The two exchanges with the running core application: the liveness self test (GET /alive) and the
// GraphQL run request (runApplication) that hands it its settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "orvikconfig/config.h"

namespace orvik::orvikcore {

using orvikconfig::OrvikCoreConfig;

// The mutation exactly as sent, white space included.
extern const std::string_view kRunApplicationDocument;

struct Endpoints {
  std::string alive;
  std::string graphql;
};
// http://127.0.0.1:<port>/... without SSL, https://<server_name>:<port>/... with it.
Endpoints endpoints(const OrvikCoreConfig& config);

// "503 Service Unavailable" (code and canonical reason; the code alone when it has none).
std::string status_text(int status);

// The report server address sent when the section has none (setting, overridable by
// ORVIK_REPORT_SERVER_URL).
std::string built_in_report_server();

// {"query": <document>, "variables": {"input": {...}}}: compact JSON, the input keys in fixed order.
std::string run_request_body(const OrvikCoreConfig& config);
// RunServerVars { input: RunApplicationInput { dbUsername: "...", ... } } with secrets masked.
std::string run_vars_debug(const OrvikCoreConfig& config);

// The most of the run request's answer that is read: a longer answer is a failed exchange. The application's
// files belong to the components' account, which so decides what it answers.
inline constexpr std::size_t kRunAnswerCap = std::size_t{1} << 20;

// How the application answered the run request.
struct RunAnswer {
  enum class Kind { Failed, Applied, Refused };
  Kind kind = Kind::Failed;
  // For Failed: the message and any GraphQL errors, each text as logged_quoted shows it, the errors no more
  // than fill one such bound (the others counted).
  std::string error_debug;
};
// Judges an HTTP answer: non-2xx, an unreadable body or GraphQL errors are Failed; data with
// runApplication true is Applied; false or absent/null data is Refused.
RunAnswer judge_run_answer(int status, std::string_view body);

// GET of the liveness endpoint, bounded by `limit`. Status 200 passes; the answer's body is never read.
Status self_test(const OrvikCoreConfig& config, std::chrono::milliseconds limit);

// Sends the run request once (bounded by `limit`, its answer by kRunAnswerCap) and judges it: success unless
// the application answered false or without data (InvalidInput "failed to reconfigure orvik-core server with
// params"). A failed exchange is logged and counts as success.
Status run_request(const OrvikCoreConfig& config, std::chrono::milliseconds limit);

}  // namespace orvik::orvikcore
