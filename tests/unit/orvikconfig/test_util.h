// Shared helpers of the configuration tests: a private temporary root per test and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace orvik::orvikconfig::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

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

// Each test gets its own temporary root and its own platform directory.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("orvik-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::create_directories(root_ / "platform");
    const char* old = std::getenv("ORVIK_PLATFORM_DIR");
    if (old) old_platform_ = old;
    ::setenv("ORVIK_PLATFORM_DIR", (root_ / "platform").c_str(), 1);
    // Error texts name files relative to the working directory when they lie below it: work beside the root's
    // files, never above them, so every test sees full paths wherever it is started from.
    old_cwd_ = fs::current_path();
    fs::create_directories(root_ / "cwd");
    fs::current_path(root_ / "cwd");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_platform_) ::setenv("ORVIK_PLATFORM_DIR", old_platform_->c_str(), 1);
    else ::unsetenv("ORVIK_PLATFORM_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  fs::path old_cwd_;
  std::optional<std::string> old_platform_;
};

}  // namespace orvik::orvikconfig::testing
