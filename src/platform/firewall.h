// Inbound TCP allow rules. They are recorded in <platform dir>/firewall.json; the host firewall is never
// touched (this host has none to open for the stack).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace orvik::platform::firewall {

struct Rule {
  std::string name;
  int port = 0;
  std::string time;  // UTC, "YYYY-MM-DDThh:mm:ssZ"
};

// Appends a rule on every call (an existing rule of the same name is not looked for).
// Ports outside 1-65535 and empty names or names with control characters are InvalidInput.
Status add_inbound_tcp_rule(std::string_view name, std::int64_t port);
Result<std::vector<Rule>> rules();

}  // namespace orvik::platform::firewall
