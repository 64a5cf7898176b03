/*
 * Keeps the stack's public.toml and serves it to components. A runtime copy is seeded from
 * conf/public.toml, or else from the template. Keys the template has and the file lacks are merged
 * in from a template_public.toml found by walking up the file's parents. OrvikConfigInstance loads
 * the file into config_, sets loaded_, and hands out copies of sections. Reloads run in two steps:
 * prepare_reload loads and checks without touching the store, then take_reload commits. Setters
 * change one field through a name table, write the whole file back, and roll back if the write
 * fails. Every read and write of the file goes through PublicFile, which opens the parent
 * directory without following a link.
 */
#include "orvikconfig/orvikconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/atomic_file.h"
#include "common/own_dirs.h"
#include "common/path_text.h"
#include "common/secret.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "logging/log.h"
#include "orvik_settings.h"
#include "orvikconfig/toml_text.h"

namespace orvik::orvikconfig {
namespace {

namespace fs = std::filesystem;

// Log target used only when the runtime directory cannot be created.
constexpr const char* kFileSystemTarget = "orvik_bus::utils::file_system";
constexpr const char* kTemplateName = "template_public.toml";
constexpr mode_t kSecretFileMode = 0600;  // public.toml holds passwords
// Bounds the upward search: for /a/b/c/public.toml the candidates are /a/b/c/conf, /a/b/conf,
// /a/conf and /conf, and then the root ends the walk before eight steps are used.
constexpr int kTemplateSearchDepth = 8;

// Uses the error_code overload, so a failure to tell counts as absent instead of throwing.
bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

Result<std::string> read_bytes(const fs::path& path) { return read_file_bytes(path); }

// Surrounding white space and then one byte-order mark are dropped before parsing.
std::string_view strip_for_parse(std::string_view text) {
  // Trimming comes first, so a BOM that follows leading white space is still removed;
  // "\xEF\xBB\xBF[a]" parses as "[a]".
  text = toml_text::trim_unicode_ws(text);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// Rust-like Path::parent: none for the root and for an empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
  // Examples: "/" and "" give none, "/etc" gives "/", and the relative "a" gives "", which one
  // more step turns into none.
  if (p.empty() || (p.has_root_path() && p == p.root_path())) return std::nullopt;
  return p.parent_path();
}

// A template is used only from a directory no other account can change, and never through a link.
Status template_place(const fs::path& templ) {
  // The parent directory must pass only_ours_can_change before the entry is looked at. lstat does
  // not follow a link, so a link at the template's name fails S_ISREG and is refused with
  // InvalidInput.
  ORVIK_TRY(only_ours_can_change(templ.parent_path()));
  struct stat st {};
  // A failed lstat is returned with its errno kind and the quoted path.
  if (::lstat(templ.c_str(), &st) != 0) return IoError::from_errno(errno, "stat " + quoted_form(templ));
  if (!S_ISREG(st.st_mode)) return IoError(IoErrorKind::InvalidInput, quoted_form(templ) + " is not a regular file");
  return Ok();
}

// The template's text, never read through a link in its place.
Result<std::string> read_template(const fs::path& templ) {
  const fs::path dir = templ.parent_path();
  // The file is read by name relative to this directory descriptor, so the directory is resolved
  // once for the read. A failed open reports the directory's path.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return IoError::from_errno(errno, "open " + quoted_form(dir));
  auto r = read_file_bytes_at(fd.get(), templ.filename());
  if (!r.ok()) return r.error();
  // Only UTF-8 text is handed on to the TOML parser; other bytes give InvalidData.
  if (!is_valid_utf8(*r)) return IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return r;
}

// A copy made through a temporary file and rename, created 0600.
Status copy_file_private(const fs::path& from, const fs::path& to) {
  // The whole source is read into memory, then written with mode 0600 through write_file_atomic.
  // The copy gets that mode whatever the source's mode is.
  auto content = read_bytes(from);
  if (!content.ok()) return content.error();
  return write_file_atomic(to, *content, kSecretFileMode);
}

// ---------- station address ----------

// https anywhere; plain http only for loopback hosts. No credentials, query or fragment.
bool acceptable_report_server(std::string_view url) {
  // Bytes at or below space (control characters and space itself), DEL, '?', '#', '@' and
  // backslash are refused. This keeps out a query, a fragment and user credentials before any
  // parsing.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  bool https;
  std::string_view rest;
  if (text::starts_with_nocase(url, "https://")) {
    https = true;
    rest = url.substr(8);
  } else if (text::starts_with_nocase(url, "http://")) {
    https = false;
    rest = url.substr(7);
  } else {
    return false;
  }
  // The authority runs to the first '/', or to the end when there is none, because substr with
  // npos takes the rest.
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host, port;
  // Bracketed IPv6 literal: "[::1]:8080" gives host "::1" and port "8080". "[::1]x" and "[::1]:"
  // are refused.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // Without brackets the first colon splits the host from the port. "h:" is refused, and "a:b:c"
    // gives port "b:c", which the decimal check below rejects.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  if (host.empty()) return false;
  // stoi runs only after decimal_problem reports nothing, so it sees digits no larger than 65535.
  // port_in_range then applies its own bounds.
  if (!port.empty() && (!text::decimal_problem(std::string(port), 65535).empty() ||
                        !text::port_in_range(std::stoi(std::string(port)))))
    return false;
  return https || text::is_loopback_host(host);
}

// ---------- store helpers ----------

IoError not_loaded_error() { return IoError(IoErrorKind::NotFound, "configuration file not found"); }

// Fields that is_secret_field names are masked before they reach a log line.
std::string shown_value(std::string_view field, std::string_view value) {
  return is_secret_field(field) ? mask(value) : std::string(value);
}

// A signed 32-bit decimal: optional sign, one or more ASCII digits, nothing else.
Result<int32_t> parse_setter_int(std::string_view value, const char* which) {
  std::string_view s = value;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool ok = !s.empty();
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + (c - '0');
    if (v > static_cast<long long>(INT32_MAX) + 1) {
      ok = false;
      break;
    }
  }
  if (ok) {
    if (negative) v = -v;
    ok = v >= INT32_MIN && v <= INT32_MAX;
  }
  // `which` appears only in the log line; the returned error carries the raw value.
  if (!ok) {
    log::error(kTarget, "failed to parse {} value {}", which, logged_text(value));
    return IoError(IoErrorKind::InvalidInput, "invalid port value " + std::string(value));
  }
  return static_cast<int32_t>(v);
}

// A blank or white-space-only value clears the version; otherwise the trimmed text is stored.
void set_version(std::optional<std::string>& target, std::string_view value) {
  std::string_view trimmed = toml_text::trim_unicode_ws(value);
  if (trimmed.empty()) target.reset();
  else target = std::string(trimmed);
}

// Empty after trimming clears the flag. Matching ignores case, so "YES" gives true. Anything else,
// such as "2", returns InvalidInput and leaves target as it was.
Status set_flag(std::optional<bool>& target, std::string_view value) {
  std::string t(toml_text::trim_unicode_ws(value));
  if (t.empty()) {
    target.reset();
    return Ok();
  }
  t = text::ascii_lower(t);
  if (t == "1" || t == "yes" || t == "true") {
    target = true;
  } else if (t == "0" || t == "no" || t == "false") {
    target = false;
  } else {
    log::error(kTarget, "failed to parse record_cabinet_data value {}", logged_text(value));
    return IoError(IoErrorKind::InvalidInput, "invalid record_cabinet_data value " + std::string(value));
  }
  return Ok();
}

}  // namespace

// ---------- seeding, template search, merge ----------

Result<fs::path> ensure_runtime_public_config_dir(const fs::path& root) {
  // When runtime/public.toml already exists it is left as it is and nothing is copied. The result
  // is always the runtime directory, never the file.
  fs::path runtime = root / "runtime";
  fs::path file = runtime / "public.toml";
  if (exists_quiet(file)) return runtime;

  std::error_code ec;
  // An error while checking for the directory is returned, not taken as "missing".
  bool runtime_exists = fs::exists(runtime, ec);
  if (ec) return IoError::from_error_code(ec);
  if (!runtime_exists) {
    fs::create_directories(runtime, ec);
    if (ec) {
      log::error(kFileSystemTarget, "error creating dir {}", quoted_form(runtime));
      return IoError::from_error_code(ec);
    }
  }

  // The seed is preferred over the template. Either copy is made with mode 0600. A failed copy
  // keeps its error kind and names both paths.
  fs::path seed = root / "conf" / "public.toml";
  fs::path templ = root / "conf" / kTemplateName;
  if (exists_quiet(seed)) {
    Status s = copy_file_private(seed, file);
    if (!s.ok())
      return io_error(s.error().kind, "copy " + quoted_form(seed) + " to " + quoted_form(file) + ": " + s.error().text());
    log::trace(kTarget, "created {} from seed {}", quoted_form(file), quoted_form(seed));
    return runtime;
  }
  if (exists_quiet(templ)) {
    Status s = copy_file_private(templ, file);
    if (!s.ok())
      return io_error(s.error().kind,
                      "copy " + quoted_form(templ) + " to " + quoted_form(file) + ": " + s.error().text());
    log::info(kTarget, "created {} from {} (seed {} was missing)", quoted_form(file), quoted_form(templ),
              quoted_form(seed));
    return runtime;
  }
  // NotFound when neither source exists, naming both.
  return io_error(IoErrorKind::NotFound, "cannot create " + quoted_form(file) + ": missing both " + quoted_form(seed) +
                                             " and " + quoted_form(templ));
}

// Returns the nearest conf/template_public.toml going up from the file's directory, or none after
// kTemplateSearchDepth directories or at the root.
std::optional<fs::path> find_template_public_path(const fs::path& public_toml) {
  std::optional<fs::path> dir = parent_of(public_toml);
  for (int i = 0; dir && i < kTemplateSearchDepth; ++i) {
    fs::path candidate = *dir / "conf" / kTemplateName;
    if (exists_quiet(candidate)) {
      // What another account could have put there or swapped is no template of ours.
      if (Status trusted = template_place(candidate); trusted.ok()) return candidate;
      else log::warn(kTarget, "template {} counts as absent: {}", quoted_form(candidate), trusted.error().text());
    }
    dir = parent_of(*dir);
  }
  return std::nullopt;
}

namespace {

// The merge of merge_public_toml_with_template_defaults on texts: the new text of public.toml, or none when
// the template adds nothing.
Result<std::optional<std::string>> merged_text(const std::string& public_text, const fs::path& public_toml,
                                               const fs::path& template_path) {
  // The template is read through read_template, so it is refused unless it is UTF-8.
  auto template_text = read_template(template_path);
  if (!template_text.ok())
    return io_error(template_text.error().kind,
                    "read template " + quoted_form(template_path) + ": " + template_text.error().text());
  toml::table templ, pub;
  try {
    // The file's path is passed as the source name, so parse errors point into the right file.
    templ = toml::parse(strip_for_parse(*template_text), std::string_view(template_path.native()));
  } catch (const toml::parse_error& e) {
    return io_error(IoErrorKind::InvalidData,
                    "parse template " + quoted_form(template_path) + ": " + toml_text::parse_error_text(e));
  }
  try {
    pub = toml::parse(strip_for_parse(public_text), std::string_view(public_toml.native()));
  } catch (const toml::parse_error& e) {
    return io_error(IoErrorKind::InvalidData,
                    "parse public " + quoted_form(public_toml) + ": " + toml_text::parse_error_text(e));
  }

  // One level deep: whole missing entries at the top, missing keys inside tables present in both.
  bool changed = false;
  for (auto&& [key, tvalue] : templ) {
    toml::node* pvalue = pub.get(key);
    if (!pvalue) {
      // visit inserts a copy of the node with its concrete TOML type. For example, a template
      // [redis] with host, port and password, against a public [redis] with only host, adds port
      // and password. A top-level key the public file lacks is added whole.
      tvalue.visit([&, &k = key](const auto& v) { pub.insert(k, v); });
      changed = true;
      continue;
    }
    // When either side is not a table, for instance a string in public where the template has a
    // table, the public value is kept untouched. Existing public values are never overwritten, and
    // tables nested below the first level are not compared.
    if (!pvalue->is_table() || !tvalue.is_table()) continue;
    toml::table& ptable = *pvalue->as_table();
    for (auto&& [subkey, subvalue] : *tvalue.as_table()) {
      if (ptable.contains(subkey.str())) continue;
      subvalue.visit([&, &k = subkey](const auto& v) { ptable.insert(k, v); });
      changed = true;
    }
  }
  // An empty optional tells callers that there is nothing to write.
  if (!changed) return std::optional<std::string>();
  return std::optional<std::string>(toml_text::pretty(pub));
}

// Both error wrappers keep the original kind and prefix the action and the quoted path.
IoError read_public_error(const fs::path& public_toml, const IoError& e) {
  return io_error(e.kind, "read public " + quoted_form(public_toml) + ": " + e.text());
}

IoError write_merged_error(const fs::path& public_toml, const IoError& e) {
  return io_error(e.kind, "write merged public " + quoted_form(public_toml) + ": " + e.text());
}

}  // namespace

// The environment variable overrides the compiled URL only when acceptable_report_server passes
// it; otherwise the compiled base is kept and a warning is logged.
std::string built_in_station_url() {
  std::string base = settings::kReportServerUrl;
  const char* env = std::getenv("ORVIK_REPORT_SERVER_URL");
  if (env && *env) {
    if (acceptable_report_server(env)) {
      base = env;
    } else {
      log::warn(kTarget,
                "ORVIK_REPORT_SERVER_URL is not an accepted address (https, or plain http for a loopback host); "
                "using {}",
                base);
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/station";
}

// ---------- store ----------

namespace {

// The store's file, public.toml in its directory. The directory's path is resolved once, when the store
// takes it; afterwards the directory is opened without following a link in its place, and the file in it
// is read and replaced without following a link there either: a link put there later is never used.
class PublicFile {
 public:
  // Only file_'s parent directory and the fixed kName are used for I/O; file_ itself serves in
  // messages.
  explicit PublicFile(const fs::path& file) : file_(file) {}

  // Whether anything (a link too) stands at the file's name: false when it or its directory is missing; a
  // link in the directory's place, or a failure to tell, is an error.
  Result<bool> present() const {
    auto dir = open_dir();
    // A missing directory counts as an absent file; any other failure to open is an error.
    if (!dir.ok()) return dir.error().kind == IoErrorKind::NotFound ? Result<bool>(false) : dir.error();
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes any entry count as present, a dangling link included.
    if (::fstatat(dir->get(), kName, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return IoError::from_errno(errno, "stat " + quoted_form(file_));
  }

  Result<std::string> read() const {
    auto dir = open_dir();
    if (!dir.ok()) return dir.error();
    auto bytes = read_file_bytes_at(dir->get(), kName);
    // When the read fails and the entry is a link, the link refusal replaces the read's own error.
    if (!bytes.ok()) return refusal(dir->get()).value_or(bytes.error());
    return bytes;
  }

  Status write(std::string_view text) const {
    auto dir = open_dir();
    if (!dir.ok()) return dir.error();
    // The replacement is written relative to the directory descriptor with mode 0600.
    return write_file_atomic_at(dir->get(), kName, text, kSecretFileMode);
  }

  // The stat of the entry itself (not of a link's target).
  Result<struct stat> entry() const {
    auto dir = open_dir();
    if (!dir.ok()) return dir.error();
    struct stat st {};
    // A missing entry returns ENOENT's kind here; write_conf_to_toml relies on this to refuse
    // writing over nothing.
    if (::fstatat(dir->get(), kName, &st, AT_SYMLINK_NOFOLLOW) != 0) return IoError::from_errno(errno);
    return st;
  }

 private:
  static constexpr const char* kName = "public.toml";

  Result<UniqueFd> open_dir() const {
    const fs::path dir = file_.parent_path();
    // O_NOFOLLOW makes the open fail when the directory's own last component is a link.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    // errno is saved before lstat, which may overwrite it.
    const int err = errno;
    struct stat st {};
    // A link in the directory's place is reported as link_refused rather than with the raw errno.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return link_refused(dir);
    return IoError::from_errno(err, "open " + quoted_form(dir));
  }

  // A link at the file's name is named as such, not as the system's "too many levels of links".
  std::optional<IoError> refusal(int dir) const {
    struct stat st {};
    if (::fstatat(dir, kName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return link_refused(file_);
    return std::nullopt;
  }

  static IoError link_refused(const fs::path& path) {
    return IoError(IoErrorKind::InvalidInput, quoted_form(path) + " is a symbolic link; links are not followed here");
  }

  // Already holds the resolved directory joined with public.toml when built by the store.
  fs::path file_;
};

// The directory as the kernel names it now; as given when that cannot be told.
fs::path resolved_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  return ec ? dir : canonical;
}

// The template merged into the file.
Result<bool> merge_template(const PublicFile& file, const fs::path& path, const fs::path& templ) {
  auto bytes = file.read();
  if (!bytes.ok()) return read_public_error(path, bytes.error());
  // The public text is checked for UTF-8 before parsing, like the template.
  if (!is_valid_utf8(*bytes))
    return read_public_error(path, IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  auto merged = merged_text(*bytes, path, templ);
  if (!merged.ok()) return merged.error();
  if (!*merged) return false;
  Status w = file.write(**merged);
  if (!w.ok()) return write_merged_error(path, w.error());
  return true;
}

// The loader over the file's text.
Result<OrvikConfiguration> load_text(std::string_view text, const fs::path& path) {
  // A path that is not UTF-8 is refused with kind Other, the loader's error kind.
  if (!is_valid_utf8(path.native()))
    return IoError(IoErrorKind::Other, "configuration path " + quoted_form(path) + " is not valid UTF-8 text");
  return OrvikConfiguration::new_from_text(text, path);
}

// The loader over the file.
Result<OrvikConfiguration> load(const PublicFile& file, const fs::path& path) {
  auto bytes = file.read();
  // Read errors become kind Other but keep their text, as the loader's contract in config.h
  // requires.
  if (!bytes.ok()) return IoError(IoErrorKind::Other, read_public_error(path, bytes.error()).text());
  return load_text(*bytes, path);
}

// The file's text with the template's missing keys merged in, in memory, and whether the merge added any.
struct MergedText {
  std::string text;
  bool merged = false;
};
// Unlike merge_template, nothing is written here; the caller decides whether the merged text goes
// to disk.
Result<MergedText> read_merged(const PublicFile& file, const fs::path& path) {
  const std::optional<fs::path> templ = find_template_public_path(path);
  auto bytes = file.read();
  if (!bytes.ok()) {
    // Read for the merge, or by the loader when there is nothing to merge.
    IoError e = read_public_error(path, bytes.error());
    // With a template the error keeps its kind, as a merge read would. Without one it becomes
    // Other, as the loader would report it.
    return templ ? e : IoError(IoErrorKind::Other, e.text());
  }
  // With no template, the UTF-8 check is left to load_text and the loader.
  if (!templ) return MergedText{std::move(*bytes), false};
  if (!is_valid_utf8(*bytes))
    return read_public_error(path, IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  auto merged = merged_text(*bytes, path, *templ);
  if (!merged.ok()) return merged.error();
  if (!*merged) return MergedText{std::move(*bytes), false};
  return MergedText{std::move(**merged), true};
}

// One section through its check against the one held; a refusal names the file and the section's table.
template <typename Section>
Status judge_section(SectionCheck<Section> check, const char* table, const Section& next, const Section* before,
                     const fs::path& path) {
  // A null check accepts the section without judging it.
  if (check == nullptr) return Ok();
  return refused_in_file(check(next, before), path, table);
}

Status judge_configuration(const SectionChecks& checks, const OrvikConfiguration& next,
                           const OrvikConfiguration* held, const fs::path& path) {
  // Top-level keys are judged first, then the sections in a fixed order; the first refusal stops
  // the rest. With nothing held, every check gets nullptr as the earlier value.
  if (checks.top_level != nullptr) ORVIK_TRY(refused_in_file(checks.top_level(next), path));
  ORVIK_TRY(judge_section(checks.postgres, "postgres", next.postgres, held ? &held->postgres : nullptr, path));
  ORVIK_TRY(judge_section(checks.mosquitto, "mosquitto", next.mosquitto, held ? &held->mosquitto : nullptr, path));
  ORVIK_TRY(judge_section(checks.redis, "redis", next.redis, held ? &held->redis : nullptr, path));
  ORVIK_TRY(judge_section(checks.orvik_core, "orvik_core", next.orvik_core, held ? &held->orvik_core : nullptr, path));
  return judge_section(checks.orvik_web, "orvik_web", next.orvik_web, held ? &held->orvik_web : nullptr, path);
}

}  // namespace

// A refusal "bad port" for table redis becomes the quoted path, then " [redis]: bad port". With an
// empty table, the brackets are left out.
Status refused_in_file(Status judged, const fs::path& path, std::string_view table) {
  if (judged.ok()) return judged;
  const std::string where = table.empty() ? "" : " [" + std::string(table) + "]";
  return IoError(judged.error().kind, quoted_form(path) + where + ": " + judged.error().text());
}

// Writes the file directly when the template adds keys, unlike the in-memory merge done during
// reloads.
Result<bool> merge_public_toml_with_template_defaults(const fs::path& public_toml, const fs::path& template_path) {
  return merge_template(PublicFile(public_toml), public_toml, template_path);
}

// The directory is resolved once, here. Every failure below is logged and returns with loaded_
// left false, so getters and setters report NotFound.
OrvikConfigInstance::OrvikConfigInstance(const fs::path& dir) : path_(resolved_dir(dir) / "public.toml") {
  log::trace(kTarget, "parsing configuration file at {}", quoted_form(path_));
  const PublicFile file(path_);
  if (auto here = file.present(); !here.ok()) {
    log::error(kTarget, "configuration file at {} cannot be used: {}", quoted_form(path_), here.error().text());
    return;
  } else if (!*here) {
    log::error(kTarget, "configuration file not found at {}", quoted_form(path_));
    return;
  }
  // The merge writes the file before loading. A failed merge stops the constructor, so the file is
  // not loaded at all.
  if (auto templ = find_template_public_path(path_)) {
    auto merged = merge_template(file, path_, *templ);
    if (!merged.ok()) {
      log::error(kTarget, "failed to merge public.toml with {}: {}", quoted_form(*templ), merged.error().text());
      return;
    }
    if (*merged)
      log::trace(kTarget, "public.toml at {} was updated with missing keys from {}", quoted_form(path_),
                 quoted_form(*templ));
    else
      log::trace(kTarget, "public.toml at {} already contains all keys from template", quoted_form(path_));
  } else {
    log::trace(kTarget, "template public config {} not found by walking parents of {}; skipping merge",
               quoted_text(kTemplateName), quoted_form(path_));
  }
  auto cfg = load(file, path_);
  if (!cfg.ok()) {
    log::error(kTarget, "Error encountered when parsing configuration {}", quoted_text(cfg.error().text()));
    return;
  }
  // config_ is set before loaded_; the getters test loaded_ and then dereference config_.
  config_ = std::move(*cfg);
  loaded_ = true;
}

// prepare_reload is const and changes nothing, so a refused or failed reload leaves path_, config_
// and generation_ as they were.
Status OrvikConfigInstance::reload_config(const std::optional<fs::path>& dir, const SectionChecks& checks) {
  auto reloaded = prepare_reload(dir, checks);
  if (!reloaded.ok()) return reloaded.error();
  return take_reload(std::move(*reloaded));
}

// The store moves to another file only once that file has loaded and passed the checks: a failed reload
// leaves it on the file and the values it had, so later changes still land where the configuration came
// from, and nothing is in force that a component would refuse.
Result<Reloaded> OrvikConfigInstance::prepare_reload(const std::optional<fs::path>& dir,
                                                     const SectionChecks& checks) const {
  // Without dir the current path_ is reloaded; a given dir is resolved just as the constructor
  // resolves its own.
  const fs::path path = dir ? resolved_dir(*dir) / "public.toml" : path_;
  const PublicFile file(path);
  auto here = file.present();
  if (!here.ok()) return here.error();
  if (!*here) return IoError(IoErrorKind::Other, "configuration file not found at " + quoted_form(path));
  // The merge is done in memory; merged text reaches disk only in take_reload, after the checks
  // pass.
  auto text = read_merged(file, path);
  if (!text.ok()) return text.error();
  auto cfg = load_text(text->text, path);
  if (!cfg.ok()) return cfg.error();
  // Before any successful load config_ is empty, so the checks see no earlier values.
  ORVIK_TRY(judge_configuration(checks, *cfg, config_ ? &*config_ : nullptr, path));
  Reloaded out{path, std::move(*cfg), std::nullopt};
  if (text->merged) out.merged_text = std::move(text->text);
  return out;
}

Status OrvikConfigInstance::take_reload(Reloaded reloaded) {
  // When writing the merged text fails, the store is not switched at all.
  if (reloaded.merged_text) {
    if (Status w = PublicFile(reloaded.path).write(*reloaded.merged_text); !w.ok())
      return write_merged_error(reloaded.path, w.error());
  }
  path_ = std::move(reloaded.path);
  config_ = std::move(reloaded.configuration);
  loaded_ = true;
  // generation_ grows by one on each successful reload and each successful setter write.
  ++generation_;
  log::trace(kTarget, "config reloaded successfully path={}", quoted_form(path_));
  return Ok();
}

// Returns a copy of the section. A null component suppresses the error log but still returns
// NotFound.
template <typename Section>
Result<Section> OrvikConfigInstance::section(Section OrvikConfiguration::*member, const char* component) const {
  if (loaded_) return ((*config_).*member).clone();
  if (component) log::error(kTarget, "get {} config: configuration file is not loaded", component);
  return not_loaded_error();
}

Result<PostgresConfig> OrvikConfigInstance::get_postgres_config() const {
  return section(&OrvikConfiguration::postgres, "postgres");
}

Result<MosquittoConfig> OrvikConfigInstance::get_mosquitto_config() const {
  return section(&OrvikConfiguration::mosquitto, "mosquitto");
}

Result<RedisConfig> OrvikConfigInstance::get_redis_config() const {
  return section(&OrvikConfiguration::redis, "redis");
}

// A missing file is not logged for this section.
Result<OrvikCoreConfig> OrvikConfigInstance::get_orvik_core_config() const {
  return section(&OrvikConfiguration::orvik_core, nullptr);
}

Result<OrvikWebConfig> OrvikConfigInstance::get_orvik_web_config() const {
  return section(&OrvikConfiguration::orvik_web, "orvik-web");
}

// Unlike the sections, the port is returned as a bare value and nothing is logged when the store
// is unloaded.
Result<uint16_t> OrvikConfigInstance::get_service_port() const {
  if (loaded_) return config_->service_port;
  return not_loaded_error();
}

// The stored URL is used only when loaded and non-blank after trimming; it is then returned
// untrimmed. Otherwise the built-in URL with /station is returned.
std::string OrvikConfigInstance::get_station_url() const {
  if (loaded_ && config_->station_url && !toml_text::trim_unicode_ws(*config_->station_url).empty())
    return *config_->station_url;
  return built_in_station_url();
}

namespace {

using detail::FieldSetter;

Status set_int(int32_t& target, std::string_view value, const char* which) {
  auto v = parse_setter_int(value, which);
  if (!v.ok()) return v.error();
  target = *v;
  return Ok();
}

template <typename Section>
Status set_text(std::string Section::*member, Section& s, std::string_view value) {
  s.*member = value;
  return Ok();
}

// #member stringises the field name, so each table key is exactly the struct field's name. The INT
// variant passes `which` for the parse error log.
#define ORVIK_TEXT_FIELD(Section, member) \
  FieldSetter<Section> { #member, [](Section& s, std::string_view v) { return set_text(&Section::member, s, v); } }
#define ORVIK_INT_FIELD(Section, member, which) \
  FieldSetter<Section> { #member, [](Section& s, std::string_view v) { return set_int(s.member, v, which); } }

// Fields without an entry here, such as postgres version, cannot be set and are silently ignored
// by set_field.
const FieldSetter<PostgresConfig> kPostgresFields[] = {
    ORVIK_TEXT_FIELD(PostgresConfig, dbhost), ORVIK_INT_FIELD(PostgresConfig, dbport, "dbport"),
    ORVIK_TEXT_FIELD(PostgresConfig, dbuser), ORVIK_TEXT_FIELD(PostgresConfig, dbname),
    ORVIK_TEXT_FIELD(PostgresConfig, dbpassword),
};

const FieldSetter<MosquittoConfig> kMosquittoFields[] = {
    ORVIK_TEXT_FIELD(MosquittoConfig, host),   ORVIK_INT_FIELD(MosquittoConfig, port, "port"),
    ORVIK_TEXT_FIELD(MosquittoConfig, dbhost), ORVIK_INT_FIELD(MosquittoConfig, dbport, "dbport"),
    ORVIK_TEXT_FIELD(MosquittoConfig, dbuser), ORVIK_TEXT_FIELD(MosquittoConfig, dbname),
    ORVIK_TEXT_FIELD(MosquittoConfig, dbpassword),
};

// For version the value goes through set_version, so blank clears it rather than storing "".
const FieldSetter<RedisConfig> kRedisFields[] = {
    ORVIK_TEXT_FIELD(RedisConfig, host),
    ORVIK_INT_FIELD(RedisConfig, port, "port"),
    {"version", [](RedisConfig& s, std::string_view v) -> Status {
       set_version(s.version, v);
       return Ok();
     }},
    ORVIK_TEXT_FIELD(RedisConfig, password),
};

// Core's use_ssl, ssl_file_path, report_server and report_data_port have no setter. mqtt_port and
// mqtt_mask_port log as "port".
const FieldSetter<OrvikCoreConfig> kCoreFields[] = {
    ORVIK_INT_FIELD(OrvikCoreConfig, port, "port"),
    ORVIK_TEXT_FIELD(OrvikCoreConfig, dbhost),
    ORVIK_INT_FIELD(OrvikCoreConfig, dbport, "dbport"),
    ORVIK_TEXT_FIELD(OrvikCoreConfig, ota_url),
    ORVIK_TEXT_FIELD(OrvikCoreConfig, app_url),
    {"version", [](OrvikCoreConfig& s, std::string_view v) -> Status {
       set_version(s.version, v);
       return Ok();
     }},
    ORVIK_TEXT_FIELD(OrvikCoreConfig, ota_token),
    ORVIK_INT_FIELD(OrvikCoreConfig, mqtt_port, "port"),
    ORVIK_TEXT_FIELD(OrvikCoreConfig, server_name),
    ORVIK_INT_FIELD(OrvikCoreConfig, mqtt_mask_port, "port"),
    {"record_cabinet_data",
     [](OrvikCoreConfig& s, std::string_view v) { return set_flag(s.record_cabinet_data, v); }},
};

#undef ORVIK_TEXT_FIELD
#undef ORVIK_INT_FIELD

// Linear search by exact name, returning the first match.
template <typename Section, std::size_t N>
const FieldSetter<Section>* find_field(const FieldSetter<Section> (&fields)[N], std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace

// Component names match the setters' labels, "orvik-core" with a hyphen. orvik_web and unknown
// components are never settable.
bool settable_field(std::string_view component, std::string_view field) {
  if (component == "postgres") return find_field(kPostgresFields, field) != nullptr;
  if (component == "mosquitto") return find_field(kMosquittoFields, field) != nullptr;
  if (component == "redis") return find_field(kRedisFields, field) != nullptr;
  if (component == "orvik-core") return find_field(kCoreFields, field) != nullptr;
  return false;
}

// The order every setter follows: an unloaded store refuses; the change goes to a copy; a field the section
// does not know changes nothing and writes nothing; a value that does not convert, a section the check
// refuses, or a file that cannot be written, leaves everything as it was (the store never holds what the file
// does not).
template <typename Section, std::size_t N>
Status OrvikConfigInstance::set_field(const char* component, const FieldSetter<Section> (&fields)[N],
                                      Section OrvikConfiguration::*section, std::string_view field,
                                      std::string_view value, SectionCheck<Section> check) {
  // The field and value come from a request: one bounded line.
  log::trace(kTarget, "receive {} config field={} value={}", component, logged_text(field),
             logged_text(shown_value(field, value)));
  // Nothing is parsed or written until the store holds a loaded configuration.
  if (!loaded_) {
    log::error(kTarget, "set {} config: configuration file is not loaded", component);
    return not_loaded_error();
  }
  const FieldSetter<Section>* setter = find_field(fields, field);
  // An unknown field name returns Ok without writing the file or bumping generation_.
  if (setter == nullptr) return Ok();
  OrvikConfiguration next = config_->clone();
  // A conversion failure leaves only the copy changed, and the copy is then dropped.
  ORVIK_TRY(setter->set(next.*section, value));
  // The check sees the new section and the one currently held.
  if (check) ORVIK_TRY(check(next.*section, &((*config_).*section)));
  // The swap puts the new values in config_, since write_conf_to_toml serialises config_. When the
  // write fails, the second swap restores the old values.
  std::swap(*config_, next);
  Status written = write_conf_to_toml();
  if (!written.ok()) std::swap(*config_, next);
  else ++generation_;
  return written;
}

Status OrvikConfigInstance::set_postgres_config(std::string_view field, std::string_view value,
                                                SectionCheck<PostgresConfig> check) {
  return set_field("postgres", kPostgresFields, &OrvikConfiguration::postgres, field, value, check);
}

Status OrvikConfigInstance::set_mosquitto_config(std::string_view field, std::string_view value,
                                                 SectionCheck<MosquittoConfig> check) {
  return set_field("mosquitto", kMosquittoFields, &OrvikConfiguration::mosquitto, field, value, check);
}

Status OrvikConfigInstance::set_redis_config(std::string_view field, std::string_view value,
                                             SectionCheck<RedisConfig> check) {
  return set_field("redis", kRedisFields, &OrvikConfiguration::redis, field, value, check);
}

Status OrvikConfigInstance::set_orvik_core_config(std::string_view field, std::string_view value,
                                                  SectionCheck<OrvikCoreConfig> check) {
  return set_field("orvik-core", kCoreFields, &OrvikConfiguration::orvik_core, field, value, check);
}

// An empty config_ writes nothing and counts as success.
Status OrvikConfigInstance::write_conf_to_toml() {
  if (!config_) return Ok();
  std::string text = config_->clone().to_toml();
  log::trace(kTarget, "conf file updated");

  // The old file is replaced by rename; a file that is already gone is reported as the removal would.
  const PublicFile file(path_);
  // The entry must already exist; a missing file fails with the kind the lookup gave, labelled as
  // a remove_file error.
  auto st = file.entry();
  if (!st.ok()) return io_error(st.error().kind, "remove_file " + quoted_form(path_) + ": " + st.error().text());
  // A directory at the file's name is refused with EISDIR's kind rather than being replaced.
  if (S_ISDIR(st->st_mode)) {
    IoError e = IoError::from_errno(EISDIR);
    return io_error(e.kind, "remove_file " + quoted_form(path_) + ": " + e.text());
  }
  // The new text replaces the file through write_file_atomic_at with mode 0600; a failure is
  // labelled create_file.
  Status w = file.write(text);
  if (!w.ok()) return io_error(w.error().kind, "create_file " + quoted_form(path_) + ": " + w.error().text());
  return Ok();
}

}  // namespace orvik::orvikconfig
