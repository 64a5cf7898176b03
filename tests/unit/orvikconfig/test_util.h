// Shared helpers of the configuration tests: a private temporary root per test that is also the working
// directory's home, the located-error form and a complete configuration text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/files.h"
#include "support/temp_root.h"

namespace orvik::orvikconfig::testing {

namespace fs = std::filesystem;
using orvik::testing::mode_of;
using orvik::testing::read_text;
using orvik::testing::write_text;

// "[src/orvikconfig/orvikconfig.cpp:<line>] <message>"
inline bool is_located(const std::string& text, const std::string& message) {
  static const std::regex re(R"(^\[src/orvikconfig/orvikconfig\.cpp:[0-9]+\] ([\s\S]*)$)");
  std::smatch m;
  return std::regex_match(text, m, re) && m[1].str() == message;
}

// A complete configuration in file form, as a template would ship it.
inline std::string full_config_text() {
  return R"(title = "Orvik BUS"
service_port = 2000

[postgres]
dbhost = "127.0.0.1"
dbport = 5432
dbuser = "postgres"
dbpassword = "pg-secret-1"
dbname = "orvik"

[mosquitto]
host = "127.0.0.1"
port = 1883
dbhost = "127.0.0.1"
dbport = 5432
dbuser = "postgres"
dbpassword = "mq-secret-2"
dbname = "orvik"

[redis]
host = "127.0.0.1"
port = 6379
password = "redis-secret-3"

[orvik_core]
use_ssl = false
ssl_file_path = "../config/ssl/"
server_name = "app.example"
app_url = "https://app.example"
ota_url = "https://ota.example"
ota_token = "ota-secret-4"
mqtt_port = 1883
mqtt_mask_port = 1883
port = 3000
dbhost = "127.0.0.1"
dbport = 5432
dbuser = "postgres"
dbpassword = "core-secret-5"
dbname = "orvik"

[orvik_web]
nginx_bypass = false
use_ssl = false
ssl_file_path = "../config/ssl/"
server_name = "localhost"
port = 8080
)";
}

inline const char* const kSecrets[] = {"pg-secret-1", "mq-secret-2", "redis-secret-3", "ota-secret-4",
                                       "core-secret-5"};

// Each test gets its own temporary root (and platform directory), and works in <root>/cwd.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Error texts name files relative to the working directory when they lie below it: work beside the root's
    // files, never above them, so every test sees full paths wherever it is started from.
    old_cwd_ = fs::current_path();
    fs::create_directories(root() / "cwd");
    fs::current_path(root() / "cwd");
  }
  void TearDown() override { fs::current_path(old_cwd_); }
  const fs::path& root() const { return temp_.path(); }

 private:
  orvik::testing::TempRoot temp_;
  fs::path old_cwd_;
};

}  // namespace orvik::orvikconfig::testing
