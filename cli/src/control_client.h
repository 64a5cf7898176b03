// The client side of orvik_bus's control API: one blocking request per operation. Each looks the service
// port up afresh (base directory "."), posts its body to localhost at that port, logs as its route does, and
// turns the answer into its text or an IoError: 200 is success; 403 is PermissionDenied, every other status
// Other, with the answer's `error` field (or its whole text) as the message. Names pass unchanged: the
// service decides what it serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/io_error.h"

namespace orvik::cli {

// The longest answer read: twice the largest log the service sends whole. A longer answer, an endless one
// included, ends the request with an error instead of filling memory. A silent service is still waited
// for: operations run for minutes.
inline constexpr std::size_t kMaxControlAnswerBytes = std::size_t{32} << 20;

Result<std::string> request_status(const std::string& name);
Result<std::string> request_start(const std::string& name, bool verbose);
Result<std::string> request_stop(const std::string& name);
Result<std::string> request_uninstall(const std::string& name);
Result<std::string> request_modify(const std::string& name, const std::string& field, const std::string& value);
Result<std::string> request_reconfigure(const std::string& name, const std::optional<std::string>& file_path);
// `version` null.
Result<std::string> request_reinit(const std::string& name, bool force, bool purge);
Result<std::string> request_reinit_w_version(const std::string& name, const std::string& version, bool force,
                                             bool purge);
// `lines` left out when absent.
Result<std::string> request_logs(const std::string& name, std::optional<std::uint64_t> lines);
// No body and no Content-Type.
Result<std::string> request_clean();

// An answer's status and body turned into the request's result.
Result<std::string> handle_response(long status, const std::string& body);

}  // namespace orvik::cli
