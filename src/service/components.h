// The five components by the names the control API uses, and what the handlers do with each. A handler
// looks its component up here and makes one call: it never picks a component by comparing names.
//
// Lock discipline of every operation: the store's lock is taken (and released) before the manager's, never
// two managers at once. `start` and `reconfigure` run on the store guard the handler holds for the whole
// request.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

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

struct Component {
  std::string_view name;          // "postgres", "redis", ... as requests name it
  std::string_view status_label;  // its line in the "all" status block

  // Brings the component's section from the store into its manager (where the manager follows the store),
  // then runs its check. Cannot fail.
  ComponentState (*live_status)(AppInstances&);
  // Stops the component when a fresh check finds it running.
  Status (*stop)(AppInstances&);
  // The whole log text the manager keeps.
  Result<std::string> (*logs)(AppInstances&);
  // Removes the component's downloaded package files under its manager's lock; failures are dropped.
  void (*clean)(AppInstances&);
  // A fresh check first, so a component started behind the manager's back is stopped before its data goes.
  Status (*uninstall)(AppInstances&);

  // The per-component sequences.
  Status (*start)(AppInstances&, orvikconfig::OrvikConfigInstance& store);
  Status (*reconfigure)(AppInstances&, orvikconfig::OrvikConfigInstance& store);
  // Sets one field in the store and hands the new section to the manager. Null: the component has no
  // settable fields.
  Status (*modify)(AppInstances&, const std::string& field, const std::string& value);
  // The text answered instead of the plain success, when the component answers with one.
  Result<std::optional<std::string>> (*reinitialize)(AppInstances&, const Reinitialization&);
};

// The component of that name, or null.
const Component* find_component(std::string_view name);
// All five, in the order of the "all" status block.
std::span<const Component> all_components();

}  // namespace orvik::service
