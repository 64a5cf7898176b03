#include "dependency/nginx.h"

#include <sys/stat.h>

#include <system_error>

#include "common/atomic_file.h"
#include "common/path_text.h"
#include "platform/probe.h"
#include "logging/log.h"
#include "package_manager/package_manager.h"
#include "platform/paths.h"
#include "utils/file_system.h"

namespace orvik::dependency {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "orvik_bus::dependency::nginx::dependency";

bool present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> nginx_quoted_path(std::string_view text) {
  auto refuse = [&] {
    return IoError(IoErrorKind::InvalidInput,
                   "path cannot be written safely into nginx configuration: " + quoted_text(text));
  };
  if (!is_valid_utf8(text)) return refuse();
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '$' || u < 0x20 || u == 0x7f) return refuse();
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string_view, std::string_view>>& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (!key.empty() && text.compare(i, key.size(), key) == 0) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string forward_slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

Nginx::Nginx(const fs::path& root, SupportedOsType os) : base_(root), path_(root / "./assets/nginx"), os_(os) {
  log::trace(kTarget, "create Nginx dependency");
  if (present(path_)) state_ = DependencyState::Prepared;
}

Status Nginx::prepare(const fs::path& runtime) {
  if (!present(path_)) {
    log::info(kTarget, "Nginx not found ...");
    ORVIK_TRY(package_manager::download_package(name_, std::string("nginx"), os_));
    ORVIK_TRY(package_manager::extract_package(name_, path_));
  }
  switch (os_) {
    case SupportedOsType::Windows:
    case SupportedOsType::Linux:
      if (state_ == DependencyState::NotPrepared) {
        ORVIK_TRY(os_ == SupportedOsType::Windows ? windows_prepare(runtime) : linux_prepare(runtime));
        state_ = DependencyState::Prepared;
        return Ok();
      }
      log::trace(kTarget, "This instance is already running");
      // The probe is not repeated, but a renewed runtime directory needs its tree again.
      if (!present(runtime / "conf/nginx.conf")) return lay_out_runtime(runtime);
      return Ok();
    case SupportedOsType::NotSupported:
      break;
  }
  log::error(kTarget, "Unsupported OS");
  state_ = DependencyState::UnsupportedOs;
  return IoError(IoErrorKind::Unsupported, "Unsupported OS");
}

// Probes with "-v": without arguments this nginx would start serving with its built-in configuration.
Status Nginx::windows_prepare(const fs::path& runtime) {
  const fs::path exe = path_ / platform::paths::exe_name("nginx");
  ORVIK_TRY(file_system::exists_or_err(exe));
  log::trace(kTarget, "found nginx.exe");
  if (!platform::probe_program(exe, {"-v"}).ok()) {
    log::warn(kTarget, "nginx.exe is not executable.");
    return IoError(IoErrorKind::Other, "Attempt to run nginx.exe failed");
  }
  return lay_out_runtime(runtime);
}

Status Nginx::linux_prepare(const fs::path& runtime) {
  const fs::path exe = path_ / "sbin/nginx";
  ORVIK_TRY(file_system::exists_or_err(exe));
  log::trace(kTarget, "found nginx executable");
  if (!platform::probe_program(exe, {"-v"}).ok()) {
    log::warn(kTarget, "nginx is not executable.");
    return IoError(IoErrorKind::Other, "Attempt to run nginx failed");
  }
  return lay_out_runtime(runtime);
}

Status Nginx::lay_out_runtime(const fs::path& runtime) {
  const bool linux = os_ == SupportedOsType::Linux;
  ORVIK_TRY(file_system::copy_recursively(path_ / "conf", runtime / "conf"));
  if (linux) {
    ORVIK_TRY(file_system::try_create_or_err(runtime / "tmp"));
    ORVIK_TRY(file_system::try_create_or_err(runtime / "tmp/logs"));
  } else {
    ORVIK_TRY(file_system::try_create_or_err(runtime / "temp"));
    ORVIK_TRY(file_system::try_create_or_err(runtime / "logs"));
  }

  const fs::path templ = base_ / "./conf/nginx/nginx.conf";
  if (!present(templ)) {
    log::trace(kTarget, "dependency: nginx: prepare_configuration: nginx.conf not found at ./conf/nginx/");
    return Ok();
  }
  const fs::path output = runtime / "conf/nginx.conf";
  if (present(output)) {
    log::trace(kTarget,
               "dependency: nginx: prepare_configuration: nginx.conf has already existed in nginx \"runtime\" -- "
               "overwriting");
  }

  std::string path_text;
  if (linux) {
    std::error_code ec;
    fs::path canonical = fs::canonical(runtime, ec);
    if (ec) return IoError::from_error_code(ec);
    path_text = canonical.string();
  } else {
    path_text = forward_slashes(runtime.string());
  }
  auto value = nginx_quoted_path(path_text);
  if (!value.ok()) return value.error();

  auto text = file_system::read_file_or_err(templ);
  if (!text.ok()) return text.error();
  const std::string conf =
      fill_placeholders(*text, {{"$log_path", *value}, {"$pid_path", *value}, {"$conf_path", *value}});

  log::trace(kTarget, "dependency: nginx: prepare_configurations: writing configurations to nginx.conf");
  return write_file_atomic(output, conf, 0644);
}

Result<fs::path> Nginx::get_executable_path() {
  switch (os_) {
    case SupportedOsType::Windows:
      return path_ / platform::paths::exe_name("nginx");
    case SupportedOsType::Linux:
      return path_ / "sbin/nginx";
    case SupportedOsType::NotSupported:
      break;
  }
  log::error(kTarget, "Unsupported OS");
  state_ = DependencyState::UnsupportedOs;
  return IoError(IoErrorKind::Unsupported, "Unsupported OS");
}

}  // namespace orvik::dependency
