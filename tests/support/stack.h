// The whole stack for tests that drive the real orvik_bus: a port of its own for every component, the
// public.toml that names them, and a package directory whose web application listens on the test's port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik::testing {

struct StackPorts {
  std::uint16_t service = 0, postgres = 0, redis = 0, mqtt = 0, core = 0, web = 0;
  static StackPorts pick();  // six distinct free ports
};

// Distinct values, so that a secret found where it must not be names its source.
struct StackSecrets {
  std::string db_user = "orvikadm";
  std::string db_password = "pg-Pw-5a7c1e93";
  std::string db_name = "orvikdb";
  // The broker's database login.
  std::string mqtt_user = "orvikadm";
  std::string mqtt_password = "pg-Pw-5a7c1e93";
  std::string redis_password = "rd-Pw-b24f60d8";
  std::string ota_token = "ota-Tk-71c2a4f5";
};

// A complete public.toml on these ports with these secrets.
std::string stack_public_toml(const StackPorts& ports, const StackSecrets& secrets = {});

// The shipped public.toml (the source tree's conf/) with these ports in place of the shipped ones: the control
// port, each section's own port and the broker's and database's ports where other sections name them. The
// rest stays as shipped.
std::string shipped_public_toml_on(const StackPorts& ports);

// A package directory below `base`: the packages built from Debian's programs linked in, and a web
// application package for each of `web_versions` whose nginx fragment listens on `web_port` (the built one
// listens on a fixed port) and whose index.html names its version. Returns the directory.
std::filesystem::path private_packages(const std::filesystem::path& base, std::uint16_t web_port,
                                       const std::vector<std::string>& web_versions);

}  // namespace orvik::testing
