// The state of a dependency, and how the application that needs it reports its preparation.
#pragma once

#include <string_view>

#include "common/io_error.h"

namespace orvik::dependency {

enum class DependencyState : unsigned char { NotPrepared = 0, Prepared = 1, UnsupportedOs = 2 };

// The outcome of preparing a dependency for an application, in the application's log target: traced
// either way ("<dependency> is ready for <application>"); a failure becomes Other
// "<application>: manager: prepare: <the failure>".
Status prepared_for(const char* target, std::string_view dependency, std::string_view application,
                    const Status& prepared);

}  // namespace orvik::dependency
