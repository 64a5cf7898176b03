// A test program runs the PostgreSQL manager in its own process, and nothing installs the exchange helper
// beside it: it uses the one of this build, named before main runs.
#include "postgresql/db_client.h"

namespace {

[[maybe_unused]] const bool kNamed = [] {
  orvik::postgresql::use_exchange_program(ORVIK_PQ_EXCHANGE_PROGRAM);
  return true;
}();

}  // namespace
