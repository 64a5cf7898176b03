// The names in a directory that is already open: callers that walk a tree by descriptors (never by path,
// so no link is followed) list each level through this.
#pragma once

#include <string>
#include <vector>

#include "common/io_error.h"

namespace orvik {

// Every name in the opened directory `dir`, "." and ".." left out, in the order the system gives them. `dir`
// itself is neither moved nor closed (a duplicate is read from its start). The error is the system's
// (IoError::from_errno), also when reading stops part way.
Result<std::vector<std::string>> dir_entries(int dir);

}  // namespace orvik
