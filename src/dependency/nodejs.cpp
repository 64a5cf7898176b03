/*
 * Prepares the bundled Node.js runtime. It is fetched and unpacked when missing, then probed once
 * by running it without arguments, after which state_ is Prepared and later calls skip the probe.
 * Unlike nginx it has no runtime tree, and it starts NotPrepared whatever is on disk, so the first
 * prepare always probes.
 */
#include "dependency/nodejs.h"

#include "dependency/packaged_program.h"
#include "logging/log.h"

namespace orvik::dependency {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "orvik_bus::dependency::nodejs::dependency";

// Probed without arguments.
constexpr PackagedProgram kNode{
    kTarget,
    nullptr,
    {"node", "found node.exe", "node.exe is not executable.", "Attempt to run node.exe failed"},
    {"bin/node", "found node executable", "node is not executable.", "Attempt to run node failed"},
};

}  // namespace

NodeJS::NodeJS(const fs::path& root, SupportedOsType os) : path_(root / "./assets/nodejs"), os_(os) {
  log::trace(kTarget, "create NodeJS dependency");
}

Status NodeJS::prepare() {
  ORVIK_TRY(fetch_when_missing(kTarget, "NodeJS", package_, "node", path_, os_));
  if (os_ == SupportedOsType::NotSupported) return unsupported_os(kTarget, state_);
  // Any state other than NotPrepared skips the probe, though the fetch above has still run on this
  // call.
  if (state_ != DependencyState::NotPrepared) {
    log::trace(kTarget, "This instance is already running");
    return Ok();
  }
  ORVIK_TRY(check_program(path_, kNode, os_));
  state_ = DependencyState::Prepared;
  return Ok();
}

Status NodeJS::fetch() { return download_when_missing(package_, "node", path_, os_); }

// The per-system prepares probe with a fixed layout and leave state_ untouched.
Status NodeJS::windows_prepare() { return check_program(path_, kNode, SupportedOsType::Windows); }

Status NodeJS::linux_prepare() { return check_program(path_, kNode, SupportedOsType::Linux); }

Result<fs::path> NodeJS::get_executable_path() {
  if (auto exe = program_path(path_, kNode, os_)) return *exe;
  return unsupported_os(kTarget, state_);
}

}  // namespace orvik::dependency
