// The configuration module: seeding of runtime/public.toml, the template merge and the shared store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "orvikconfig/config.h"

namespace orvik::orvikconfig {

// The located error "[<source file>:<line>] <message>" of this module's file operations.
using orvik::io_error;

// Makes sure <root>/runtime/public.toml exists (copied from conf/public.toml, else conf/template_public.toml)
// and returns <root>/runtime.
Result<std::filesystem::path> ensure_runtime_public_config_dir(const std::filesystem::path& root);

// The first conf/template_public.toml found from the file's directory upwards (8 directories at most). One
// in a directory that another account could change (common/own_dirs.h), or that is not a regular file (a
// link included), counts as absent: a warning names it and the search goes on. The merge reads the
// template without following a link in its place.
std::optional<std::filesystem::path> find_template_public_path(const std::filesystem::path& public_toml);

// Adds to public.toml every key (top level and one level down) that the template has and the file lacks.
// True when keys were added and the file rewritten.
Result<bool> merge_public_toml_with_template_defaults(const std::filesystem::path& public_toml,
                                                      const std::filesystem::path& template_path);

// The report server's station endpoint: <report server>/station. ORVIK_REPORT_SERVER_URL overrides the compiled
// report server when it is an https address (plain http only for loopback hosts).
std::string built_in_station_url();

// Whether the setter of a component's section ("postgres", "mosquitto", "redis", "orvik-core") knows `field`.
bool settable_field(std::string_view component, std::string_view field);

// A check of a whole section before a change to it is taken (a manager's validate step), given the section
// in force before the change (null when the store holds none): what the change keeps is not asked of the
// machine again, so a value whose live state is wrong right now refuses only a change of itself. Null: none.
template <typename Section>
using SectionCheck = Status (*)(const Section& next, const Section* before);

// A check of the file's top-level values (those the service reads) before a change is taken. Null: none.
using TopLevelCheck = Status (*)(const OrvikConfiguration& next);

// The checks a reload passes the file through before the store takes it: its top level and every section.
struct SectionChecks {
  SectionCheck<PostgresConfig> postgres = nullptr;
  SectionCheck<MosquittoConfig> mosquitto = nullptr;
  SectionCheck<RedisConfig> redis = nullptr;
  SectionCheck<OrvikCoreConfig> orvik_core = nullptr;
  SectionCheck<OrvikWebConfig> orvik_web = nullptr;
  TopLevelCheck top_level = nullptr;
};

// A refusal of a value of the file at `path`, named where it stands: "<file> [<table>]: <why>", or
// "<file>: <why>" for the top level (`table` empty).
Status refused_in_file(Status judged, const std::filesystem::path& path, std::string_view table = {});

// A file loaded and judged for a reload, not yet taken (OrvikConfigInstance::prepare_reload).
struct Reloaded {
  std::filesystem::path path;
  OrvikConfiguration configuration;
  std::optional<std::string> merged_text;  // the file's text with the template's missing keys, when it lacked any
};

namespace detail {
// One settable field of a section and how a text becomes its value.
template <typename Section>
struct FieldSetter {
  std::string_view name;
  Status (*set)(Section&, std::string_view);
};
}  // namespace detail

// The service's one configuration store.
class OrvikConfigInstance {
 public:
  // Never fails: when public.toml is missing or cannot be merged or parsed, the store is unloaded.
  explicit OrvikConfigInstance(const std::filesystem::path& dir);
  static OrvikConfigInstance new_from_dir(const std::filesystem::path& dir) { return OrvikConfigInstance(dir); }

  // Loads public.toml of `dir` (else of the store's file) again, the template's missing keys merged in, and
  // passes its top level and each section through `checks` (a section against the one held). Only then does
  // the store take path and configuration and write the merged keys; a failure, a refused section included
  // (its text names the file and the [table]), leaves path, configuration and file as they were.
  Status reload_config(const std::optional<std::filesystem::path>& dir = std::nullopt,
                       const SectionChecks& checks = {});
  // The two halves of reload_config: the file loaded and judged, nothing taken or written; then, once
  // whatever else may refuse it has passed, the store takes it and writes the merged keys (a failed write
  // takes nothing).
  Result<Reloaded> prepare_reload(const std::optional<std::filesystem::path>& dir = std::nullopt,
                                  const SectionChecks& checks = {}) const;
  Status take_reload(Reloaded reloaded);
  // Counts the changes of path or values taken: a copy made at one count is still what the store holds
  // while the count is the same.
  std::uint64_t generation() const { return generation_; }

  Result<PostgresConfig> get_postgres_config() const;
  Result<MosquittoConfig> get_mosquitto_config() const;
  Result<RedisConfig> get_redis_config() const;
  Result<OrvikCoreConfig> get_orvik_core_config() const;
  Result<OrvikWebConfig> get_orvik_web_config() const;
  Result<uint16_t> get_service_port() const;
  std::string get_station_url() const;

  // One field changed and the file rewritten; a value that does not convert, a section that `check`
  // refuses with the value in it (given the section held before), or a write that fails leaves the held
  // value and the file unchanged.
  Status set_postgres_config(std::string_view field, std::string_view value,
                             SectionCheck<PostgresConfig> check = nullptr);
  Status set_mosquitto_config(std::string_view field, std::string_view value,
                              SectionCheck<MosquittoConfig> check = nullptr);
  Status set_redis_config(std::string_view field, std::string_view value, SectionCheck<RedisConfig> check = nullptr);
  Status set_orvik_core_config(std::string_view field, std::string_view value,
                               SectionCheck<OrvikCoreConfig> check = nullptr);

  // Writes the held configuration to the file (through a temporary file and rename, mode 0600).
  Status write_conf_to_toml();

  bool loaded() const { return loaded_; }
  const std::filesystem::path& path() const { return path_; }
  const std::optional<OrvikConfiguration>& configuration() const { return config_; }

 private:
  // A copy of the section; without a loaded file NotFound, logged under `component` when one is named.
  template <typename Section>
  Result<Section> section(Section OrvikConfiguration::*member, const char* component) const;
  template <typename Section, std::size_t N>
  Status set_field(const char* component, const detail::FieldSetter<Section> (&fields)[N],
                   Section OrvikConfiguration::*section, std::string_view field, std::string_view value,
                   SectionCheck<Section> check);

  std::filesystem::path path_;
  std::optional<OrvikConfiguration> config_;
  bool loaded_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace orvik::orvikconfig
