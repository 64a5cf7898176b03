// Machine-wide string values (the registry's system environment), kept in <platform dir>/machine_env.json.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace orvik::platform::machine_env {

// Absent when never set. A corrupted store is InvalidData; a bad name is InvalidInput.
Result<std::optional<std::string>> get(std::string_view name);
// Replaces any earlier value. Names: letters, digits and '_', not starting with a digit.
Status set(std::string_view name, std::string_view value);
Result<std::map<std::string, std::string>> all();

bool valid_name(std::string_view name);

}  // namespace orvik::platform::machine_env
