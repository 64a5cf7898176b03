// The control API's start sequence for Redis and the broker, for tests that drive a manager directly:
// nothing when the component already runs on this section, else its configuration file, the start and,
// where the handler runs one (Redis), the self test.
#pragma once

#include "common/io_error.h"
#include "component/state.h"

namespace orvik::testing {

enum class SelfTest { No, Yes };

template <SelfTest kSelfTest, typename Manager, typename Section>
Status start_request(Manager& m, const Section& section) {
  m.update_configuration(section);
  if (m.check_status() == ComponentState::Running) return Ok();
  ORVIK_TRY(m.reconfigure(section));
  ORVIK_TRY(m.start());
  if constexpr (kSelfTest == SelfTest::Yes) return m.self_test();
  return Ok();
}

}  // namespace orvik::testing
