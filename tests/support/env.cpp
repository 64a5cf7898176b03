/*
 * Sets or removes an environment variable while the guard lives; the destructor restores the
 * earlier value, or removes the variable when it had none.
 */
#include "support/env.h"

#include <stdlib.h>

namespace orvik::testing {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* now = std::getenv(name_.c_str())) earlier_ = now;
  put(name_, value);
}

ScopedEnv::~ScopedEnv() { put(name_, earlier_); }

}  // namespace orvik::testing
