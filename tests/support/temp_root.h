// A temporary installation root per test. The base directory (mkdtemp, 0755 so that the service account can
// reach below it; run as root, below /var/lib/orvik-tests, which only root can write, as an installation's
// directories are) holds:
//   <base>/root      the root the test works on, with a copy of the shipped conf/ when asked (its public.toml
//                    on free ports: see copy_shipped_conf);
//   <base>/platform  the platform directory: ORVIK_PLATFORM_DIR names it while the TempRoot lives (the
//                    earlier value comes back afterwards); the platform layer creates it when it first writes.
// Anything else a test needs beside the root (a package directory, program output) goes below base().
// Everything is removed at the end; processes the test started must have ended by then.
#pragma once

#include <filesystem>

#include "support/env.h"
#include "support/stack.h"

namespace orvik::testing {

class TempRoot {
 public:
  enum class Conf { None, Shipped };

  explicit TempRoot(Conf conf = Conf::None);
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& path() const { return root_; }
  const std::filesystem::path& platform_dir() const { return platform_dir_; }
  // The ports in the copied public.toml (none without a copy).
  const StackPorts& ports() const { return ports_; }

 private:
  std::filesystem::path base_, root_, platform_dir_;
  StackPorts ports_;
  ScopedEnv platform_env_;
};

// Copies the shipped templates (the source tree's conf/) to <root>/conf, replacing files already there, with
// free ports in public.toml in place of the shipped ones (a test never depends on a shipped port being free:
// the main job may hold them); returns those ports.
StackPorts copy_shipped_conf(const std::filesystem::path& root);

}  // namespace orvik::testing
