#include "service/start_server.h"

#include <string>
#include <system_error>
#include <utility>

#include "api/http_server.h"
#include "logging/log.h"
#include "orvikconfig/orvikconfig.h"
#include "package_manager/http_download.h"
#include "platform/services.h"
#include "service/api_handlers.h"
#include "service/app_instances.h"
#include "service/components.h"
#include "station/identity.h"
#include "station/poller.h"
#include "utils/file_system.h"

namespace orvik::service {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kDefaultPort = 2000;
// In-flight requests get this long to finish when the service stops: the service then ends on its own
// before the service layer's grace runs out and it is killed.
constexpr auto kStopTimeout = platform::services::kDefaultStopGrace - std::chrono::seconds(2);

// Each handler keeps a reference to the shared state.
api::ApiHandlers make_handlers(const std::shared_ptr<AppInstances>& app, const fs::path& root) {
  api::ApiHandlers h;
  h.status = [app](api::StatusAPIResquestBody body) { return api_handlers::status(*app, std::move(body)); };
  h.start = [app](api::StartAPIResquestBody body) { return api_handlers::start(*app, std::move(body)); };
  h.stop = [app](api::StartAPIResquestBody body) { return api_handlers::stop(*app, std::move(body)); };
  h.modify = [app](api::ModifyAPIResquestBody body) { return api_handlers::modify(*app, std::move(body)); };
  h.reconfigure = [app, root](api::ReconfigureAPIRequestBody body) {
    return api_handlers::reconfigure(*app, root, std::move(body));
  };
  h.reinitialize = [app](api::ReinitAPIResquestBody body) {
    return api_handlers::reinitialize(*app, std::move(body));
  };
  h.logs = [app](api::LogAPIRequestBody body) { return api_handlers::logs(*app, std::move(body)); };
  h.clean = [app] { return api_handlers::clean(*app); };
  h.uninstall = [app](api::UninstallAPIResquestBody body) { return api_handlers::uninstall(*app, std::move(body)); };
  return h;
}

class BusServer final : public RunningServer {
 public:
  BusServer(std::shared_ptr<AppInstances> app, std::shared_ptr<api::HttpServer> server)
      : app_(std::move(app)), server_(std::move(server)) {}

  Status serve() override { return server_->run(); }

  // The locks close first: no request begins once the stop has begun, and those that have begun finish.
  // A download in flight ends at once, and its request answers 503 (a component's package is fetched before
  // anything of it changes) instead of holding the stop until its bound cuts it.
  StopHandle stop_handle() override {
    std::shared_ptr<AppInstances> app = app_;
    std::shared_ptr<api::HttpServer> server = server_;
    return [app, server] {
      app->close_locks();
      package_manager::stop_all_downloads();
      server->stop();
    };
  }

  std::uint16_t port() const override { return server_->port(); }

  bool work_left_running() const override { return server_->work_left_running(); }

 private:
  std::shared_ptr<AppInstances> app_;
  std::shared_ptr<api::HttpServer> server_;
};

// Paths from requests are compared with the root in its canonical form.
fs::path canonical_or_same(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  return ec ? root : canonical;
}

template <typename T>
std::optional<T> value_or_none(Result<T> result) {
  if (!result.ok()) return std::nullopt;
  return std::move(result.value());
}

}  // namespace

Result<std::unique_ptr<RunningServer>> start_server(const fs::path& root, std::optional<std::uint16_t> port) {
  const fs::path assets = root / "assets";
  const fs::path base = root.lexically_normal();

  std::error_code ec;
  if (!fs::exists(assets, ec) || ec) ORVIK_TRY(file_system::try_create_or_err(assets));

  auto runtime_dir = orvikconfig::ensure_runtime_public_config_dir(root);
  if (!runtime_dir.ok()) return runtime_dir.error();
  auto store = std::make_unique<orvikconfig::OrvikConfigInstance>(runtime_dir.value());

  // The managers finish or undo a reinstall a killed run left first, with the siblings its journal names;
  // what a journal that stays (unreadable, or its undo failed) may still need is not swept.
  auto managers = open_managers(*store, base);
  if (!managers.ok()) return managers.error();
  file_system::remove_temporary_leftovers(root, journal_needs(*managers));  // what a killed run left half-written

  // The file's port is judged only when it is the one used: port 0 would listen on a port nobody knows to ask.
  const std::uint16_t chosen = port ? *port : value_or_none(store->get_service_port()).value_or(kDefaultPort);
  if (!port) ORVIK_TRY(orvikconfig::refused_in_file(check_service_port(chosen), store->path()));

  const std::string station_url = store->get_station_url();
  // Only makes sure the identity file exists; the poller loads it again itself.
  if (auto identity = station::load_or_create_identity(root / "runtime"); !identity.ok())
    log::info(kHandlersTarget, "station identity init warning: {}", identity.error().text());
  station::spawn_station_poller(root / "runtime", station_url, chosen);

  auto app = std::make_shared<AppInstances>(std::move(store), std::move(managers.value()));

  api::ServerOptions options;
  options.port = chosen;
  options.stop_timeout = kStopTimeout;
  auto server = std::make_shared<api::HttpServer>(make_handlers(app, canonical_or_same(root)), options);
  ORVIK_TRY(server->bind());

  return std::unique_ptr<RunningServer>(new BusServer(std::move(app), std::move(server)));
}

}  // namespace orvik::service
