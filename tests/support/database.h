// The stack's database for tests of a component that logs in to it: PostgreSQL installed from the package
// repository into the test's root, on a free port, started (its superuser and database reconciled as the
// manager does) and stopped at the end however the test ends. The logins other programs are given are
// roles made, changed and removed through a superuser's connection.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "postgresql/db_client.h"
#include "postgresql/manager.h"
#include "support/guards.h"

namespace orvik::testing {

// A role that may log in with this password (sent as its SCRAM verifier), its password changed, or the
// role removed. Each runs as `superuser` and fails with the server's error.
::testing::AssertionResult create_login(const postgresql::ConnectParams& superuser, const std::string& role,
                                        const std::string& password);
::testing::AssertionResult change_password(const postgresql::ConnectParams& superuser, const std::string& role,
                                           const std::string& password);
::testing::AssertionResult drop_login(const postgresql::ConnectParams& superuser, const std::string& role);

class TestDatabase {
 public:
  // Needs the package repository the root's downloads use (PackageRepository).
  TestDatabase(const std::filesystem::path& root, const std::string& dbname);
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Installs and starts the server.
  ::testing::AssertionResult start();
  Status stop() { return pg_.stop(); }

  int port() const { return superuser_.port; }
  const std::string& dbname() const { return superuser_.dbname; }
  const postgresql::ConnectParams& superuser() const { return superuser_; }

 private:
  postgresql::ConnectParams superuser_;
  postgresql::PostgresInstance pg_;
  ClusterGuard guard_;
};

}  // namespace orvik::testing
