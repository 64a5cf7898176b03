// The five components by the names the control API uses, how start-up creates each manager, and what the
// handlers do with each. A handler looks its component up here and makes one call: it never picks a
// component by comparing names. A new component is one row here (and its manager in Managers and
// AppInstances).
//
// Every operation but start-up's is a coroutine: it awaits the locks it needs for the handler's Request (so
// that it keeps its place at each, and once it has begun, its later steps are not refused) and does the
// managers' blocking work on the pool of AppInstances. Lock discipline (app_instances.h): an operation
// holds its manager's lock for its whole turn, from the section it reads to the server it leaves, and takes
// the store inside that hold only to copy what it needs or to write, never across a program or a download;
// so no request on the same component runs between its steps, and none holds the store while a
// component's lock, a program or a download keeps it waiting (a modify writes the store before it waits for
// the manager, and reads it again inside the hold). `logs`, `clean` and `uninstall` take the manager's lock
// alone. Reads of the store take it const, so that a read never begins the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "component/state.h"
#include "orvikconfig/orvikconfig.h"
#include "service/app_instances.h"

namespace orvik::service {

// What a reinitialization asks of its component.
struct Reinitialization {
  bool force = false;
  bool purge = false;
  std::optional<std::string> version;  // required by the two applications
};

// The file a reconfigure names, loaded and judged by configuration_checks() against the store, not taken
// (OrvikConfigInstance::prepare_reload).
using Reload = std::function<Result<orvikconfig::Reloaded>(const orvikconfig::OrvikConfigInstance&)>;

struct Component {
  std::string_view name;          // "postgres", "redis", ... as requests name it
  std::string_view status_label;  // its line in the "all" status block

  // Start-up: creates the manager below the root with the section start-up hands it (PostgreSQL: the
  // section, required; the broker: none; the others: the store's section when it can be read), lets it
  // finish or undo a reinstall that was cut short (the store recording the version now installed) and runs
  // its first status check. A failure ends the start-up.
  Status (*open)(orvikconfig::OrvikConfigInstance& store, const std::filesystem::path& root, Managers& managers);
  // Its place in the start-up order (0 first), which is not the table's order.
  std::size_t startup_position;
  // After start-up's `open`: the places whose temporary siblings the component's journal may still need
  // (component::journal_needs), which the leftover sweep leaves.
  std::vector<std::filesystem::path> (*journal_needs)(const Managers& managers);

  // Throws api::RequestRefused (503) when the queue for the component's manager is full: called first, before
  // any lock is waited for.
  void (*refuse_if_busy)(AppInstances&);
  // Brings the component's section from the store into its manager (where the manager follows the store),
  // then runs its check: the state, or the error of a probe that could not run (checked_state).
  Task<Result<ComponentState>> (*live_status)(AppInstances&, Request&);
  // A fresh check, then the stop of the processes the manager started, under one hold of its lock.
  Task<Status> (*stop)(AppInstances&, Request&);
  // The last `lines` lines of the log text the manager keeps (0: all of it).
  Task<Result<std::string>> (*logs)(AppInstances&, Request&, std::uint64_t lines);
  // Removes the component's downloaded package files under its manager's lock; failures are dropped.
  Task<void> (*clean)(AppInstances&, Request&);
  // A fresh check with the section the manager holds first, so that a component started behind the
  // manager's back is stopped before its data goes.
  Task<Status> (*uninstall)(AppInstances&, Request&);

  // The per-component sequences.
  Task<Status> (*start)(AppInstances&, Request&);
  // One hold of the manager's lock: `reload` read from the store, the manager applies its section, and only
  // then does the store take the file; a refusal or failure leaves the store on what the server runs with.
  Task<Status> (*reconfigure)(AppInstances&, Request&, const Reload& reload);
  // Sets one field in the store and hands the new section to the manager; a value the manager's validate
  // step refuses (the check of its next start, reconfigure and reinitialize) is refused with nothing written.
  // Only the value given is asked of the machine (a host's bind): the section's other values are checked
  // for their form. Null: the component has no settable fields.
  Task<Status> (*modify)(AppInstances&, Request&, std::string field, std::string value);
  // The text answered instead of the plain success, when the component answers with one.
  Task<Result<std::optional<std::string>>> (*reinitialize)(AppInstances&, Request&, Reinitialization);
};

// Every component's manager created and given its first status check, in start-up order; the first
// failure ends the start-up. Before the leftovers of killed runs are swept: a cut reinstall's siblings are
// its journal's to finish first.
Result<Managers> open_managers(orvikconfig::OrvikConfigInstance& store, const std::filesystem::path& root);

// What a reloaded file passes before the store takes it: the components' validate steps, by section, as a
// modify judges its value, each against the section held; and the top-level values the service reads (the
// control port, the station address), by their form.
const orvikconfig::SectionChecks& configuration_checks();

// The control port as a reloaded file and start-up judge it: InvalidInput "service_port <n> is out of range
// (1-65535)" outside 1-65535.
Status check_service_port(std::int64_t port);

// What every component's journal may still need (Component::journal_needs), for the leftover sweep.
std::vector<std::filesystem::path> journal_needs(const Managers& managers);

// The component of that name, or null.
const Component* find_component(std::string_view name);
// All five, in the order of the "all" status block.
std::span<const Component> all_components();

}  // namespace orvik::service
