// An environment variable set (or removed) for the lifetime of a guard, and the earlier state put back
// afterwards. Guards that overlap should end in reverse order, as scopes do.
#pragma once

#include <optional>
#include <string>

namespace orvik::testing {

class ScopedEnv {
 public:
  // `value` empty (nullopt): the variable is removed while the guard lives.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> earlier_;
};

}  // namespace orvik::testing
