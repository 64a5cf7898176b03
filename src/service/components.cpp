#include "service/components.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "package_manager/package_manager.h"

namespace orvik::service {
namespace {

namespace fs = std::filesystem;
using orvikconfig::OrvikConfigInstance;

// How a manager takes the store's section before its check.
enum class Follows {
  Nothing,       // keeps the section it was given (PostgreSQL)
  Update,        // update_configuration, then check_status()
  CheckArgument  // check_status(section) (the core application)
};

// Package files of the two applications in the download directory: `<name>_<version>.tar.gz` for every
// cached version.
std::vector<std::string> cached_versions_of(const std::string& name) {
  std::vector<std::string> out;
  const std::string location = package_manager::download_location();
  if (location.empty()) return out;
  const std::string prefix = name + "_";
  const std::string suffix = ".tar.gz";
  std::error_code ec;
  for (fs::directory_iterator it(location, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.size() > prefix.size() + suffix.size() && file.compare(0, prefix.size(), prefix) == 0 &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(file);
  }
  std::sort(out.begin(), out.end());
  return out;
}

template <typename M>
std::vector<std::string> one_package(M& m) {
  return {m.package_name()};
}

template <typename M>
std::vector<std::string> cached_versions(M& m) {
  return cached_versions_of(m.name());
}

// A manager as the table reaches it: its lock, the store section it follows (getter and setter; no setter:
// nothing settable), how it takes that section and which downloaded files are its packages.
template <typename M, Locked<M> AppInstances::*kLock, auto kGet, auto kSet, Follows kHow,
          std::vector<std::string> (*kPackageFiles)(M&)>
struct Binding {
  using Manager = M;
  static constexpr Follows kFollows = kHow;
  static constexpr bool kSettable = kSet != nullptr;
  static Locked<M>& lock(AppInstances& app) { return app.*kLock; }
  static auto get(OrvikConfigInstance& s) { return (s.*kGet)(); }
  // Instantiated only for settable components.
  static Status set(OrvikConfigInstance& s, const std::string& field, const std::string& value) {
    return (s.*kSet)(field, value);
  }
  static std::vector<std::string> package_files(M& m) { return kPackageFiles(m); }
};

using S = OrvikConfigInstance;
using PostgresBinding = Binding<postgresql::PostgresInstance, &AppInstances::postgres_instance,
                                &S::get_postgres_config, &S::set_postgres_config, Follows::Nothing,
                                &one_package<postgresql::PostgresInstance>>;
using RedisBinding = Binding<redis::RedisInstance, &AppInstances::redis_instance, &S::get_redis_config,
                             &S::set_redis_config, Follows::Update, &one_package<redis::RedisInstance>>;
using MosquittoBinding = Binding<mosquitto::MQTTInstance, &AppInstances::mqtt_instance, &S::get_mosquitto_config,
                                 &S::set_mosquitto_config, Follows::Update, &one_package<mosquitto::MQTTInstance>>;
using CoreBinding = Binding<orvikcore::OrvikCoreInstance, &AppInstances::core_instance, &S::get_orvik_core_config,
                            &S::set_orvik_core_config, Follows::CheckArgument,
                            &cached_versions<orvikcore::OrvikCoreInstance>>;
using WebAppBinding = Binding<orvikwebapp::OrvikWebAppInstance, &AppInstances::web_app_instance,
                              &S::get_orvik_web_config, nullptr, Follows::Update,
                              &cached_versions<orvikwebapp::OrvikWebAppInstance>>;

template <typename B>
using SectionOf = std::decay_t<decltype(B::get(std::declval<OrvikConfigInstance&>()).value())>;

// Copies one section out of the store under the store's lock alone; a failed read is dropped (the getter
// has logged it).
template <typename B>
std::optional<SectionOf<B>> read_section(AppInstances& app) {
  auto store = app.config_instance.lock();
  auto section = B::get(*store);
  if (!section.ok()) return std::nullopt;
  return std::move(section.value());
}

// The section a check hands to the manager; PostgreSQL's check does not touch the store.
template <typename B>
std::optional<SectionOf<B>> section_for_check(AppInstances& app) {
  if constexpr (B::kFollows == Follows::Nothing) return std::nullopt;
  else return read_section<B>(app);
}

template <typename B>
ComponentState refresh_and_check(typename B::Manager& m, const std::optional<SectionOf<B>>& section) {
  if constexpr (B::kFollows == Follows::CheckArgument) {
    return m.check_status(section);
  } else {
    if constexpr (B::kFollows == Follows::Update)
      if (section) m.update_configuration(*section);
    return m.check_status();
  }
}

// ---- the operations every component shares ----

template <typename B>
ComponentState live_status(AppInstances& app) {
  auto section = section_for_check<B>(app);
  auto m = B::lock(app).lock();
  return refresh_and_check<B>(*m, section);
}

// The check refreshes the manager's settings; the stop then ends the processes the manager started,
// whatever the check read (after a modify it reads "stopped" while the old server runs on).
template <typename B>
Status stop(AppInstances& app) {
  (void)live_status<B>(app);
  return B::lock(app).lock()->stop();
}

template <typename B>
Result<std::string> logs(AppInstances& app) {
  return B::lock(app).lock()->logs();
}

template <typename B>
void clean(AppInstances& app) {
  auto m = B::lock(app).lock();
  for (const std::string& file : B::package_files(*m)) (void)package_manager::clean_package(file);
}

template <typename B>
Status uninstall(AppInstances& app) {
  auto section = section_for_check<B>(app);
  auto m = B::lock(app).lock();
  refresh_and_check<B>(*m, section);
  return m->uninstall();
}

// The manager rewrites its files from the store's section.
template <typename B>
Status reconfigure(AppInstances& app, OrvikConfigInstance& store) {
  auto section = B::get(store);
  if (!section.ok()) return section.error();
  return B::lock(app).lock()->reconfigure(section.value());
}

// Writes one field through the store's setter, reads the section back and hands it to the manager; the
// store's lock is released before the manager's is taken.
template <typename B>
Status modify(AppInstances& app, const std::string& field, const std::string& value) {
  std::optional<SectionOf<B>> section;
  {
    auto store = app.config_instance.lock();
    ORVIK_TRY(B::set(*store, field, value));
    auto read = B::get(*store);
    if (!read.ok()) return read.error();
    section = std::move(read.value());
  }
  B::lock(app).lock()->update_configuration(*section);
  return Ok();
}

// ---- the per-component sequences ----

// Redis and the broker: nothing to do when already running, else the configuration file, the start and,
// for Redis, its self test.
template <typename B, bool kSelfTest>
Status start_daemon(AppInstances& app, OrvikConfigInstance& store) {
  auto section = B::get(store);
  if (!section.ok()) return section.error();
  {
    auto m = B::lock(app).lock();
    m->update_configuration(section.value());
    if (m->check_status() == ComponentState::Running) return Ok();
  }
  ORVIK_TRY(B::lock(app).lock()->reconfigure(section.value()));
  ORVIK_TRY(B::lock(app).lock()->start());
  if constexpr (kSelfTest) ORVIK_TRY(B::lock(app).lock()->self_test());
  return Ok();
}

Status start_postgres(AppInstances& app, OrvikConfigInstance&) {
  // The manager works on the section it already holds.
  return app.postgres_instance.lock()->start();
}

Status start_core(AppInstances& app, OrvikConfigInstance& store) {
  auto section = store.get_orvik_core_config();
  if (!section.ok()) return section.error();
  return app.core_instance.lock()->start(section.value());
}

// The site has no section of its own to take.
Status reconfigure_web_app(AppInstances& app, OrvikConfigInstance&) {
  return app.web_app_instance.lock()->reconfigure();
}

Status start_web_app(AppInstances& app, OrvikConfigInstance& store) {
  auto web = app.web_app_instance.lock();
  // Without a loaded store the manager goes on with the section it holds.
  if (auto section = store.get_orvik_web_config(); section.ok()) web->update_configuration(section.value());
  return web->start();
}

Result<std::optional<std::string>> reinitialize_postgres(AppInstances& app, const Reinitialization& r) {
  ORVIK_TRY(app.postgres_instance.lock()->reinitialized(r.force, r.purge));
  auto password = app.postgres_instance.lock()->get_credentials();
  if (!password.ok()) return password.error();
  // Only the requester sees it; it is written to no log.
  return std::optional<std::string>("{credentials: " + password.value() + "}");
}

// The manager takes the store's section, then installs again (the two applications: that version).
template <typename B, typename... Version>
Status reinstall(AppInstances& app, const Reinitialization& r, const Version&... version) {
  auto section = read_section<B>(app);
  auto m = B::lock(app).lock();
  if (section) m->update_configuration(*section);
  return m->reinitialized(r.force, r.purge, version...);
}

template <typename B>
Result<std::optional<std::string>> reinitialize_daemon(AppInstances& app, const Reinitialization& r) {
  ORVIK_TRY(reinstall<B>(app, r));
  return std::optional<std::string>();
}

// Versions come from outside and become package names: surrounding blanks are dropped, the rest must be a
// plain name. Refused before anything is stopped, moved or downloaded.
Result<std::string> required_version(std::string_view name, const Reinitialization& r) {
  if (!r.version) return IoError(IoErrorKind::Other, "No version found for " + std::string(name));
  const std::string& version = *r.version;
  const char* blanks = " \t\r\n\v\f";
  const auto first = version.find_first_not_of(blanks);
  std::string trimmed =
      first == std::string::npos ? std::string() : version.substr(first, version.find_last_not_of(blanks) - first + 1);
  ORVIK_TRY(package_manager::validate_version(trimmed));
  return trimmed;
}

Result<std::optional<std::string>> reinitialize_web_app(AppInstances& app, const Reinitialization& r) {
  auto version = required_version("orvik-web-app", r);
  if (!version.ok()) return version.error();
  ORVIK_TRY(reinstall<WebAppBinding>(app, r, version.value()));
  return std::optional<std::string>();
}

// The core application's installed version is recorded in the store, and the manager follows the record.
Result<std::optional<std::string>> reinitialize_core(AppInstances& app, const Reinitialization& r) {
  auto version = required_version("orvik-core", r);
  if (!version.ok()) return version.error();
  ORVIK_TRY(reinstall<CoreBinding>(app, r, version.value()));
  std::optional<orvikconfig::OrvikCoreConfig> recorded;
  {
    auto store = app.config_instance.lock();
    ORVIK_TRY(store->set_orvik_core_config("version", version.value()));
    auto reread = store->get_orvik_core_config();
    if (!reread.ok()) return reread.error();
    recorded = std::move(reread.value());
  }
  app.core_instance.lock()->update_configuration(*recorded);
  return std::optional<std::string>();
}

template <typename B>
constexpr Component shared_operations(std::string_view name, std::string_view status_label) {
  Component c{};
  c.name = name;
  c.status_label = status_label;
  c.live_status = &live_status<B>;
  c.stop = &stop<B>;
  c.logs = &logs<B>;
  c.clean = &clean<B>;
  c.uninstall = &uninstall<B>;
  return c;
}

template <typename B>
constexpr Component component(std::string_view name, std::string_view status_label,
                              Status (*start)(AppInstances&, OrvikConfigInstance&),
                              Status (*reconfigure)(AppInstances&, OrvikConfigInstance&),
                              Result<std::optional<std::string>> (*reinitialize)(AppInstances&,
                                                                                 const Reinitialization&)) {
  Component c = shared_operations<B>(name, status_label);
  c.start = start;
  c.reconfigure = reconfigure;
  c.reinitialize = reinitialize;
  if constexpr (B::kSettable) c.modify = &modify<B>;
  return c;
}

const std::array<Component, 5> kComponents{
    component<PostgresBinding>("postgres", "postgres", &start_postgres, &reconfigure<PostgresBinding>,
                               &reinitialize_postgres),
    component<CoreBinding>("orvik-core", "core", &start_core, &reconfigure<CoreBinding>, &reinitialize_core),
    component<MosquittoBinding>("mosquitto", "mqtt", &start_daemon<MosquittoBinding, false>,
                                &reconfigure<MosquittoBinding>, &reinitialize_daemon<MosquittoBinding>),
    component<WebAppBinding>("orvik-web-app", "webapp", &start_web_app, &reconfigure_web_app,
                             &reinitialize_web_app),
    component<RedisBinding>("redis", "redis", &start_daemon<RedisBinding, true>, &reconfigure<RedisBinding>,
                            &reinitialize_daemon<RedisBinding>),
};

}  // namespace

const Component* find_component(std::string_view name) {
  for (const Component& c : kComponents)
    if (c.name == name) return &c;
  return nullptr;
}

std::span<const Component> all_components() { return kComponents; }

}  // namespace orvik::service
