/*
 * Keeps a list of inbound TCP rule records in a JSON array file under the platform directory; no
 * real firewall is changed. add_inbound_tcp_rule validates the name and port, takes the directory
 * lock, loads the array, appends a record stamped with the current UTC time, and writes the whole
 * array back. rules loads the same file and converts each record. load treats a missing file as an
 * empty list and rejects any record without the expected fields, so rules reads every field
 * without checking it again.
 */
#include "platform/firewall.h"

#include "common/path_text.h"
#include "common/text.h"
#include "logging/log.h"
#include "platform/state_files.h"
#include "platform/platform_dir.h"

namespace orvik::platform::firewall {

namespace {
constexpr std::string_view kTarget = "orvik_bus::platform::firewall";

std::filesystem::path store_path() { return platform_dir() / "firewall.json"; }

Result<nlohmann::json> load() {
  auto path = store_path();
  auto doc = detail::read_json(path);
  if (!doc.ok()) {
    if (doc.error().kind == IoErrorKind::NotFound) return nlohmann::json::array();
    return doc.error();
  }
  if (!doc->is_array()) return IoError(IoErrorKind::InvalidData, quoted_form(path) + " is corrupted: not a JSON array");
  // Every record is checked before any is used, so a single malformed record makes the whole file
  // InvalidData.
  for (const auto& r : *doc) {
    if (!r.is_object() || !r.contains("name") || !r["name"].is_string() || !r.contains("port") ||
        !r["port"].is_number_integer() || !r.contains("time") || !r["time"].is_string())
      return IoError(IoErrorKind::InvalidData, quoted_form(path) + " is corrupted: a rule lacks name, port or time");
  }
  return doc;
}
}  // namespace

Status add_inbound_tcp_rule(std::string_view name, std::int64_t port) {
  if (!text::port_in_range(port))
    return IoError(IoErrorKind::InvalidInput, "firewall rule " + quoted_text(name) + ": port " +
                                                  std::to_string(port) + " is outside 1-65535");
  if (name.empty()) return IoError(IoErrorKind::InvalidInput, "firewall rule needs a name");
  // Control characters here are the bytes below 0x20 and DEL; bytes from 0x80 up, as in UTF-8
  // names, pass.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f)
      return IoError(IoErrorKind::InvalidInput, "firewall rule name " + quoted_text(name) + " holds control characters");
  // The lock is held across the load and the write, so two concurrent adds cannot both read the
  // old array and lose one rule. It is released when `lock` goes out of scope.
  auto lock = detail::DirLock::acquire();
  if (!lock.ok()) return lock.error();
  auto doc = load();
  if (!doc.ok()) return doc.error();
  doc->push_back({{"name", std::string(name)}, {"port", port}, {"time", detail::now_utc_text()}});
  ORVIK_TRY(detail::write_json(store_path(), *doc));
  log::trace(kTarget, "recorded inbound TCP rule {} for port {}", quoted_text(name), port);
  return Ok();
}

// Reads without taking the directory lock.
Result<std::vector<Rule>> rules() {
  auto doc = load();
  if (!doc.ok()) return doc.error();
  std::vector<Rule> out;
  for (const auto& r : *doc)
    out.push_back(Rule{r["name"].get<std::string>(), r["port"].get<int>(), r["time"].get<std::string>()});
  return out;
}

}  // namespace orvik::platform::firewall
