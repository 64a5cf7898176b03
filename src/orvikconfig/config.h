// The content of public.toml: the whole file and its five sections, the loader and the TOML writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace orvik::orvikconfig {

inline constexpr const char* kTarget = "orvik_bus::orvikconfig::orvikconfig";

// The built-in login of the stack's database (compiled settings). The sections that log in to it
// (PostgreSQL, the broker's authentication plug-in, the core application) start from it.
struct DbCredentials {
  std::string dbuser;
  std::string dbpassword;
  std::string dbname;

  // Into a section with the three fields of the same names.
  template <typename Section>
  void fill(Section& section) const {
    section.dbuser = dbuser;
    section.dbpassword = dbpassword;
    section.dbname = dbname;
  }
};
DbCredentials default_db_credentials();

struct PostgresConfig {
  std::optional<std::string> version;
  std::string dbhost;
  int32_t dbport = 0;
  std::string dbuser;
  std::string dbpassword;
  std::string dbname;

  PostgresConfig clone() const { return *this; }
  bool operator==(const PostgresConfig&) const = default;
  std::string debug() const;  // dbpassword masked
};

struct MosquittoConfig {
  std::optional<std::string> version;
  std::string host;
  int32_t port = 0;
  std::string dbhost;
  int32_t dbport = 0;
  std::string dbuser;
  std::string dbpassword;
  std::string dbname;

  MosquittoConfig clone() const { return *this; }
  bool operator==(const MosquittoConfig&) const = default;
  std::string debug() const;  // dbpassword masked
};

struct RedisConfig {
  std::optional<std::string> version;
  std::string host;
  int32_t port = 0;
  std::string password;

  RedisConfig clone() const { return *this; }
  bool operator==(const RedisConfig&) const = default;
  std::string debug() const;  // password masked
};

struct OrvikCoreConfig {
  std::optional<std::string> version;
  bool use_ssl = false;
  std::string ssl_file_path;
  std::string server_name;
  std::string app_url;
  std::string ota_url;
  std::string ota_token;
  int32_t mqtt_port = 0;
  int32_t mqtt_mask_port = 0;
  int32_t port = 0;
  std::string dbhost;
  int32_t dbport = 0;
  std::string dbuser;
  std::string dbpassword;
  std::string dbname;
  std::optional<std::string> report_server;
  std::optional<int32_t> report_data_port;
  std::optional<bool> record_cabinet_data;

  OrvikCoreConfig clone() const { return *this; }
  bool operator==(const OrvikCoreConfig&) const = default;
  std::string debug() const;  // ota_token and dbpassword masked
};

struct OrvikWebConfig {
  std::optional<std::string> version;
  bool nginx_bypass = false;
  bool use_ssl = false;
  std::string ssl_file_path;
  std::string server_name;
  int32_t port = 0;

  OrvikWebConfig clone() const { return *this; }
  bool operator==(const OrvikWebConfig&) const = default;
  std::string debug() const;
};

struct OrvikConfiguration {
  std::optional<std::string> version;
  PostgresConfig postgres;
  MosquittoConfig mosquitto;
  RedisConfig redis;
  OrvikCoreConfig orvik_core;
  OrvikWebConfig orvik_web;
  std::string title;
  uint16_t service_port = 0;
  std::optional<std::string> station_url;

  // The loader: reads and converts the TOML file at `path`. Errors are of kind Other and carry the reader's
  // display text. Writes nothing.
  static Result<OrvikConfiguration> new_from_file(const std::filesystem::path& path);
  // The same for the file's text, read by the caller; `path` names the file in messages.
  static Result<OrvikConfiguration> new_from_text(std::string_view content, const std::filesystem::path& path);

  // The complete file text: top-level keys, then the sections in declaration order.
  std::string to_toml() const;

  OrvikConfiguration clone() const { return *this; }
  bool operator==(const OrvikConfiguration&) const = default;
  std::string debug() const;  // secrets masked
};

}  // namespace orvik::orvikconfig
