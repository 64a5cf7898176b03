// orvik_bus: the service host of the stack. Reads its command line, fixes the installation root, sets up the
// download directory and logging, starts the control API and serves until it is stopped.
#include <CLI/CLI.hpp>
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/io_error.h"
#include "logging/init_logger.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "platform/account.h"
#include "service/service_control.h"
#include "service/start_server.h"
#include "utils/file_system.h"

namespace {

constexpr const char* kTarget = "orvik_bus";
constexpr rlim_t kDescriptorLimit = 65536;

// The error line every failure of the program ends with.
void print_error(const orvik::IoError& error) { std::fprintf(stderr, "Error: %s\n", error.debug().c_str()); }

struct Cli {
  std::optional<std::string> root_path;
  std::optional<std::uint16_t> port;
};

// The service-dispatcher thread: attaches to the service layer and returns once the service has stopped,
// or at once from a console.
void dispatcher_thread(orvik::service::StopHandle handle) {
  orvik::Status res = orvik::service::start_service(std::move(handle));
  if (!res.ok()) orvik::log::error(kTarget, "Failed to start service {}", res.error().debug());
  orvik::log::info(kTarget, "service started");
}

orvik::Status run(const Cli& cli) {
  namespace fs = std::filesystem;
  const std::string root_text = cli.root_path.value_or("./");
  std::error_code ec;
  fs::path root = fs::canonical(root_text, ec);
  if (ec) return orvik::IoError::from_error_code(ec);
  // The components run as the service account below the root: one it cannot reach is refused here, naming
  // the directory that bars it, not found later as programs that cannot be started.
  ORVIK_TRY(orvik::platform::account::components_can_reach(root, "the root"));

  // A creation failure is not logged (no logging yet); setting the download location then fails.
  fs::path tmp = root / "tmp";
  if (!fs::exists(tmp, ec) || ec) (void)orvik::file_system::try_create_or_err(tmp);
  ORVIK_TRY(orvik::package_manager::set_download_location(root));
  ORVIK_TRY(orvik::init_logger(root));

  auto server = orvik::service::start_server(root, cli.port);
  if (!server.ok()) return server.error();

  try {
    std::thread(dispatcher_thread, server.value()->stop_handle()).detach();
  } catch (const std::system_error& e) {
    return orvik::IoError::from_error_code(e.code());
  }
  orvik::Status served = server.value()->serve();
  if (server.value()->work_left_running()) {
    // Manager work past the graceful-stop bound still uses the shared state: end here, without the
    // destructors that would wait for it (the log is written unbuffered).
    if (!served.ok()) print_error(served.error());
    std::fflush(nullptr);
    std::_Exit(served.ok() ? 0 : 1);
  }
  return served;
}

// Every connection of the control API is a descriptor; the soft limit often stops far below the hard one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, kDescriptorLimit);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

int program(int argc, char** argv) {
  // One malloc arena for every thread: by default each thread that allocates gets an arena of its own, and
  // its pages stay resident for the life of the process although the threads allocate little (the
  // per-thread caches take the allocations of a request).
  mallopt(M_ARENA_MAX, 1);
  // Large blocks (log answers of up to 16 MiB) are mapped on their own and given back when freed. Left to
  // itself, glibc raises this threshold after the first such block is freed, and later ones then come from
  // the heap and stay resident after they go, past the bound on answers waiting to be sent.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The TLS library is set up before any thread exists (the station poller's HTTPS client uses it): its
  // clean-up at exit is then registered first and runs last, after the poller has been stopped, and never
  // while a thread is still setting it up.
  OPENSSL_init_ssl(0, nullptr);
  // A reader gone (a child's input pipe, the database exchange's among them) is the failed write's EPIPE,
  // an error of that exchange, never a signal that ends the service. The platform layer gives every program
  // it starts the default dispositions back.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that only the stop-signal thread receives SIGTERM and SIGINT.
  if (auto blocked = orvik::service::block_stop_signals(); !blocked.ok()) {
    print_error(blocked.error());
    return 1;
  }

  CLI::App app{"About", "orvik_bus"};
  app.set_version_flag("-V,--version", "orvik_bus v0.1.0");
  std::string root_path;
  std::uint16_t port = 0;
  CLI::Option* root_opt = app.add_option("--root-path", root_path)->type_name("ROOT_PATH");
  CLI::Option* port_opt = app.add_option("--port", port)->type_name("PORT");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  Cli cli;
  if (root_opt->count() > 0) cli.root_path = root_path;
  if (port_opt->count() > 0) cli.port = port;

  if (auto started = orvik::service::start_stop_signal_thread(); !started.ok()) {
    print_error(started.error());
    return 1;
  }
  raise_descriptor_limit();
  orvik::Status res = run(cli);
  if (!res.ok()) {
    print_error(res.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return program(argc, argv);
  } catch (...) {
    print_error(orvik::IoError::from_current_exception());
    return 1;
  }
}
