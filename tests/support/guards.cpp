#include "support/guards.h"

#include <chrono>
#include <fstream>

#include "platform/process.h"
#include "platform/services.h"

namespace orvik::testing {

namespace process = platform::process;
namespace services = platform::services;

namespace {
constexpr std::chrono::seconds kGrace{3};
}

ServiceGuard::~ServiceGuard() {
  auto service = services::open(name_);
  if (!service.ok()) return;
  if (auto st = service->query_status(); st.ok() && st->pid) process::kill_process_tree(*st->pid, kGrace);
  (void)service->delete_service(kGrace);
}

ProcessTreeGuard::~ProcessTreeGuard() {
  pid_t pid = pid_;
  if (pid_file_) {
    long from_file = 0;
    std::ifstream f(*pid_file_);
    if (f >> from_file) pid = static_cast<pid_t>(from_file);
  }
  if (pid > 0) process::kill_process_tree(pid, kGrace);
}

}  // namespace orvik::testing
