#include "service/components.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <type_traits>
#include <vector>

#include "common/path_text.h"
#include "common/text.h"
#include "component/installation.h"
#include "component/processes.h"
#include "component/reinstall.h"
#include "component/values.h"
#include "logging/log.h"
#include "net/http_client.h"
#include "orvikconfig/toml_text.h"
#include "package_manager/package_manager.h"
#include "service/api_handlers.h"

// ORVIK_TRY for coroutines.
#define ORVIK_CO_TRY(expr)                                      \
  do {                                                          \
    auto orvik_try_res_ = (expr);                               \
    if (!orvik_try_res_.ok()) co_return orvik_try_res_.error(); \
  } while (0)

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
  std::error_code ec;
  for (fs::directory_iterator it(location, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (component::is_application_package(name, file)) out.push_back(file);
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

// Which section start-up hands a new manager.
enum class AtStartup {
  Required,  // the store's section, to the constructor; without it start-up fails (PostgreSQL)
  Checked,   // the store's section as its status check takes it; an unreadable one is dropped
  Nothing    // none: the first check uses the built-in section (the broker)
};

// The core application's installed version is recorded in the store: the section as it reads afterwards.
Result<orvikconfig::OrvikCoreConfig> record_core_version(OrvikConfigInstance& s, const std::string& version) {
  ORVIK_TRY(s.set_orvik_core_config("version", version));
  return s.get_orvik_core_config();
}

// A manager as the table reaches it: where start-up puts it and its lock, the store section it follows
// (getter, setter and the manager's validate step that a changed section passes before the store takes it,
// from a setter or a reload; no setter: nothing settable), how it takes that section at start-up and at a
// check, which downloaded files are its packages, and how the store records the version it installs (none:
// it does not).
template <typename M, std::unique_ptr<M> Managers::*kSlot, Locked<M> AppInstances::*kLock, auto kGet, auto kMember,
          auto kSet, auto kCheck, AtStartup kStart, Follows kHow, std::vector<std::string> (*kPackageFiles)(M&),
          auto kRecord = nullptr>
struct Binding {
  using Manager = M;
  static constexpr AtStartup kAtStartup = kStart;
  static constexpr Follows kFollows = kHow;
  static constexpr bool kSettable = kSet != nullptr;
  static std::unique_ptr<M>& slot(Managers& managers) { return managers.*kSlot; }
  static const std::unique_ptr<M>& slot(const Managers& managers) { return managers.*kSlot; }
  static Locked<M>& lock(AppInstances& app) { return app.*kLock; }
  static auto get(const OrvikConfigInstance& s) { return (s.*kGet)(); }
  using Section = std::decay_t<decltype((std::declval<const OrvikConfigInstance&>().*kGet)().value())>;
  // The section in a whole configuration (a reloaded file's).
  static const Section& of(const orvikconfig::OrvikConfiguration& c) { return c.*kMember; }
  // Instantiated only for settable components.
  static Status set(OrvikConfigInstance& s, const std::string& field, const std::string& value) {
    return (s.*kSet)(field, value, &judge);
  }
  // The validate step as a change is judged: a step that takes the section held `before` the change asks
  // the machine only about what the change brings (orvikconfig::SectionCheck).
  static Status judge(const Section& next, const Section* before) {
    if constexpr (std::is_invocable_v<decltype(kCheck), const Section&, const Section*>) return kCheck(next, before);
    else return kCheck(next);
  }
  static std::vector<std::string> package_files(M& m) { return kPackageFiles(m); }
  static constexpr auto kRecordVersion = kRecord;
};

using S = OrvikConfigInstance;
using C = orvikconfig::OrvikConfiguration;
using PostgresBinding = Binding<postgresql::PostgresInstance, &Managers::postgres, &AppInstances::postgres_instance,
                                &S::get_postgres_config, &C::postgres, &S::set_postgres_config,
                                &postgresql::PostgresInstance::check_configuration, AtStartup::Required,
                                Follows::Nothing, &one_package<postgresql::PostgresInstance>>;
using RedisBinding = Binding<redis::RedisInstance, &Managers::redis, &AppInstances::redis_instance,
                             &S::get_redis_config, &C::redis, &S::set_redis_config, &redis::RedisInstance::check_section,
                             AtStartup::Checked, Follows::Update, &one_package<redis::RedisInstance>>;
using MosquittoBinding = Binding<mosquitto::MQTTInstance, &Managers::mqtt, &AppInstances::mqtt_instance,
                                 &S::get_mosquitto_config, &C::mosquitto, &S::set_mosquitto_config,
                                 &mosquitto::MQTTInstance::check_section, AtStartup::Nothing, Follows::Update,
                                 &one_package<mosquitto::MQTTInstance>>;
using CoreBinding = Binding<orvikcore::OrvikCoreInstance, &Managers::core, &AppInstances::core_instance,
                            &S::get_orvik_core_config, &C::orvik_core, &S::set_orvik_core_config,
                            &orvikcore::OrvikCoreInstance::check_configuration, AtStartup::Checked,
                            Follows::CheckArgument, &cached_versions<orvikcore::OrvikCoreInstance>,
                            &record_core_version>;
using WebAppBinding = Binding<orvikwebapp::OrvikWebAppInstance, &Managers::web_app, &AppInstances::web_app_instance,
                              &S::get_orvik_web_config, &C::orvik_web, nullptr,
                              &orvikwebapp::OrvikWebAppInstance::check_configuration, AtStartup::Checked, Follows::Update,
                              &cached_versions<orvikwebapp::OrvikWebAppInstance>>;

template <typename B>
using SectionOf = typename B::Section;
template <typename B>
using SectionRead = decltype(B::get(std::declval<OrvikConfigInstance&>()));

// Copies one section out of the store, taken and let go again inside the hold of the component's lock (or
// alone). A read: it does not begin the request.
template <typename B>
Task<SectionRead<B>> section_of(AppInstances& app, Request& request) {
  co_return co_await app.config_instance.with(request, [](const OrvikConfigInstance& s) { return B::get(s); });
}

// The same, a failed read dropped (the getter has logged it).
template <typename B>
Task<std::optional<SectionOf<B>>> read_section(AppInstances& app, Request& request) {
  auto section = co_await section_of<B>(app, request);
  if (!section.ok()) co_return std::nullopt;
  co_return std::move(section.value());
}

// The section a check hands to the manager; PostgreSQL's check does not touch the store.
template <typename B>
Task<std::optional<SectionOf<B>>> section_for_check(AppInstances& app, Request& request) {
  if constexpr (B::kFollows == Follows::Nothing) co_return std::nullopt;
  else co_return co_await read_section<B>(app, request);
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

// A reinstall that a kill or the stop's bound cut short, finished or undone before the manager first looks
// at its files (a failure is logged there), and the version the store records brought in line with them.
template <typename B>
void finish_reinstall(typename B::Manager& m, OrvikConfigInstance& store) {
  if constexpr (requires { m.finish_reinstall(); }) {
    auto pending = m.finish_reinstall();
    if constexpr (B::kRecordVersion != nullptr) {
      if (!pending.ok() || !*pending) return;
      auto recorded = B::kRecordVersion(store, **pending);
      if (recorded.ok())
        m.reinstall_recorded(**pending);
      else
        log::error(kHandlersTarget, "{} {} is installed, but the configuration does not record it: {}", m.name(),
                   **pending, recorded.error().text());
    }
  }
}

// Start-up runs before the store and the managers go behind their locks.
template <typename B>
Status open_manager(OrvikConfigInstance& store, const fs::path& root, Managers& managers) {
  using M = typename B::Manager;
  std::unique_ptr<M>& manager = B::slot(managers);
  std::optional<SectionOf<B>> section;
  if constexpr (B::kAtStartup == AtStartup::Required) {
    auto required = B::get(store);
    if (!required.ok()) return required.error();
    manager = std::make_unique<M>(root, std::move(required.value()));
  } else {
    manager = std::make_unique<M>(root);
  }
  // Before the section is read: the store may come to record the version the files now have.
  finish_reinstall<B>(*manager, store);
  if constexpr (B::kAtStartup == AtStartup::Checked) {
    // A failed read is dropped (the getter has logged it).
    if (auto read = B::get(store); read.ok()) section = std::move(read.value());
  }
  refresh_and_check<B>(*manager, section);
  return Ok();
}

template <typename B>
void refuse_if_busy(AppInstances& app) {
  B::lock(app).refuse_if_full();
}

// The state, or the error of a probe that could not run.
template <typename B>
Result<ComponentState> checked_refresh(typename B::Manager& m, const std::optional<SectionOf<B>>& section) {
  return checked_state([&] { return refresh_and_check<B>(m, section); });
}

template <typename B>
Task<Result<ComponentState>> live_status(AppInstances& app, Request& request) {
  const auto guard = co_await B::lock(app).lock(request);
  const auto section = co_await section_for_check<B>(app, request);
  co_return co_await guard.run([&](typename B::Manager& m) { return checked_refresh<B>(m, section); });
}

// The check refreshes the manager's settings; the stop then ends the processes the manager started,
// whatever the check read (after a modify it reads "stopped" while the old server runs on). Both under one
// hold of the manager's lock: no request that came after the stop acts between them.
template <typename B>
Task<Status> stop(AppInstances& app, Request& request) {
  const auto guard = co_await B::lock(app).lock(request);
  const auto section = co_await section_for_check<B>(app, request);
  co_return co_await guard.run([&](typename B::Manager& m) {
    (void)checked_refresh<B>(m, section);
    return m.stop();
  });
}

// The manager reads only the lines asked for, from the end of its log, under its lock and off the HTTP
// workers.
template <typename B>
Task<Result<std::string>> logs(AppInstances& app, Request& request, std::uint64_t lines) {
  co_return co_await B::lock(app).with(request, [lines](typename B::Manager& m) { return m.logs(lines); });
}

template <typename B>
Task<void> clean(AppInstances& app, Request& request) {
  co_await B::lock(app).with(request, [](typename B::Manager& m) {
    for (const std::string& file : B::package_files(m)) (void)package_manager::clean_package(file);
  });
}

// The store is not asked: an uninstall never waits behind a request that holds the store.
template <typename B>
Task<Status> uninstall(AppInstances& app, Request& request) {
  co_return co_await B::lock(app).with(request, [](typename B::Manager& m) {
    refresh_and_check<B>(m, std::nullopt);
    return m.uninstall();
  });
}

// The manager takes a reloaded section: the daemons, the core application and PostgreSQL rewrite and restart
// from it (the daemons and the core application put back what they ran on when that fails). The site is
// stopped and launched on it; when that fails, it gets back the section it held and, when nginx of ours ran,
// is launched on that again.
template <typename B>
Status apply_section(typename B::Manager& m, const SectionOf<B>& section) {
  if constexpr (requires { m.reconfigure(section); }) {
    return m.reconfigure(section);
  } else {
    ORVIK_TRY(B::judge(section, nullptr));
    const auto held = m.config();
    const bool ran = component::running(m.own_processes());
    m.update_configuration(section);
    Status st = m.reconfigure();
    if (st.ok() || !held) return st;
    m.update_configuration(*held);
    if (!ran) return st;
    if (Status again = m.reconfigure(); !again.ok()) {
      IoError e = st.error();
      e.message += "; launching it again on the section it held failed too: " + again.error().text();
      return e;
    }
    return st;
  }
}

// What a manager holds before a change: the section it was handed and the one its server runs with (the
// same but where a modify handed over a section the server has not been restarted on).
template <typename B>
struct Held {
  std::optional<SectionOf<B>> section;
  std::optional<SectionOf<B>> served;

  static Held of(const typename B::Manager& m) {
    Held h{std::optional<SectionOf<B>>(m.config()), std::nullopt};
    if constexpr (requires { m.served(); }) h.served = m.served();
    else h.served = h.section;
    return h;
  }
};

// Puts the manager and its server back on what they held before a change that is not taken: the server is
// started or written from that section again only when it no longer runs with it. The manager gets its
// section back even when that fails.
template <typename B>
Status put_back(typename B::Manager& m, const Held<B>& before) {
  Status served = Ok();
  if (before.served && Held<B>::of(m).served != before.served) served = apply_section<B>(m, *before.served);
  if (before.section && Held<B>::of(m).section != before.section) m.update_configuration(*before.section);
  return served;
}

// How often a reconfigure reads the file again when the store changed while its component took the file.
constexpr int kReconfigureRounds = 4;

// One hold of the component's lock from the file to the server. The file is loaded and judged without the
// store taking it; the component takes its section (its own checks may still refuse it); only then does the
// store take the file, as long as it has not changed since it was read. When it has (another component's
// request wrote it), the file is read again, as a reconfigure after that change would read it, and the
// component takes its section again if it differs. When the store does not take the file in the end (a read,
// a check, a step or the store's own write fails, at any round, or the rounds run out) the manager and its
// server are put back on what they held before: the store stays on the file and values the server runs with.
template <typename B>
Task<Status> reconfigure(AppInstances& app, Request& request, const Reload& reload) {
  struct Read {
    orvikconfig::Reloaded file;
    std::uint64_t generation;
  };
  using M = typename B::Manager;
  const auto guard = co_await B::lock(app).lock(request);
  const Held<B> before = co_await guard.run([](M& m) { return Held<B>::of(m); });
  std::optional<SectionOf<B>> applied;
  bool changed = false;  // whether the manager was handed a section
  IoError failed(IoErrorKind::Other, "the configuration kept changing while " + std::string(B::lock(app).name()) +
                                         " took it; try again");
  for (int round = 0; round < kReconfigureRounds; ++round) {
    auto read = co_await app.config_instance.with(request, [&](const OrvikConfigInstance& s) -> Result<Read> {
      auto file = reload(s);
      if (!file.ok()) return file.error();
      return Read{std::move(*file), s.generation()};
    });
    if (!read.ok()) {
      failed = read.error();
      break;
    }
    const SectionOf<B>& section = B::of(read->file.configuration);
    if (!applied || !(*applied == section)) {
      changed = true;
      Status taken = co_await guard.run([&](M& m) { return apply_section<B>(m, section); });
      if (!taken.ok()) {
        failed = taken.error();
        break;
      }
      applied = section;
    }
    const Result<bool> took = co_await app.config_instance.with(request, [&](OrvikConfigInstance& s) -> Result<bool> {
      if (s.generation() != read->generation) return false;
      ORVIK_TRY(s.take_reload(std::move(read->file)));
      return true;
    });
    if (!took.ok()) {
      failed = took.error();
      break;
    }
    if (*took) co_return Ok();
  }
  // A file refused before the manager was handed anything changed nothing: its error says why.
  if (!changed) co_return failed;
  const Status back = co_await guard.run([&](M& m) { return put_back<B>(m, before); });
  const fs::path in_force =
      co_await app.config_instance.with(request, [](const OrvikConfigInstance& s) { return s.path(); });
  failed.message += "; the configuration in force stays " + quoted_form(in_force);
  if (!back.ok()) {
    failed.message += "; putting " + std::string(B::lock(app).name()) + " back on it failed: " + back.error().text();
    log::error(kHandlersTarget, "reconfigure: {}", failed.text());
  }
  co_return failed;
}

// Writes one field through the store's setter, then hands the manager the section as the store holds it
// once the manager's lock is held (a reconfigure ahead of it may have moved the store on). The setter takes
// the value only when the section with it passes the manager's validate step, the rule every later start,
// reconfigure and reinitialize of the component applies: a refused value is never written. Once written,
// the request has begun: the stop lets it hand the section over.
template <typename B>
Task<Status> modify(AppInstances& app, Request& request, std::string field, std::string value) {
  ORVIK_CO_TRY(co_await app.config_instance.with(request, [&](OrvikConfigInstance& s) { return B::set(s, field, value); }));
  const auto guard = co_await B::lock(app).lock(request);
  const auto section = co_await read_section<B>(app, request);
  if (section) co_await guard.run([&](typename B::Manager& m) { m.update_configuration(*section); });
  co_return Ok();
}

// ---- the per-component sequences ----

// Redis and the broker: the section's values checked, then nothing to do when already running, else the
// configuration file, the start and, for Redis, its self test; one hold of the manager's lock from the
// section to the server.
template <typename B, bool kSelfTest>
Task<Status> start_daemon(AppInstances& app, Request& request) {
  const auto guard = co_await B::lock(app).lock(request);
  auto section = co_await section_of<B>(app, request);
  if (!section.ok()) co_return section.error();
  co_return co_await guard.run([&](typename B::Manager& m) -> Status {
    ORVIK_TRY(m.check_configuration(section.value()));
    m.update_configuration(section.value());
    if (m.check_status() == ComponentState::Running) return Ok();
    ORVIK_TRY(m.reconfigure(section.value()));
    ORVIK_TRY(m.start());
    if constexpr (kSelfTest) ORVIK_TRY(m.self_test());
    return Ok();
  });
}

Task<Status> start_postgres(AppInstances& app, Request& request) {
  // The manager works on the section it already holds.
  co_return co_await app.postgres_instance.with(request, [](postgresql::PostgresInstance& m) { return m.start(); });
}

Task<Status> start_core(AppInstances& app, Request& request) {
  const auto guard = co_await app.core_instance.lock(request);
  auto section = co_await section_of<CoreBinding>(app, request);
  if (!section.ok()) co_return section.error();
  co_return co_await guard.run([&](orvikcore::OrvikCoreInstance& m) { return m.start(section.value()); });
}

Task<Status> start_web_app(AppInstances& app, Request& request) {
  const auto guard = co_await app.web_app_instance.lock(request);
  auto section = co_await section_of<WebAppBinding>(app, request);
  co_return co_await guard.run([&](orvikwebapp::OrvikWebAppInstance& m) {
    // Without a loaded store the manager goes on with the section it holds.
    if (section.ok()) m.update_configuration(section.value());
    return m.start();
  });
}

Task<Result<std::optional<std::string>>> reinitialize_postgres(AppInstances& app, Request& request,
                                                               Reinitialization r) {
  using M = postgresql::PostgresInstance;
  const auto guard = co_await app.postgres_instance.lock(request);
  ORVIK_CO_TRY(co_await guard.run([&](M& m) { return m.reinitialized(r.force, r.purge); }));
  auto password = co_await guard.run([](M& m) { return m.get_credentials(); });
  if (!password.ok()) co_return password.error();
  // Only the requester sees it; it is written to no log.
  co_return std::optional<std::string>("{credentials: " + password.value() + "}");
}

// Inside the hold of the manager's lock: the manager takes the store's section, then installs again (the two
// applications: that version).
template <typename B, typename... Version>
Task<Status> reinstall(AppInstances& app, Request& request, const typename Locked<typename B::Manager>::Guard& guard,
                       const Reinitialization& r, const Version&... version) {
  const auto section = co_await read_section<B>(app, request);
  co_return co_await guard.run([&](typename B::Manager& m) {
    if (section) m.update_configuration(*section);
    return m.reinitialized(r.force, r.purge, version...);
  });
}

// The last step of a reinitialize that succeeded, in its hold of the manager's lock: its 200 says that nothing
// of what it replaced is left but the kept tree, which the next finish removes.
template <typename M>
Task<Result<std::optional<std::string>>> left_nothing(const typename Locked<M>::Guard& guard) {
  ORVIK_CO_TRY(co_await guard.run([](M& m) { return component::remove_leftovers(m.installation()); }));
  co_return std::optional<std::string>();
}

template <typename B>
Task<Result<std::optional<std::string>>> reinitialize_daemon(AppInstances& app, Request& request, Reinitialization r) {
  const auto guard = co_await B::lock(app).lock(request);
  ORVIK_CO_TRY(co_await reinstall<B>(app, request, guard, r));
  co_return co_await left_nothing<typename B::Manager>(guard);
}

// Versions come from outside and become package names: surrounding blanks are dropped, the rest must be a
// plain name. Refused before anything is stopped, moved or downloaded.
Result<std::string> required_version(std::string_view name, const Reinitialization& r) {
  if (!r.version) return IoError(IoErrorKind::Other, "No version found for " + std::string(name));
  std::string trimmed(text::trim(*r.version));
  ORVIK_TRY(package_manager::validate_version(trimmed));
  return trimmed;
}

Task<Result<std::optional<std::string>>> reinitialize_web_app(AppInstances& app, Request& request,
                                                              Reinitialization r) {
  auto version = required_version("orvik-web-app", r);
  if (!version.ok()) co_return version.error();
  const auto guard = co_await app.web_app_instance.lock(request);
  ORVIK_CO_TRY(co_await reinstall<WebAppBinding>(app, request, guard, r, version.value()));
  co_return co_await left_nothing<orvikwebapp::OrvikWebAppInstance>(guard);
}

// The core application's installed version is recorded in the store, and the manager follows the record.
// Until the store holds it, the reinstall's journal keeps the version for the next start to record.
Task<Result<std::optional<std::string>>> reinitialize_core(AppInstances& app, Request& request, Reinitialization r) {
  auto version = required_version("orvik-core", r);
  if (!version.ok()) co_return version.error();
  const auto guard = co_await app.core_instance.lock(request);
  ORVIK_CO_TRY(co_await reinstall<CoreBinding>(app, request, guard, r, version.value()));
  auto recorded = co_await app.config_instance.with(
      request, [&](OrvikConfigInstance& s) { return CoreBinding::kRecordVersion(s, version.value()); });
  if (!recorded.ok()) co_return recorded.error();
  co_await guard.run([&](orvikcore::OrvikCoreInstance& m) {
    m.update_configuration(recorded.value());
    m.reinstall_recorded(version.value());
  });
  co_return co_await left_nothing<orvikcore::OrvikCoreInstance>(guard);
}

template <typename B>
std::vector<fs::path> journal_needs(const Managers& managers) {
  return component::journal_needs(B::slot(managers)->installation());
}

template <typename B>
constexpr Component shared_operations(std::string_view name, std::string_view status_label,
                                      std::size_t startup_position) {
  Component c{};
  c.name = name;
  c.status_label = status_label;
  c.open = &open_manager<B>;
  c.startup_position = startup_position;
  c.journal_needs = &journal_needs<B>;
  c.refuse_if_busy = &refuse_if_busy<B>;
  c.live_status = &live_status<B>;
  c.stop = &stop<B>;
  c.logs = &logs<B>;
  c.clean = &clean<B>;
  c.uninstall = &uninstall<B>;
  return c;
}

template <typename B>
constexpr Component component(std::string_view name, std::string_view status_label, std::size_t startup_position,
                              Task<Status> (*start)(AppInstances&, Request&),
                              Task<Status> (*reconfigure)(AppInstances&, Request&, const Reload&),
                              Task<Result<std::optional<std::string>>> (*reinitialize)(AppInstances&, Request&,
                                                                                       Reinitialization)) {
  Component c = shared_operations<B>(name, status_label, startup_position);
  c.start = start;
  c.reconfigure = reconfigure;
  c.reinitialize = reinitialize;
  if constexpr (B::kSettable) c.modify = &modify<B>;
  return c;
}

// In the order of the "all" status block; start-up creates the managers in the order of their positions.
constexpr std::array<Component, 5> kComponents{
    component<PostgresBinding>("postgres", "postgres", 3, &start_postgres, &reconfigure<PostgresBinding>,
                               &reinitialize_postgres),
    component<CoreBinding>("orvik-core", "core", 0, &start_core, &reconfigure<CoreBinding>, &reinitialize_core),
    component<MosquittoBinding>("mosquitto", "mqtt", 2, &start_daemon<MosquittoBinding, false>,
                                &reconfigure<MosquittoBinding>, &reinitialize_daemon<MosquittoBinding>),
    component<WebAppBinding>("orvik-web-app", "webapp", 1, &start_web_app, &reconfigure<WebAppBinding>,
                             &reinitialize_web_app),
    component<RedisBinding>("redis", "redis", 4, &start_daemon<RedisBinding, true>, &reconfigure<RedisBinding>,
                            &reinitialize_daemon<RedisBinding>),
};

// The row at each start-up position; a position given twice or left out does not compile.
constexpr std::array<const Component*, kComponents.size()> startup_order() {
  std::array<const Component*, kComponents.size()> order{};
  for (const Component& c : kComponents) {
    if (c.startup_position >= order.size() || order[c.startup_position] != nullptr)
      throw "start-up positions must be 0 to n-1, each once";
    order[c.startup_position] = &c;
  }
  return order;
}
constexpr auto kStartupOrder = startup_order();

}  // namespace

Result<Managers> open_managers(OrvikConfigInstance& store, const fs::path& root) {
  Managers managers;
  for (const Component* c : kStartupOrder) ORVIK_TRY(c->open(store, root, managers));
  return managers;
}

Status check_service_port(std::int64_t port) { return component::check_values("", {}, {{"service_port", port}}); }

namespace {

// The top-level values the service reads: the control port, and the station address the poller posts to
// (blank: the built-in one), by the rule every address of the HTTP client follows.
Status judge_top_level(const orvikconfig::OrvikConfiguration& next) {
  ORVIK_TRY(check_service_port(next.service_port));
  if (!next.station_url) return Ok();
  const std::string_view station = orvikconfig::toml_text::trim_unicode_ws(*next.station_url);
  return station.empty() ? Ok() : net::check_address(station, "station_url");
}

}  // namespace

const orvikconfig::SectionChecks& configuration_checks() {
  static constexpr orvikconfig::SectionChecks kChecks{&PostgresBinding::judge, &MosquittoBinding::judge,
                                                      &RedisBinding::judge,    &CoreBinding::judge,
                                                      &WebAppBinding::judge,   &judge_top_level};
  return kChecks;
}

std::vector<fs::path> journal_needs(const Managers& managers) {
  std::vector<fs::path> out;
  for (const Component& c : kComponents)
    for (fs::path& place : c.journal_needs(managers)) out.push_back(std::move(place));
  return out;
}

const Component* find_component(std::string_view name) {
  for (const Component& c : kComponents)
    if (c.name == name) return &c;
  return nullptr;
}

std::span<const Component> all_components() { return kComponents; }

}  // namespace orvik::service
