// The database component: PostgreSQL with PostGIS, installed from its package, initialised, started with
// pg_ctl, reconciled with the configured role and database after every start, stopped, reinitialised and
// removed. The caller serialises the operations (one lock per manager).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "component/processes.h"
#include "component/reinstall.h"
#include "dependency/vcredist.h"
#include "orvikconfig/config.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "postgresql/db_client.h"
#include "utils/os_release.h"
#include "component/state.h"

namespace orvik::postgresql {

inline constexpr const char* kTarget = "orvik_bus::postgresql::manager";

// The system kind and every wait of the manager; tests pick the kind and shorten the waits.
struct PostgresOptions {
  SupportedOsType os = SupportedOsType::Windows;
  std::chrono::seconds stop_wait{30};        // pg_ctl stop -t
  std::chrono::seconds connect_timeout{10};  // each connection with its login, whole
  // Each statement with its answer, whole (CREATE DATABASE copies a template, PostGIS makes hundreds of
  // functions).
  std::chrono::milliseconds statement_limit{std::chrono::minutes(2)};
  // Whether initdb, psql or pg_ctl can be started at all.
  std::chrono::milliseconds probe_limit = platform::kProbeLimit;
  std::chrono::milliseconds version_limit{std::chrono::seconds(30)};  // postgres -V
  // initdb writes a whole cluster: on a slow disk that takes minutes.
  std::chrono::milliseconds initdb_limit{std::chrono::minutes(10)};
  // pg_ctl waits for the server itself (start up to 60 s, stop up to stop_wait); this bounds pg_ctl
  // beyond that wait.
  std::chrono::milliseconds pg_ctl_limit{std::chrono::minutes(2)};
};

// The section used when none is given: 127.0.0.1:5550 and the built-in credentials (settings).
orvikconfig::PostgresConfig default_postgres_config();

// CREATE EXTENSION postgis in the connection's database: none when it was made or was there already (the
// start and the reconfiguration both count that as done), else the server's error.
std::optional<DbError> create_postgis(DbClient& client);

class PostgresInstance {
 public:
  explicit PostgresInstance(const std::filesystem::path& root,
                            std::optional<orvikconfig::PostgresConfig> config = std::nullopt,
                            PostgresOptions options = {});

  // Decides the state from the programs, the cluster and a login (to a listener that is our server);
  // stores and returns it. Never fails.
  ComponentState check_status();
  // Nothing when the check finds it running. A server of ours that runs but fails the check is left
  // running and the start fails; a port held by another program fails it before pg_ctl runs.
  Status start();
  // Ends our server whatever state was recorded; succeeds only once it has ended (else Error, naming it).
  Status stop();
  // Stops our server first: the cluster is never deleted under it.
  Status uninstall();
  void update_configuration(const orvikconfig::PostgresConfig& config);
  // The last `lines` lines of the server's log (0: all of it), never more than confined::kLogAnswerCap.
  Result<std::string> logs(std::uint64_t lines = 0);
  // Refused while our server runs unless forced; the package (and the runtime libraries prepare unpacks) is
  // fetched and verified before anything stops. A failure after the stop puts the cluster back and starts a
  // server that ran again (component/running_change.h).
  Status reinitialized(bool force, bool purge);
  // The cluster backed up (or purged) and prepare() as one change (component/reinstall.h).
  Status reset_and_prepare(bool purge);
  Status prepare();
  // Start-up: a reinstall a kill or the stop's bound cut short, undone or finished (never a version to record).
  Result<std::optional<std::string>> finish_reinstall();
  // Where its reinstalls work: the cluster, with the password file of the superuser initdb made beside it.
  component::Installation installation() const;
  Status windows_start();
  Status linux_start();

  // Connections and role reconciliation. A connection is made only to our server on the configured port
  // (check_our_listener); a program squatting there is sent nothing.
  Result<DbClient> connect_db();
  Result<DbClient> connect_as_default_client();
  Result<std::string> get_credentials();
  Status self_test();
  // Refused values first (see check_configuration): then the role, the database, its privileges and PostGIS
  // as the section says, each already there counted done. Succeeds only with PostGIS in the configured
  // database, also when the configured login needed nothing else.
  Status reconfigure(const orvikconfig::PostgresConfig& config);
  // The manager's validate step, run before the server or the cluster is touched: every value of the section
  // as libpq, the server and initdb take it whole (the shared rules for each kind of value, the port's range,
  // and the names initdb and the server refuse for the superuser).
  static Status check_configuration(const orvikconfig::PostgresConfig& config);

  // Cluster initialisation and configuration files.
  Status windows_prepare();
  Status linux_prepare();
  Status remove_temp_password_file();
  Status prepare_configurations();

  // Our server, the one rule for status and stop: the postmaster this service recorded after starting it
  // (kept in the platform directory, where the account cannot write) while it is still that process;
  // without such a record, the postmaster that postmaster.pid of our cluster names and the listener of the
  // configured port. Each counts only while it runs our postgres as the account (component::owns).
  component::OwnProcesses own_processes() const;

  ComponentState state() const { return state_; }
  const orvikconfig::PostgresConfig& config() const { return config_; }
  const std::optional<std::string>& temp_password() const { return temp_password_; }
  SupportedOsType os() const { return options_.os; }
  const std::filesystem::path& assets_dir() const { return assets_dir_; }
  const std::filesystem::path& db_dir() const { return db_dir_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  const std::filesystem::path& base_dir() const { return base_dir_; }
  const std::string& package_name() const { return package_name_; }
  std::filesystem::path password_file() const { return runtime_dir_ / "temp_passwd.pass"; }
  std::filesystem::path log_file() const { return runtime_dir_ / "log_file"; }
  // Where the server puts its Unix sockets on this host.
  std::filesystem::path socket_dir() const { return runtime_dir_ / "unix"; }

 private:
  std::filesystem::path bin(const char* name) const;
  platform::process::SpawnOptions program(const std::filesystem::path& exe) const;
  // Whether the program can be started (bounded); its exit status and output are not looked at.
  bool probe(const std::filesystem::path& exe) const;
  Status check_root_path() const;
  // The root path and the section a new cluster needs.
  Status check_reinit_input() const;
  Status own_runtime_dirs() const;
  Status pg_ctl_start(bool linux_env);
  // Ok when the listener of the configured port is our server (own_processes); otherwise the error that
  // names who holds it, or NotConnected when nobody does (component::check_port_ours).
  Status check_our_listener() const;
  // What every login checks first: the section's values (check_configuration; a refusal is noted as a
  // status check's failure), then the listener (check_our_listener).
  Status check_before_login() const;
  ConnectParams connect_params(std::string host, std::string password, std::string dbname) const;
  // The configured login, once the role, its password, the database and its privileges are as config_ says
  // (made on the maintenance connection when that login fails; the password file is removed then).
  Result<DbClient> reconcile();
  // Who listens on the configured port, counted ours when it runs this installation's postgres as the
  // account (`known`: see component::port_holder).
  Result<component::PortHolder> listener(const std::vector<pid_t>& known = {}) const;
  // Records the server that a start brought up: the listener of the configured port, running our postgres
  // as the account. An error when there is none.
  Status record_server();
  // The pid postmaster.pid of our cluster holds (a regular file only: the account may put anything there).
  std::optional<pid_t> pid_file_postmaster() const;
  // pg_ctl stop (stop_server) when postmaster.pid names our running server; otherwise pg_ctl could not reach
  // it, and it gets pg_ctl's immediate-mode signal (SIGQUIT) through component::signal_if_ours.
  Status end_server(const component::OwnProcesses& own);
  Status stop_server();
  // A new cluster in `dir` (initdb with the superuser's password file).
  Status init_cluster(const std::filesystem::path& dir, const std::filesystem::path& pwfile,
                      const std::string& password);
  // The cluster at `staged` (below the runtime directory) renamed to the database directory.
  Status place_cluster(const std::filesystem::path& staged);
  // `name` from its template into the cluster directory `cluster` (below the runtime directory).
  Status write_config_file(const char* name, bool postgresql_conf, const std::filesystem::path& cluster);

  std::filesystem::path assets_dir_;
  std::filesystem::path db_dir_;
  std::filesystem::path runtime_dir_;
  std::filesystem::path base_dir_;
  orvikconfig::PostgresConfig config_;
  dependency::VcRedist vc_redist_;
  std::optional<std::string> temp_password_;
  std::string package_name_ = "postgresql-14.10-postgis-3.4.2.tar.gz";
  ComponentState state_ = ComponentState::Uninitialized;
  PostgresOptions options_;
};

}  // namespace orvik::postgresql
