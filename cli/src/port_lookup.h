// Where orvik_bus serves its control API, as the client finds out before each request: `service_port` of
// runtime/public.toml in the base directory (the service's root), seeded from conf/public.toml when only the
// seed exists. Any failure ends in 2000 and a warning; the lookup itself never fails.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/io_error.h"

namespace orvik::cli {

inline constexpr std::int32_t kDefaultServicePort = 2000;

// The client's view of public.toml: only `service_port`, required, a signed 32-bit integer (whether it is a
// usable port is the caller's question).
struct BUSConfiguration {
  std::int32_t service_port = 0;

  // Reads and parses the file; a missing file, a TOML fault or a missing, duplicated or non-integer key is
  // an error. Error texts never quote the file's lines (it holds secrets).
  static Result<BUSConfiguration> read(const std::filesystem::path& path);
};

// runtime/public.toml when it exists or could be seeded from conf/public.toml; conf/public.toml when the
// runtime directory cannot be made or the copy fails; else the (missing) runtime file. The seed copy is
// 0600, goes through a temporary file, and never replaces a live file that appeared meanwhile.
std::filesystem::path public_config_toml_path_for_cli(const std::filesystem::path& base);

// The configured port, or 2000 with a warning (target orvik_cli) when it cannot be read.
std::int32_t read_service_port(const std::filesystem::path& base = ".");

}  // namespace orvik::cli
