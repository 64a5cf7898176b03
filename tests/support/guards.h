// Guards that end what a test started, whether it passed or not.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orvik::testing {

// Removes a platform service at the end: its process tree killed when it runs, then the registration
// deleted. Declare it after the TempRoot, so that it ends while the platform directory is still named.
class ServiceGuard {
 public:
  explicit ServiceGuard(std::string name) : name_(std::move(name)) {}
  ~ServiceGuard();
  ServiceGuard(const ServiceGuard&) = delete;
  ServiceGuard& operator=(const ServiceGuard&) = delete;

 private:
  std::string name_;
};

// Kills a process tree at the end: a pid known now, or the pid a pid file holds by then (a daemon started
// outside the service layer).
class ProcessTreeGuard {
 public:
  explicit ProcessTreeGuard(pid_t pid = -1) : pid_(pid) {}
  explicit ProcessTreeGuard(std::filesystem::path pid_file) : pid_file_(std::move(pid_file)) {}
  ~ProcessTreeGuard();
  ProcessTreeGuard(const ProcessTreeGuard&) = delete;
  ProcessTreeGuard& operator=(const ProcessTreeGuard&) = delete;

  // Nothing to kill any more (the test ended the tree itself).
  void release() {
    pid_ = -1;
    pid_file_.reset();
  }

 private:
  pid_t pid_ = -1;
  std::optional<std::filesystem::path> pid_file_;
};

// Stops the PostgreSQL server of a cluster directory at the end (immediate shutdown with the package's pg_ctl,
// then its process tree killed should it outlive that), whatever state the test left it in.
class ClusterGuard {
 public:
  ClusterGuard(std::filesystem::path pg_ctl, std::filesystem::path db_dir)
      : pg_ctl_(std::move(pg_ctl)), db_dir_(std::move(db_dir)) {}
  ~ClusterGuard();
  ClusterGuard(const ClusterGuard&) = delete;
  ClusterGuard& operator=(const ClusterGuard&) = delete;

 private:
  std::filesystem::path pg_ctl_;
  std::filesystem::path db_dir_;
};

}  // namespace orvik::testing
