/*
 * Prepares the bundled nginx. It is fetched and unpacked when missing, probed once with -v, and
 * given a runtime tree: its conf directory is copied, the layout's working directories are made,
 * and conf/nginx.conf is rendered from the service's template. The template's $log_path, $pid_path
 * and $conf_path all become the runtime directory, escaped for a double-quoted nginx string.
 * state_ moves to Prepared after the first prepare succeeds, or at construction when the asset
 * directory already exists.
 */
#include "dependency/nginx.h"

#include <span>
#include <system_error>

#include "common/path_text.h"
#include "common/text.h"
#include "dependency/packaged_program.h"
#include "logging/log.h"
#include "utils/confined.h"
#include "utils/file_system.h"

namespace orvik::dependency {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "orvik_bus::dependency::nginx::dependency";

// Probed with "-v": without arguments this nginx would start serving with its built-in configuration.
constexpr PackagedProgram kNginx{
    kTarget,
    "-v",
    {"nginx", "found nginx.exe", "nginx.exe is not executable.", "Attempt to run nginx.exe failed"},
    {"sbin/nginx", "found nginx executable", "nginx is not executable.", "Attempt to run nginx failed"},
};

// What nginx writes below the runtime directory, by layout.
constexpr const char* kLinuxDirs[] = {"tmp", "tmp/logs"};
constexpr const char* kWindowsDirs[] = {"temp", "logs"};

}  // namespace

// Each backslash is doubled, so a\b becomes a\\b; a double quote or a '$' is refused rather than
// escaped, because nginx would read them differently.
Result<std::string> nginx_quoted_path(std::string_view path) {
  if (!is_valid_utf8(path) || path.find_first_of("\"$") != std::string_view::npos ||
      text::has_control_character(path))
    return IoError(IoErrorKind::InvalidInput,
                   "path cannot be written safely into nginx configuration: " + quoted_text(path));
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string forward_slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// An asset directory found here counts as prepared, so prepare() then skips the program probe and
// only lays out the tree again when its configuration is missing.
Nginx::Nginx(const fs::path& root, SupportedOsType os) : base_(root), path_(root / "./assets/nginx"), os_(os) {
  log::trace(kTarget, "create Nginx dependency");
  if (text::exists_quiet(path_)) state_ = DependencyState::Prepared;
}

Status Nginx::prepare(const fs::path& runtime) {
  // The fetch runs on every call, whatever the state; only the probe is skipped once prepared.
  ORVIK_TRY(fetch_when_missing(kTarget, "Nginx", name_, "nginx", path_, os_));
  if (os_ == SupportedOsType::NotSupported) return unsupported_os(kTarget, state_);
  if (state_ == DependencyState::NotPrepared) {
    ORVIK_TRY(check_program(path_, kNginx, os_));
    ORVIK_TRY(lay_out_runtime(runtime));
    state_ = DependencyState::Prepared;
    return Ok();
  }
  log::trace(kTarget, "This instance is already running");
  // The probe is not repeated, but a renewed runtime directory needs its tree again.
  if (!text::exists_quiet(runtime / "conf/nginx.conf")) return lay_out_runtime(runtime);
  return Ok();
}

Status Nginx::fetch() { return download_when_missing(name_, "nginx", path_, os_); }

Status Nginx::windows_prepare(const fs::path& runtime) {
  ORVIK_TRY(check_program(path_, kNginx, SupportedOsType::Windows));
  return lay_out_runtime(runtime);
}

Status Nginx::linux_prepare(const fs::path& runtime) {
  ORVIK_TRY(check_program(path_, kNginx, SupportedOsType::Linux));
  return lay_out_runtime(runtime);
}

Status Nginx::lay_out_runtime(const fs::path& runtime) {
  // The layout picks both the working directories made below the runtime and the form in which the
  // runtime path is written into the configuration.
  const bool linux = os_ == SupportedOsType::Linux;
  // The runtime directory is the component's, which nginx's account can write.
  ORVIK_TRY(file_system::try_create_or_err(runtime));
  // The asset's conf tree is copied first. A template rendered later overwrites the copied
  // conf/nginx.conf, and without a template the copied file stays and the call still succeeds.
  ORVIK_TRY(confined::copy_tree(path_ / "conf", runtime, "conf"));
  for (const char* dir : linux ? std::span(kLinuxDirs) : std::span(kWindowsDirs))
    ORVIK_TRY(confined::make_dirs(runtime, dir));

  const fs::path templ = base_ / "./conf/nginx/nginx.conf";
  if (!text::exists_quiet(templ)) {
    log::trace(kTarget, "dependency: nginx: prepare_configuration: nginx.conf not found at ./conf/nginx/");
    return Ok();
  }
  const fs::path output = runtime / "conf/nginx.conf";
  if (text::exists_quiet(output)) {
    log::trace(kTarget,
               "dependency: nginx: prepare_configuration: nginx.conf has already existed in nginx \"runtime\" -- "
               "overwriting");
  }

  std::string path_text;
  if (linux) {
    std::error_code ec;
    // On Linux the path is made canonical, which works because the runtime directory was created
    // above. On Windows it is written with forward slashes instead, so no backslash reaches the
    // escaping.
    fs::path canonical = fs::canonical(runtime, ec);
    if (ec) return IoError::from_error_code(ec);
    path_text = canonical.string();
  } else {
    path_text = forward_slashes(runtime.string());
  }
  auto value = nginx_quoted_path(path_text);
  if (!value.ok()) return value.error();

  auto tmpl_text = file_system::read_file_or_err(templ);
  if (!tmpl_text.ok()) return tmpl_text.error();
  const std::string conf = text::replace_placeholders(
      *tmpl_text, {{"$log_path", *value}, {"$pid_path", *value}, {"$conf_path", *value}});

  log::trace(kTarget, "dependency: nginx: prepare_configurations: writing configurations to nginx.conf");
  return confined::write_file(runtime, "conf/nginx.conf", conf, 0644);
}

Result<fs::path> Nginx::get_executable_path() {
  // When program_path finds no executable for this layout, the answer is the unsupported-OS error,
  // with state_ passed along to it.
  if (auto exe = program_path(path_, kNginx, os_)) return *exe;
  return unsupported_os(kTarget, state_);
}

}  // namespace orvik::dependency
