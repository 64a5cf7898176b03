/*
 * Finds the control port by choosing which public.toml to read and parsing one integer from it.
 * public_config_toml_path_for_cli picks the runtime copy, seeds it from conf when only the seed
 * exists, and falls back to the seed path when the runtime directory or the copy cannot be made.
 * read_service_port then checks the chosen path and parses it with BUSConfiguration::read, turning
 * every failure into a warning and kDefaultServicePort. seed_live_file is the only step here that
 * writes.
 */
#include "port_lookup.h"

#include <limits>
#include <string>
#include <system_error>

#include <toml++/toml.h>

#include "client_logger.h"
#include "common/atomic_file.h"
#include "common/path_text.h"
#include "common/text.h"
#include "logging/log.h"

namespace orvik::cli {
namespace fs = std::filesystem;

namespace {

// The copy never replaces a live file that the service wrote meanwhile: that file is then as good. False
// when neither happened.
bool seed_live_file(const fs::path& seed, const fs::path& live) {
  auto bytes = read_file_bytes(seed);
  // An unreadable seed gives false, so the caller returns the seed path itself and the later read
  // reports the problem.
  if (!bytes.ok()) return false;
  Status created = write_file_exclusive(live, *bytes, 0600);
  return created.ok() || created.error().kind == IoErrorKind::AlreadyExists;
}

}  // namespace

Result<BUSConfiguration> BUSConfiguration::read(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return bytes.error();
  toml::table doc;
  try {
    doc = toml::parse(*bytes, std::string_view(path.native()));
  } catch (const toml::parse_error& e) {
    // The parser's own description is dropped and only its line number is kept.
    return IoError(IoErrorKind::InvalidData,
                   "TOML syntax error at line " + std::to_string(e.source().begin.line) + " of " + quoted_form(path));
  }
  const toml::node* port = doc.get("service_port");
  if (port == nullptr) return IoError(IoErrorKind::InvalidData, "missing field `service_port`");
  // Only a TOML integer passes: 2000.0 or "2000" gives no value.
  std::optional<std::int64_t> value = port->value_exact<std::int64_t>();
  // 3000000000 fits in 64 bits but exceeds 2147483647, so it is refused; -1 is in range and
  // accepted.
  if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
    return IoError(IoErrorKind::InvalidData, "invalid type or value for `service_port`, expected i32");
  return BUSConfiguration{static_cast<std::int32_t>(*value)};
}

fs::path public_config_toml_path_for_cli(const fs::path& base) {
  const fs::path runtime = base / "runtime";
  const fs::path live = runtime / "public.toml";
  // An existing runtime file wins even when the seed has changed since.
  if (text::exists_quiet(live)) return live;
  const fs::path seed = base / "conf" / "public.toml";
  // With neither file, the missing runtime path is returned, and read_service_port warns that it
  // was not found.
  if (!text::exists_quiet(seed)) return live;

  std::error_code ec;
  // An already existing directory is no error here.
  fs::create_directories(runtime, ec);
  if (ec) {
    log::warn(kTarget, "failed to create runtime directory {}, reading public.toml from conf", quoted_form(runtime));
    return seed;
  }
  if (!seed_live_file(seed, live)) {
    log::warn(kTarget, "failed to copy public.toml to runtime, reading from conf");
    return seed;
  }
  return live;
}

std::int32_t read_service_port(const fs::path& base) {
  const fs::path path = public_config_toml_path_for_cli(base);
  std::error_code ec;
  // The error_code form separates a failed stat from a plain absence, and each gets its own
  // warning.
  bool present = fs::exists(path, ec);
  if (ec) {
    log::warn(kTarget, "failed to stat public.toml {}", IoError::from_error_code(ec).debug());
    return kDefaultServicePort;
  }
  if (!present) {
    log::warn(kTarget, "public.toml not found at dir={}", quoted_form(base));
    return kDefaultServicePort;
  }
  auto config = BUSConfiguration::read(path);
  if (!config.ok()) {
    // Only the directory is logged, not the parse error's text.
    log::warn(kTarget, "failed to parse public.toml dir={}", quoted_form(base));
    return kDefaultServicePort;
  }
  return config->service_port;
}

}  // namespace orvik::cli
