#pragma once

namespace orvik::dependency {

enum class DependencyState : unsigned char { NotPrepared = 0, Prepared = 1, UnsupportedOs = 2 };

}  // namespace orvik::dependency
