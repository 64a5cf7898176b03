/*
 * Keeps a flat map of named string values in machine_env.json in the platform directory. load
 * reads the whole file on every call: a missing file gives an empty map, and anything that is not
 * an object whose values are all strings is InvalidData. get and all read without the lock. set
 * takes the directory lock, loads the map, changes one entry and writes the whole map back, so
 * setters that hold the lock in turn keep each other's entries. Valid names are 1 to 255 ASCII
 * letters, digits and underscores that do not start with a digit.
 */
#include "platform/machine_env.h"

#include "common/path_text.h"
#include "platform/state_files.h"
#include "platform/platform_dir.h"

namespace orvik::platform::machine_env {

namespace {

std::filesystem::path store_path() { return platform_dir() / "machine_env.json"; }

Result<std::map<std::string, std::string>> load() {
  auto path = store_path();
  auto doc = detail::read_json(path);
  if (!doc.ok()) {
    if (doc.error().kind == IoErrorKind::NotFound) return std::map<std::string, std::string>{};
    return doc.error();
  }
  if (!doc->is_object())
    return IoError(IoErrorKind::InvalidData, quoted_form(path) + " is corrupted: not a JSON object");
  std::map<std::string, std::string> values;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it.value().is_string())
      return IoError(IoErrorKind::InvalidData,
                     quoted_form(path) + " is corrupted: value of " + quoted_text(it.key()) + " is not a string");
    values[it.key()] = it.value().get<std::string>();
  }
  return values;
}

IoError bad_name(std::string_view name) {
  return IoError(IoErrorKind::InvalidInput, "invalid machine value name " + quoted_text(name));
}

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  // Only the first character is checked for a digit, so "9A" is refused while "A9" passes.
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::optional<std::string>> get(std::string_view name) {
  if (!valid_name(name)) return bad_name(name);
  auto values = load();
  if (!values.ok()) return values.error();
  auto it = values->find(std::string(name));
  // An empty optional means the name is unset, which is kept apart from an error that means the
  // store could not be read.
  if (it == values->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status set(std::string_view name, std::string_view value) {
  if (!valid_name(name)) return bad_name(name);
  auto lock = detail::DirLock::acquire();
  if (!lock.ok()) return lock.error();
  // A corrupted store is reported, never overwritten: the other values would be lost.
  auto values = load();
  if (!values.ok()) return values.error();
  (*values)[std::string(name)] = std::string(value);
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, v] : *values) doc[k] = v;
  return detail::write_json(store_path(), doc);
}

Result<std::map<std::string, std::string>> all() { return load(); }

}  // namespace orvik::platform::machine_env
