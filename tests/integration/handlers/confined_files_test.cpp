// What the components' account can plant below their directories, met by the real orvik_bus running as root
// with the real service account: links and special files in place of logs, configuration, pid and data files
// are refused by name or replaced, never followed, and a log of any size is answered from its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/path_text.h"
#include "fixtures/bus_program.h"
#include "support/files.h"
#include "utils/confined.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik::testing;

class ConfinedFiles : public StackBusTest {
 protected:
  void SetUp() override {
    StackBusTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(bus->start());
    toml_ = read_text(public_toml());
    ASSERT_NE(toml_.find(StackSecrets{}.redis_password), std::string::npos);
    ASSERT_EQ(orvik::testing::mode_of(public_toml()), 0600u);
    outside_ = bus->base() / "etc";
    write_text(outside_ / "keep", "kept\n", fs::perms(0644));
    fs::permissions(outside_, fs::perms(0755));
  }

  fs::path public_toml() const { return root() / "runtime" / "public.toml"; }

  void plant(Plant p, const fs::path& at) { orvik::testing::plant(p, at, public_toml(), outside_); }

  // The files the links point to: content, mode and owner as they were.
  void expect_outside_untouched() {
    EXPECT_EQ(read_text(public_toml()), toml_);
    EXPECT_EQ(mode_of(public_toml()), 0600u);
    EXPECT_EQ(owner_of(public_toml()), 0u);
    EXPECT_EQ(read_text(outside_ / "keep"), "kept\n");
    EXPECT_EQ(mode_of(outside_), 0755u);
    EXPECT_EQ(owner_of(outside_), 0u);
    EXPECT_EQ(owner_of(outside_ / "keep"), 0u);
  }

  std::string toml_;
  fs::path outside_;  // beside the root
};

// Every log the logs request reads, replaced by each kind of plant: 500 naming the log, no byte of what
// it points to in the answer, whatever number of lines is asked for.
TEST_F(ConfinedFiles, LogsRefuseLinksAndSpecialFiles) {
  struct Log {
    std::string component;
    fs::path file;  // below the root
  };
  const std::vector<Log> logs{
      {"postgres", "runtime/postgresql/log_file"},
      {"redis", "runtime/redis/redis.log"},
      {"mosquitto", "runtime/mosquitto/mosquitto.log"},
      {"orvik-core", "runtime/orvik-core/serverapp.log"},
      {"orvik-web-app", "runtime/orvik-web-app/serverapp.log"},
  };
  for (const Log& log : logs) {
    for (Plant p : kPlants) {
      plant(p, root() / log.file);
      for (const char* lines : {"", R"(,"lines":1)", R"(,"lines":0)"}) {
        SCOPED_TRACE(log.component + " with a " + plant_name(p) + lines);
        Answer a = post("/logs", named(log.component, lines));
        EXPECT_EQ(a.status, 500);
        const std::string error = error_text(a.body);
        // The path as the manager names it (the applications' paths hold "root/./runtime").
        EXPECT_NE(error.find("/" + log.file.string() + "\" is "), std::string::npos) << error;
        EXPECT_TRUE(error.find("is a symbolic link") != std::string::npos ||
                    error.find("is not a regular file") != std::string::npos)
            << error;
        EXPECT_EQ(a.body.find(StackSecrets{}.redis_password), std::string::npos);
      }
      expect_outside_untouched();
    }
    fs::remove(root() / log.file);
  }
  // A rotated log of the core application is read the same way.
  plant(Plant::LinkToRootOnlyFile, root() / "runtime/orvik-core/serverapp.log.9");
  Answer rotated = post("/logs", named("orvik-core"));
  EXPECT_EQ(rotated.status, 500);
  EXPECT_NE(error_text(rotated.body).find("/runtime/orvik-core/serverapp.log.9\" is a symbolic link"), std::string::npos)
      << rotated.body;
  EXPECT_EQ(rotated.body.find(StackSecrets{}.redis_password), std::string::npos);
}

// A log far larger than an answer may hold: its last lines are answered, all of it is refused by name.
TEST_F(ConfinedFiles, LogsOfAnySizeAreAnsweredFromTheirEnd) {
  const fs::path log = root() / "runtime/redis/redis.log";
  fs::create_directories(log.parent_path());
  {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const off_t holes = static_cast<off_t>(orvik::confined::kLogAnswerCap) + (off_t{1} << 20);
    ASSERT_EQ(::ftruncate(fd, holes), 0);
    ASSERT_EQ(::pwrite(fd, "\nbefore\r\nlast\r\n", 15, holes), 15);
    ::close(fd);
  }
  Answer two = post("/logs", named("redis", R"(,"lines":2)"));
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.body, "before\nlast\n");
  Answer all = post("/logs", named("redis", R"(,"lines":0)"));
  EXPECT_EQ(all.status, 500);
  const std::string error = error_text(all.body);
  EXPECT_NE(error.find(orvik::quoted_form(log)), std::string::npos) << error;
  EXPECT_NE(error.find("more than " + std::to_string(orvik::confined::kLogAnswerCap) + " bytes"), std::string::npos)
      << error;
  // Last lines that together are larger than an answer may hold: the same refusal.
  Answer many = post("/logs", named("redis", R"(,"lines":3)"));
  EXPECT_EQ(many.status, 500);
  EXPECT_NE(error_text(many.body).find("more than"), std::string::npos) << many.body;
}

// Requests that change modes, owners, files and directories below a component's directories, with each
// kind of plant where the service expects its own file or directory.
TEST_F(ConfinedFiles, NothingIsChangedThroughAPlant) {
  struct Row {
    std::string what;
    fs::path planted;  // below the root
    std::string route, body;
    int status;
    // Checked after the request, beside what lies outside.
    std::function<void(Plant)> check = [](Plant) {};
  };
  const auto refused = [&](const fs::path& planted) {
    return [this, planted](Plant) { EXPECT_FALSE(fs::is_directory(fs::symlink_status(root() / planted))); };
  };
  const auto gone = [&](const fs::path& planted) {
    return [this, planted](Plant) { EXPECT_FALSE(fs::exists(fs::symlink_status(root() / planted))); };
  };
  const std::vector<Row> rows{
      // The start makes the socket directory 0700 and gives the data directory to the account.
      {"postgres socket directory", "runtime/postgresql/unix", "/start", named("postgres"), 500,
       refused("runtime/postgresql/unix")},
      {"postgres data directory", "runtime/postgresql/db", "/start", named("postgres"), 500,
       refused("runtime/postgresql/db")},
      // The uninstalls remove trees without following what stands in them.
      {"postgres data directory removed", "runtime/postgresql/db", "/uninstall", named("postgres"), 200,
       gone("runtime/postgresql/db")},
      {"redis data directory removed", "runtime/redis/data", "/uninstall", named("redis"), 200,
       gone("runtime/redis/data")},
      {"broker files removed", "runtime/mosquitto/mosquitto.conf", "/uninstall", named("mosquitto"), 200,
       gone("runtime/mosquitto/mosquitto.conf")},
      {"core log directory removed", "runtime/orvik-core/logs", "/uninstall", named("orvik-core"), 200,
       gone("runtime/orvik-core/logs")},
      {"web application pid file removed", "runtime/orvik-web-app/logs/nginx.pid", "/uninstall",
       named("orvik-web-app"), 200, gone("runtime/orvik-web-app/logs")},
  };
  for (const Row& row : rows) {
    for (Plant p : kPlants) {
      SCOPED_TRACE(row.what + " with a " + plant_name(p));
      fs::create_directories((root() / row.planted).parent_path());
      plant(p, root() / row.planted);
      Answer a = post(row.route, row.body);
      EXPECT_EQ(a.status, row.status) << a.body;
      if (row.status == 500) {
        EXPECT_NE(error_text(a.body).find(orvik::quoted_form(root() / row.planted)), std::string::npos) << a.body;
      }
      row.check(p);
      expect_outside_untouched();
      std::error_code ec;
      fs::remove(root() / row.planted, ec);
    }
  }
}

// An installation writes its configuration over whatever stands in its place and hands the runtime tree to
// the account entry by entry: a link is replaced or changes owner itself, what it points to stays as it was.
TEST_F(ConfinedFiles, InstallationAndStartReplaceWhatStandsInTheirFiles) {
  const fs::path runtime = root() / "runtime/redis";
  for (Plant p : kPlants) {
    SCOPED_TRACE(plant_name(p));
    plant(p, runtime / "redis.conf");
    plant(p, runtime / "redis.pid");
    Answer reinit = post("/reinitialize", named("redis"));
    ASSERT_EQ(reinit.status, 200) << reinit.body;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(runtime / "redis.conf")));
    EXPECT_NE(read_text(runtime / "redis.conf").find(std::to_string(ports.redis)), std::string::npos);
    expect_outside_untouched();
  }
  // The start gives the runtime tree to the account: a link inside changes owner, not its target.
  plant(Plant::LinkToRootOnlyFile, runtime / "data" / "planted");
  plant(Plant::LinkToOutsideDir, runtime / "data" / "planted-dir");
  Answer start = post("/start", named("redis"));
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_NE(owner_of(runtime / "data" / "planted"), 0u);
  EXPECT_NE(owner_of(runtime / "data" / "planted-dir"), 0u);
  expect_outside_untouched();
  EXPECT_EQ(post("/stop", named("redis")).status, 200);
}

// What the account can build in its trees or plant there, met by requests and by the start-up: a chain of
// directories far deeper than a walk goes (refused where it would be handed over, removed whole), a hard
// link to a root-only file, a directory swapped for a link while the clean-up is in it. The service lives and
// stays small, refuses by name, and nothing outside moves.
TEST_F(ConfinedFiles, TreesAndLinksTheAccountMakes) {
  const passwd* account = ::getpwnam("orvik");
  ASSERT_NE(account, nullptr);
  const fs::path data = root() / "runtime/redis/data";
  const fs::path moved = root() / "runtime/redis/data-moved";
  const fs::path chain = data / "chain";
  // A chain too deep for std::filesystem::remove_all would outlive the test's root.
  const std::unique_ptr<void, std::function<void(void*)>> chain_gone(this, [&](void*) { remove_chain(chain); });
  const std::vector<std::string> leftovers{".dump.rdb.tmpAAAAAA", ".appendonly.aof.tmpBBBBBB"};
  std::unique_ptr<OnFirstOpen> swap;
  // The first directory of the chain below what a walk of the runtime directory enters (data: level 1).
  std::string too_deep = "/runtime/redis/data/chain";
  for (std::size_t level = 3; level <= orvik::confined::kMaxTreeDepth + 1; ++level) too_deep += "/d";
  too_deep += "\" lies more than " + std::to_string(orvik::confined::kMaxTreeDepth) + " directories below ";

  struct Row {
    std::string what;
    std::function<void()> prepare;
    std::function<Answer()> act;
    int status;
    std::string names;  // in the error of a refusal
    std::function<void()> check = [] {};
  };
  const std::vector<Row> rows{
      {"a chain of 20000 directories at the start",
       [&] {
         ASSERT_EQ(post("/reinitialize", named("redis")).status, 200);
         ASSERT_TRUE(make_chain(chain, 20000, account->pw_uid, account->pw_gid));
       },
       [&] { return post("/start", named("redis")); }, 500, too_deep},
      // A removal goes to any depth: the chain goes with the data.
      {"the chain at an uninstall", [] {}, [&] { return post("/uninstall", named("redis")); }, 200, "",
       [&] { EXPECT_TRUE(fs::is_empty(root() / "runtime/redis")); }},
      {"a hard link handed to the account at the start",
       [&] {
         remove_chain(chain);
         ASSERT_EQ(post("/reinitialize", named("redis")).status, 200);
         plant(Plant::HardLinkToRootOnlyFile, data / "planted");
       },
       [&] { return post("/start", named("redis")); }, 500,
       orvik::quoted_form(data / "planted") + " has 2 hard links", [&] { fs::remove(data / "planted"); }},
      {"a hard link as PostgreSQL's log",
       [&] { plant(Plant::HardLinkToRootOnlyFile, root() / "runtime/postgresql/log_file"); },
       [&] { return post("/logs", named("postgres")); }, 500,
       orvik::quoted_form(root() / "runtime/postgresql/log_file") + " has 2 hard links",
       [&] { fs::remove(root() / "runtime/postgresql/log_file"); }},
      {"a directory swapped during the start-up clean-up",
       [&] {
         ASSERT_EQ(bus->stop_program(), std::optional<int>(0));
         std::vector<fs::path> watched;
         for (const std::string& name : leftovers) {
           write_text(data / name / "part", "x");
           write_text(outside_ / name / "part", "kept");
           watched.push_back(data / name);
         }
         // The account's move, made while the first leftover is held open for its removal.
         swap = std::make_unique<OnFirstOpen>(watched, [&] {
           fs::rename(data, moved);
           fs::create_directory_symlink(outside_, data);
         });
         ASSERT_TRUE(swap->ready());
       },
       [&] {
         if (!bus->start()) return Answer{};
         return post("/status", named("redis"));
       },
       200, "",
       [&] {
         EXPECT_TRUE(swap->acted());
         for (const std::string& name : leftovers) {
           EXPECT_EQ(read_text(outside_ / name / "part"), "kept") << name;
           EXPECT_FALSE(fs::exists(moved / name)) << name;
         }
         swap.reset();
         fs::remove(data);
         fs::rename(moved, data);
       }},
  };
  pid_t measured = bus->pid();
  long before = resident_kib(measured);
  ASSERT_GT(before, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.prepare();
    if (HasFatalFailure()) return;
    const Answer a = row.act();
    EXPECT_EQ(a.status, row.status) << a.body.substr(0, 400);
    if (!row.names.empty()) {
      const std::string error = error_text(a.body);
      EXPECT_NE(error.find(row.names), std::string::npos) << error.substr(0, 400);
    }
    EXPECT_EQ(a.body.find(StackSecrets{}.redis_password), std::string::npos);
    ASSERT_TRUE(bus->running());
    EXPECT_EQ(bus->get("/alive").status, 200);
    // A walk holds a bounded part of any tree: a wide margin, far below what the chain would cost if every
    // level held its path.
    if (bus->pid() != measured) before = resident_kib(measured = bus->pid());  // a new start
    EXPECT_LT(resident_kib(measured) - before, 64L * 1024) << "KiB more than before";
    row.check();
    expect_outside_untouched();
  }
}

}  // namespace

