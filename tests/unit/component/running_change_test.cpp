// The answer of a change of a component that may be running: what it stops and starts again, what its error
// says, and that a change that began never answers as a download the program's stop ended before anything
// changed (which the control API turns into "the service is stopping").
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "component/running_change.h"
#include "package_manager/http_download.h"

namespace {

using namespace orvik;

const IoError kCancelled(IoErrorKind::Interrupted, "download to \"x\" stopped: the program is stopping", ECANCELED);
const IoError kFailed(IoErrorKind::NotFound, "Asset not found at location main.js");

TEST(RunningChange, AnswersWhatBecameOfTheComponent) {
  enum class Reached { Nothing, Begun };  // how far the change came before its outcome
  struct Row {
    std::string what;
    bool running;
    Status stop, start;
    Reached reached;
    std::optional<IoError> outcome;  // none: the change succeeded
    int stops, starts;
    std::optional<std::string> said;  // the answer's text; none: success
    bool cancelled = false;           // the answer reads as a download the stop ended
  };
  const IoError refused_start(IoErrorKind::AddrInUse, "port 3000 is held");
  const IoError refused_stop(IoErrorKind::Other, "orvik-core still runs: pid 42");
  const std::vector<Row> rows = {
      {"running, changed", true, Ok(), Ok(), Reached::Begun, std::nullopt, 1, 0, std::nullopt},
      {"stopped, changed", false, Ok(), Ok(), Reached::Begun, std::nullopt, 0, 0, std::nullopt},
      {"running, failed after the stop", true, Ok(), Ok(), Reached::Begun, kFailed, 1, 1,
       kFailed.text() + "; orvik-core was started again"},
      {"running, failed after the stop, no start", true, Ok(), refused_start, Reached::Begun, kFailed, 1, 1,
       kFailed.text() + "; orvik-core was stopped for the change and does not start again: port 3000 is held"},
      {"stopped, failed after the begin", false, Ok(), Ok(), Reached::Begun, kFailed, 0, 0, kFailed.text()},
      {"running, a download ended by the stop after the begin", true, Ok(), Ok(), Reached::Begun, kCancelled, 1, 1,
       kCancelled.text() + "; the change of orvik-core was undone; orvik-core was started again"},
      {"stopped, a download ended by the stop after the begin", false, Ok(), Ok(), Reached::Begun, kCancelled, 0, 0,
       kCancelled.text() + "; the change of orvik-core was undone"},
      {"running, a download ended by the stop before the begin", true, Ok(), Ok(), Reached::Nothing, kCancelled, 0,
       0, kCancelled.text(), true},
      {"running, failed before the begin", true, Ok(), Ok(), Reached::Nothing, kFailed, 0, 0, kFailed.text()},
      {"running, the stop fails", true, refused_stop, Ok(), Reached::Begun, std::nullopt, 1, 0, refused_stop.text()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int stops = 0, starts = 0;
    component::RunningChange change(
        "orvik_bus::test", "orvik-core", row.running,
        [&] {
          ++stops;
          return row.stop;
        },
        [&] {
          ++starts;
          return row.start;
        });
    Status changed = Ok();
    if (row.reached == Reached::Begun) changed = change.begin();
    if (changed.ok() && row.outcome) changed = *row.outcome;
    const Status answer = change.end(changed);
    EXPECT_EQ(stops, row.stops);
    EXPECT_EQ(starts, row.starts);
    ASSERT_EQ(answer.ok(), !row.said.has_value());
    if (answer.ok()) continue;
    EXPECT_EQ(answer.error().text(), *row.said);
    EXPECT_EQ(package_manager::download_cancelled(answer.error()), row.cancelled);
    EXPECT_EQ(answer.error().kind, row.outcome ? row.outcome->kind : row.stop.error().kind);
  }
}

}  // namespace
