#include "support/temp_root.h"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/files.h"

namespace orvik::testing {
namespace fs = std::filesystem;

namespace {

// Where the bases go. An installation lives in directories only root can change, and the service refuses
// some things in any other place: as root the bases go below a directory of ours that only root can
// write, not below /tmp, which every account may write.
fs::path base_parent() {
  if (::geteuid() != 0) return fs::temp_directory_path();
  const fs::path parent = "/var/lib/orvik-tests";
  fs::create_directories(parent);
  fs::permissions(parent, fs::perms(0755));
  return parent;
}

fs::path make_base() {
  std::string tmpl = (base_parent() / "orvik-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  // The service account runs PostgreSQL's programs and the broker and must reach the root.
  fs::permissions(tmpl, fs::perms(0755));
  // Processes report their executables by canonical path; so do the tests.
  return fs::canonical(tmpl);
}

}  // namespace

TempRoot::TempRoot(Conf conf)
    : base_(make_base()),
      root_(base_ / "root"),
      platform_dir_(base_ / "platform"),
      platform_env_("ORVIK_PLATFORM_DIR", platform_dir_.string()) {
  fs::create_directories(root_);
  if (conf == Conf::Shipped) ports_ = copy_shipped_conf(root_);
}

TempRoot::~TempRoot() {
  std::error_code ec;
  fs::remove_all(base_, ec);
}

StackPorts copy_shipped_conf(const fs::path& root) {
  fs::copy(fs::path(ORVIK_SOURCE_DIR) / "conf", root / "conf",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const StackPorts ports = StackPorts::pick();
  write_text(root / "conf" / "public.toml", shipped_public_toml_on(ports));
  return ports;
}

}  // namespace orvik::testing
