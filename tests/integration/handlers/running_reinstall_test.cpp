// Reinstalls of running components through the real orvik_bus. A stop (SIGTERM) while the repository holds
// a download the reinstall needs answers 503 "the service is stopping" only with nothing changed: the
// component runs on, its data in place. A reinstall that fails leaves a running component running, its
// files and data as they were.
#include <httplib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "fixtures/bus_program.h"
#include "fixtures/zip_writer.h"
#include "support/archives.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/repository.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik::testing;
using namespace std::chrono_literals;

class RunningReinstall : public StackBusTest {
 protected:
  void SetUp() override {
    StackBusTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(bus->start());
  }

  // Installed and started.
  void install_running(const std::string& name, const std::string& extra) {
    const Answer installed = post("/reinitialize", named(name, extra));
    ASSERT_EQ(installed.status, 200) << error_text(installed.body);
    const Answer started = post("/start", named(name));
    ASSERT_EQ(started.status, 200) << error_text(started.body);
    ASSERT_EQ(status(name), "running");
  }

  // Marks the data directory; what lies beside it, to be found unchanged.
  std::set<std::string> mark(const fs::path& data, const std::string& marker) {
    write_text(data / "marker", marker);
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(data.parent_path())) beside.insert(e.path().filename().string());
    return beside;
  }
  // The data is where it was, with no new backup (or purged copy) beside it.
  void expect_data_in_place(const fs::path& data, const std::string& marker, const std::set<std::string>& beside) {
    EXPECT_EQ(read_text(data / "marker"), marker);
    std::set<std::string> now;
    for (const auto& e : fs::directory_iterator(data.parent_path())) now.insert(e.path().filename().string());
    EXPECT_EQ(now, beside);
  }

  // No journal, no staged or kept tree of the change.
  void expect_nothing_beside(const std::string& name) {
    for (const char* top : {"assets", "runtime"})
      for (const auto& e : fs::directory_iterator(root() / top))
        EXPECT_FALSE(e.path().filename().string().starts_with("." + name)) << e.path();
  }

  fs::path packages(const std::string& component) const { return bus->base() / "packages/windows" / component; }
};

bool http_ok(std::uint16_t port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2s);
  c.set_read_timeout(5s);
  auto r = c.Get(path.c_str());
  return r && r->status == 200;
}

// Each download a forced reinstall of a running component needs, held by the repository while the service is
// stopped: the broker's plug-in, the runtime libraries of the broker and of PostgreSQL. The answer is the
// 503 that says nothing changed, and it is true: once the service is back, the component still runs with
// its data in place.
TEST_F(RunningReinstall, AStopDuringAHeldDownloadAnswers503WithTheComponentRunning) {
  struct Row {
    std::string name;
    std::string data;                 // below the root
    std::string installation;         // names the change's journal
    std::string held;                 // the file the repository holds
    std::vector<std::string> absent;  // removed below the root, so that the download is needed
  };
  const std::string plugin = "bramel-go-auth_2.0.17.dll", libraries = "vc-redist-x64.zip";
  const std::vector<Row> rows = {
      {"mosquitto", "runtime/mosquitto", "mosquitto", plugin, {"tmp/" + plugin}},
      {"mosquitto", "runtime/mosquitto", "mosquitto", libraries, {"tmp/" + libraries, "assets/vc-redist"}},
      {"postgres", "runtime/postgresql/db", "postgresql", libraries, {"tmp/" + libraries, "assets/vc-redist"}},
  };
  std::vector<std::string> installed;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " while " + row.held + " is held");
    if (std::find(installed.begin(), installed.end(), row.name) == installed.end()) {
      ASSERT_NO_FATAL_FAILURE(install_running(row.name, ""));
      installed.push_back(row.name);
    }
    const std::string marker = "before the stop during " + row.held;
    const std::set<std::string> beside = mark(root() / row.data, marker);
    for (const std::string& rel : row.absent) fs::remove_all(root() / rel);
    repo->reset_counts();
    repo->hold(row.held);
    auto answer = std::async(std::launch::async,
                             [&] { return post("/reinitialize", named(row.name, R"(,"force":true)")); });
    const bool arrived = repo->wait_for_arrival(row.held, 300s);
    EXPECT_TRUE(bus->stop_program().has_value());
    repo->release(row.held);
    const Answer a = answer.get();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(a.status, 503) << error_text(a.body);
    EXPECT_EQ(error_text(a.body), "the service is stopping");

    ASSERT_TRUE(bus->start());
    EXPECT_EQ(status(row.name), "running");
    expect_data_in_place(root() / row.data, marker, beside);
    expect_nothing_beside(row.installation);
  }
}

// A forced reinstall of a running component that fails (a package without what the application needs, a
// program of the package that cannot run, runtime libraries that are not where their package should hold
// them) answers the error and leaves the component running, on its old files and data. Where the failure
// comes after the stop, the error says that it was started again.
TEST_F(RunningReinstall, AFailedReinstallLeavesARunningComponentRunning) {
  const auto without = [this](const std::string& name, const fs::path& stage, const std::string& left_out) {
    const fs::path copy = bus->base() / ("spoiled_" + name);
    fs::copy(stage, copy, fs::copy_options::recursive);
    fs::remove_all(copy / left_out);
    const fs::path archive = packages(name) / (name + "_1.0.9.tar.gz");
    ASSERT_EQ(gnu_tar_gz(archive, copy, {}), "");
    add_checksum(archive);
  };
  // The repository's runtime libraries: the one library below a directory, where no install finds it. The
  // repository's file is a link into the shared packages: replaced, not written through.
  const auto misplaced_libraries = [this] {
    const fs::path archive = packages("vc-redist") / "vc-redist-x64.zip";
    fs::remove(archive);
    fs::remove(archive.string() + ".checksum");
    write_zip(archive, {{"x64/vcruntime140.dll", "placeholder", ZipEntry::Deflate, S_IFREG | 0644, false}});
    add_checksum(archive);
    fs::remove_all(root() / "assets/vc-redist");
    fs::remove(root() / "tmp/vc-redist-x64.zip");
  };
  struct Row {
    std::string name;
    std::string version;  // installed ("" for none)
    std::string data;     // below the root
    std::string installation;  // names the change's journal
    std::uint16_t StackPorts::*port;
    std::string alive_path;  // answered 200 by the running component; "" when it speaks no HTTP
    std::function<void()> spoil;
    std::string reinstall;  // the extra fields of the reinstall that fails
    std::vector<std::string> said;
  };
  const std::vector<Row> rows = {
      {"orvik-core", "1.0.0", "runtime/orvik-core", "orvik-core", &StackPorts::core, "/alive",
       [&] { without("orvik-core", fs::path(ORVIK_SOURCE_DIR) / "tests/fixtures/packages.d/core_app", "main.js"); },
       R"(,"force":true,"version":"1.0.9")", {"main.js"}},
      {"orvik-web-app", "1.0.0", "runtime/orvik-web-app", "orvik-web-app", &StackPorts::web, "/",
       [&] { without("orvik-web-app", bus->base() / "webapp_stage_1.0.0", "index.html"); },
       R"(,"force":true,"version":"1.0.9")", {"index.html"}},
      {"mosquitto", "", "runtime/mosquitto", "mosquitto", &StackPorts::mqtt, "",
       [&] { fs::permissions(root() / "assets/mosquitto/mosquitto_sub", fs::perms(0644)); }, R"(,"force":true)",
       {"mosquitto_sub", "mosquitto was started again"}},
      {"redis", "", "runtime/redis", "redis", &StackPorts::redis, "",
       [&] { fs::rename(root() / "assets/redis/RedisService", root() / "assets/redis/RedisService.away"); },
       R"(,"force":true)", {"RedisService", "redis was started again"}},
      {"postgres", "", "runtime/postgresql/db", "postgresql", &StackPorts::postgres, "", misplaced_libraries,
       R"(,"force":true)", {"vcruntime140.dll missing after extract", "postgres was started again"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string version = row.version.empty() ? "" : R"(,"version":")" + row.version + "\"";
    ASSERT_NO_FATAL_FAILURE(install_running(row.name, version));
    const fs::path data = root() / row.data;
    const std::string marker = "before the failed reinstall of " + row.name;
    const std::set<std::string> beside = mark(data, marker);
    ASSERT_NO_FATAL_FAILURE(row.spoil());

    const Answer failed = post("/reinitialize", named(row.name, row.reinstall));
    EXPECT_EQ(failed.status, 500) << failed.body;
    for (const std::string& part : row.said)
      EXPECT_NE(error_text(failed.body).find(part), std::string::npos) << failed.body;

    EXPECT_EQ(status(row.name), "running");
    EXPECT_TRUE(port_accepts(ports.*row.port));
    if (!row.alive_path.empty()) {
      EXPECT_TRUE(http_ok(ports.*row.port, row.alive_path));
    }
    expect_data_in_place(data, marker, beside);
    expect_nothing_beside(row.installation);
    if (row.name == "orvik-core") {
      EXPECT_TRUE(fs::exists(root() / "assets/orvik-core/main.js"));
      EXPECT_NE(read_text(root() / "runtime/public.toml").find("version = \"1.0.0\""), std::string::npos);
    }
    EXPECT_EQ(post("/stop", named(row.name)).status, 200);
  }
}

}  // namespace
