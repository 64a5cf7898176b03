// Reinstalls cut short through the real orvik_bus, then the service started again: killed (SIGKILL) at moments
// spread over the work, each chosen by what appears in or goes from its directories, and stopped (SIGTERM)
// while the repository holds a download. Every time the component is wholly as it was or wholly new, its
// files, its runtime data (PostgreSQL: the cluster and its superuser's password file) and the version the
// configuration records for it alike; it reads "stopped" and starts. What a journal that stays (unreadable,
// or its undo failing) may name is never removed, however often the service starts.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "fixtures/bus_program.h"
#include "postgresql/db_client.h"
#include "support/archives.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/repository.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik::testing;
using namespace std::chrono_literals;
using Event = DirectoryEvents::Event;

constexpr std::size_t kFillerDirs = 20, kFillerFiles = 1000;

// An application as these tests reinstall it: its packages carry version.txt and kFillerDirs × kFillerFiles
// small files below `filler`, so that unpacking, moving and removing its tree take a while.
struct Subject {
  std::string name;
  fs::path filler;
  bool recorded;  // the configuration records its version
  std::string old_version, new_version;
};
const Subject kCore{"orvik-core", "node_modules/zz-filler", true, "1.0.1", "1.0.2"};
const Subject kWebApp{"orvik-web-app", "zz-filler", false, "6.2.1", "6.2.2"};

// A point of the reinstall: the first event it accepts.
struct Moment {
  std::string what;
  std::function<bool(const Event&)> at;
};

bool contains(const fs::path& p, const std::string& part) { return p.native().find(part) != std::string::npos; }
bool in_filler(const Subject& s, const Event& e) { return e.dir.native().ends_with("/" + s.filler.native()); }

// From the download of the package to the record of its version, in the order they come. The old tree is
// removed by the next start (or change), not by the request.
std::vector<Moment> moments(const Subject& s) {
  const std::string dot = "." + s.name;
  const auto filler_unpacked = [&](const std::string& dir) {
    return Moment{"unpacking, filler directory " + dir, [s, dir](const Event& e) {
                    return e.appeared && in_filler(s, e) && contains(e.dir, ".unpack-") && e.name == dir;
                  }};
  };
  std::vector<Moment> out = {
      {"the package's download begins",
       [](const Event& e) { return e.appeared && e.dir.filename() == "tmp" && contains(e.name, ".tar.gz.part-"); }},
      {"unpacking begins",
       [s](const Event& e) { return e.appeared && contains(e.name, "." + s.name) && contains(e.name, ".unpack-"); }},
      filler_unpacked("04"),
      filler_unpacked("09"),
      filler_unpacked("14"),
      filler_unpacked("19"),
      {"the new tree stands beside the old",
       [dot](const Event& e) {
         return e.appeared && e.name.starts_with(dot + ".staged-") && !contains(e.name, ".unpack-");
       }},
      {"the change's journal is written", [dot](const Event& e) { return e.appeared && e.name == dot + ".journal"; }},
      {"the runtime data is moved aside",
       [s](const Event& e) { return e.appeared && e.name.starts_with(s.name + ".bak."); }},
      {"the old tree is moved aside",
       [dot](const Event& e) { return e.appeared && e.name.starts_with(dot + ".kept-"); }},
      {"the new tree takes its place",
       [s](const Event& e) { return e.appeared && e.dir.filename() == "assets" && e.name == s.name; }},
  };
  if (s.recorded)
    out.push_back({"the version is being recorded", [](const Event& e) {
                     return e.appeared && e.dir.filename() == "runtime" && e.name == "public.toml";
                   }});
  return out;
}

class InterruptedReinstall : public StackBusTest {
 protected:
  void SetUp() override {
    StackBusTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(bus->start());
  }

  // Publishes both versions of the subject: the files of `stage`, version.txt and the filler (random bytes,
  // so that the archive is large enough for the unpacker's limit on expansion).
  void publish(const Subject& s, const fs::path& stage) {
    const fs::path filled = bus->base() / ("filled_" + s.name);
    fs::copy(stage, filled, fs::copy_options::recursive);
    std::mt19937 random(7);
    std::string bytes(128, '\0');
    for (std::size_t d = 0; d < kFillerDirs; ++d) {
      const fs::path dir = filled / s.filler / (d < 10 ? "0" + std::to_string(d) : std::to_string(d));
      fs::create_directories(dir);
      for (std::size_t f = 0; f < kFillerFiles; ++f) {
        for (char& c : bytes) c = static_cast<char>(random());
        write_text(dir / std::to_string(f), bytes);
      }
    }
    for (const std::string& version : {s.old_version, s.new_version}) {
      write_text(filled / "version.txt", version);
      const fs::path archive = bus->base() / "packages/windows" / s.name / (s.name + "_" + version + ".tar.gz");
      ASSERT_EQ(gnu_tar_gz(archive, filled, {"--sort=name"}), "");
      add_checksum(archive);
    }
    fs::remove_all(filled);
  }

  Answer reinstall(const Subject& s, const std::string& version) const {
    return post("/reinitialize", named(s.name, R"(,"force":true,"version":")" + version + "\""));
  }

  // Installs the old version with runtime data of its own.
  void install(const Subject& s) {
    const Answer a = reinstall(s, s.old_version);
    ASSERT_EQ(a.status, 200) << error_text(a.body);
    ASSERT_EQ(version_of(s), s.old_version);
  }

  fs::path assets(const Subject& s) const { return root() / "assets" / s.name; }
  fs::path runtime(const Subject& s) const { return root() / "runtime" / s.name; }
  std::string version_of(const Subject& s) const { return read_text(assets(s) / "version.txt"); }
  // The core application's version as the configuration records it.
  std::string record_of() const {
    try {
      const toml::table config = toml::parse(read_text(root() / "runtime/public.toml"));
      return config["orvik_core"]["version"].value_or(std::string());
    } catch (const toml::parse_error& e) {
      return std::string("unreadable: ") + e.what();
    }
  }
  std::size_t filler_of(const Subject& s) const {
    std::size_t files = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(assets(s) / s.filler, ec), end; !ec && it != end; it.increment(ec))
      files += it->is_regular_file() ? 1 : 0;
    return files;
  }

  // The version not installed, with the runtime data marked `marker` and the package to be downloaded again
  // (not taken from the cache): the reinitialize request's extra fields.
  std::string next_reinstall(const Subject& s, const std::string& marker) {
    const std::string target = version_of(s) == s.old_version ? s.new_version : s.old_version;
    write_text(runtime(s) / "marker", marker);
    fs::remove(root() / "tmp" / (s.name + "_" + target + ".tar.gz"));
    return R"(,"force":true,"version":")" + target + "\"";
  }

  // Sends the reinitialize request, waits with `until` for the moment to cut it short and ends the service by
  // `cut`. `until` is given the events of the root's directories and a descriptor that becomes readable once
  // the request has been answered; it says whether the moment came first.
  using Until = std::function<bool(DirectoryEvents& events, int answered)>;
  void cut_short(const std::string& name, const std::string& extra, const Until& until,
                 const std::function<void()>& cut) {
    DirectoryEvents events(3);
    for (const char* top : {"assets", "runtime", "tmp"}) events.watch(root() / top);
    int answered[2];
    ASSERT_EQ(::pipe2(answered, O_CLOEXEC), 0);
    const orvik::UniqueFd read_end(answered[0]), write_end(answered[1]);
    auto request = std::async(std::launch::async, [&] {
      const Answer a = post("/reinitialize", named(name, extra));
      (void)!::write(write_end.get(), "x", 1);
      return a;
    });
    const bool reached = until(events, read_end.get());
    cut();
    const Answer a = request.get();
    EXPECT_TRUE(reached) << "the reinstall answered first: " << a.status << " " << error_text(a.body);
  }
  void killed_at(const std::string& name, const std::string& extra, const Moment& m) {
    cut_short(
        name, extra, [&](DirectoryEvents& events, int answered) { return events.wait_for(m.at, answered, 300s); },
        [&] { bus->kill_program(); });
  }

  // The data marked `marker` when the request was sent: in place, or in a backup beside its directory.
  void expect_data_whole(const fs::path& data, const std::string& marker) {
    bool backed_up = false;
    for (const auto& e : fs::directory_iterator(data.parent_path()))
      backed_up |= e.path().filename().string().starts_with(data.filename().string() + ".bak.") &&
                   read_text(e.path() / "marker") == marker;
    EXPECT_EQ(read_text(data / "marker") == marker, !backed_up);
  }

  // No journal, no staged, kept or purged tree: nothing of the change beside the component's directories.
  void expect_nothing_beside(const std::string& name) {
    for (const char* top : {"assets", "runtime"})
      for (const auto& e : fs::directory_iterator(root() / top))
        EXPECT_FALSE(e.path().filename().string().starts_with("." + name)) << e.path();
  }

  // The names in a directory that begin with `prefix`.
  static std::vector<std::string> names_in(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
  }

  // Reads "stopped", starts and stops.
  void expect_startable(const std::string& name) {
    EXPECT_EQ(status(name), "stopped");
    const Answer started = post("/start", named(name));
    EXPECT_EQ(started.status, 200) << error_text(started.body);
    EXPECT_EQ(post("/stop", named(name)).status, 200);
  }

  // After the service started again: wholly old or wholly new, files, record and runtime data, with nothing
  // of the change left beside them; it starts.
  void expect_whole(const Subject& s, const std::string& marker) {
    const std::string version = version_of(s);
    ASSERT_TRUE(version == s.old_version || version == s.new_version) << "version.txt: " << version;
    EXPECT_EQ(filler_of(s), kFillerDirs * kFillerFiles);
    if (s.recorded) {
      EXPECT_EQ(record_of(), version);
    }
    expect_data_whole(runtime(s), marker);
    expect_nothing_beside(s.name);
    expect_startable(s.name);
  }

  void killed_at_every_moment(const Subject& s, const fs::path& stage, const std::vector<std::size_t>& picked) {
    ASSERT_NO_FATAL_FAILURE(publish(s, stage));
    ASSERT_NO_FATAL_FAILURE(install(s));
    const std::vector<Moment> all = moments(s);
    for (std::size_t i : picked) {
      const Moment& m = all.at(i);
      SCOPED_TRACE("killed when " + m.what);
      const std::string marker = "before the cut at " + m.what;
      killed_at(s.name, next_reinstall(s, marker), m);
      ASSERT_TRUE(bus->start());
      ASSERT_NO_FATAL_FAILURE(expect_whole(s, marker));
    }
  }
};

TEST_F(InterruptedReinstall, TheCoreApplicationKilledAtAnyMomentIsWhollyOldOrWhollyNew) {
  std::vector<std::size_t> every(moments(kCore).size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  killed_at_every_moment(kCore, fs::path(ORVIK_SOURCE_DIR) / "tests/fixtures/packages.d/core_app", every);
}

TEST_F(InterruptedReinstall, TheWebApplicationKilledMidWayIsWhollyOldOrWhollyNew) {
  killed_at_every_moment(kWebApp, bus->base() / "webapp_stage_1.0.0", {1, 3, 6, 8, 9, 10});
}

// The stop's bound (or the stop itself) ends a reinstall that waits for the repository: for the package itself,
// and for Node.js (fetched again once its assets are gone), both had before anything changes. Either way the
// core application is found as it was, and a reinstall afterwards completes.
TEST_F(InterruptedReinstall, AStopDuringASlowReinstallLeavesTheCoreApplicationAsItWas) {
  ASSERT_NO_FATAL_FAILURE(publish(kCore, fs::path(ORVIK_SOURCE_DIR) / "tests/fixtures/packages.d/core_app"));
  ASSERT_NO_FATAL_FAILURE(install(kCore));
  const std::string node = "node-v18.20.4-win-x64.tar.gz";
  struct Row {
    std::string what, held;
    bool without_node;
  };
  const std::vector<Row> rows = {{"the package's download", kCore.new_version + ".tar.gz", false},
                                 {"Node.js's download, mid-way", node, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.without_node) {
      fs::remove_all(root() / "assets/nodejs");
      fs::remove(root() / "tmp" / node);
    }
    repo->reset_counts();  // the held download's arrival is this reinstall's
    repo->hold(row.held);
    const std::string marker = "before the stop during " + row.what;
    cut_short(
        kCore.name, next_reinstall(kCore, marker),
        [&](DirectoryEvents&, int) { return repo->wait_for_arrival(row.held, 300s); },
        [&] {
          EXPECT_TRUE(bus->stop_program().has_value());
          repo->release(row.held);
        });
    ASSERT_TRUE(bus->start());
    EXPECT_EQ(version_of(kCore), kCore.old_version);
    EXPECT_EQ(record_of(), kCore.old_version);
    EXPECT_EQ(filler_of(kCore), kFillerDirs * kFillerFiles);
    EXPECT_EQ(read_text(runtime(kCore) / "marker"), marker);
    EXPECT_EQ(status(kCore.name), "stopped");
  }
  const Answer again = reinstall(kCore, kCore.new_version);
  ASSERT_EQ(again.status, 200) << error_text(again.body);
  EXPECT_EQ(record_of(), kCore.new_version);
  const Answer started = post("/start", named(kCore.name));
  EXPECT_EQ(started.status, 200) << error_text(started.body);
}

// The broker keeps its program: a reinstall renews its runtime directory (configuration, plug-in, data). Killed
// at any point of that, it is found with its runtime directory as it was or renewed with the old one in its
// backup, and starts.
TEST_F(InterruptedReinstall, TheBrokerKilledMidWayHasItsRuntimeWholeAndStarts) {
  const Answer installed = post("/reinitialize", named("mosquitto"));
  ASSERT_EQ(installed.status, 200) << error_text(installed.body);
  const fs::path runtime = root() / "runtime/mosquitto";
  const auto appeared_in = [](const std::string& dir, const std::function<bool(const std::string&)>& name) {
    return [=](const Event& e) { return e.appeared && e.dir.filename() == dir && name(e.name); };
  };
  const auto journal = [](const std::string& name) { return name == ".mosquitto.journal"; };
  const std::vector<Moment> moments = {
      {"the change's journal is written", appeared_in("assets", journal)},
      {"the runtime directory is moved aside",
       appeared_in("runtime", [](const std::string& name) { return name.starts_with("mosquitto.bak."); })},
      {"the plug-in is copied",
       appeared_in("mosquitto", [](const std::string& name) { return name.ends_with(".dll"); })},
      {"the configuration is written",
       appeared_in("mosquitto", [](const std::string& name) { return name == "mosquitto.conf"; })},
      {"the change is committed", [journal, n = 0](const Event& e) mutable {
         return e.appeared && e.dir.filename() == "assets" && journal(e.name) && ++n == 2;
       }},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE("killed when " + m.what);
    const std::string marker = "before the cut at " + m.what;
    write_text(runtime / "marker", marker);
    killed_at("mosquitto", R"(,"force":true)", m);
    ASSERT_TRUE(bus->start());
    expect_data_whole(runtime, marker);
    expect_nothing_beside("mosquitto");
    expect_startable("mosquitto");
  }
}

// PostgreSQL's reinstall renews the cluster: the old one goes to its backup, and the new one is made beside it
// by initdb with a password file of its own for the superuser, configured and renamed into place. Killed at
// any moment of that, the next start finds the old cluster with its rows and the login it had, or the new
// cluster; either starts. An old cluster that was never started still has its own password file, which it
// gets back.
class InterruptedDatabaseReinstall : public InterruptedReinstall {
 protected:
  fs::path runtime_pg() const { return root() / "runtime/postgresql"; }
  fs::path password_file() const { return runtime_pg() / "temp_passwd.pass"; }

  orvik::Result<orvik::postgresql::DbClient> login() const {
    const StackSecrets secrets;
    return orvik::postgresql::DbClient::connect(
        {"127.0.0.1", ports.postgres, secrets.db_user, secrets.db_password, secrets.db_name, std::chrono::seconds(10)});
  }

  // Starts the server, marks the cluster with a row saying `marker`, and stops it.
  void mark_rows(const std::string& marker) {
    const Answer started = post("/start", named("postgres"));
    ASSERT_EQ(started.status, 200) << error_text(started.body);
    auto db = login();
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_FALSE(db->simple_query("CREATE TABLE IF NOT EXISTS cut_marker (what text);"));
    ASSERT_FALSE(db->exec("INSERT INTO cut_marker VALUES ($1);", {marker}));
    db->close();
    ASSERT_EQ(post("/stop", named("postgres")).status, 200);
  }

  // Whether the running server holds the row saying `marker`; no: the cluster is new (no such table).
  bool has_rows(const std::string& marker) const {
    auto db = login();
    EXPECT_TRUE(db.ok()) << db.error().text();
    if (!db.ok()) return false;
    orvik::postgresql::QueryResult found;
    auto err = db->exec("SELECT 1 FROM cut_marker WHERE what = $1;", {marker}, &found);
    if (!err) {
      EXPECT_EQ(found.rows, 1) << "the table without the row";
    } else {
      EXPECT_EQ(err->sqlstate, "42P01") << err->text;
    }
    return !err && found.rows == 1;
  }

  // Nothing of the change beside the cluster or the assets; "stopped", and it starts.
  void expect_startable_cluster() {
    expect_nothing_beside("postgresql");
    EXPECT_EQ(names_in(runtime_pg(), ".db."), std::vector<std::string>{});
    EXPECT_EQ(names_in(runtime_pg(), ".temp_passwd.pass."), std::vector<std::string>{});
    EXPECT_EQ(status("postgres"), "stopped");
    const Answer started = post("/start", named("postgres"));
    EXPECT_EQ(started.status, 200) << error_text(started.body);
  }

  // The programs the service ran for the change (initdb and its bootstrap server) end with it, as at a power
  // cut: none of them writes on beside the cluster once the service has started again.
  void killed_at(const Moment& m) {
    InterruptedReinstall::killed_at("postgres", R"(,"force":true)", m);
    kill_processes_below(root() / "assets/postgresql");
    ASSERT_EQ(processes_below(root() / "assets/postgresql"), std::vector<pid_t>{});
  }
};

std::vector<Moment> database_moments(bool password_file_before) {
  const auto appeared_in = [](const std::function<bool(const fs::path&)>& dir,
                              const std::function<bool(const std::string&)>& name) {
    return [=](const Event& e) { return e.appeared && dir(e.dir) && name(e.name); };
  };
  const auto named_dir = [](const std::string& n) { return [n](const fs::path& d) { return d.filename() == n; }; };
  const auto staged = [](const fs::path& d) { return d.filename().string().starts_with(".db.staged-"); };
  const auto is = [](const std::string& n) { return [n](const std::string& name) { return name == n; }; };
  const auto begins = [](const std::string& p) { return [p](const std::string& name) { return name.starts_with(p); }; };
  std::vector<Moment> out = {
      {"the change's journal is written", appeared_in(named_dir("assets"), is(".postgresql.journal"))},
      {"the cluster is moved to its backup", appeared_in(named_dir("postgresql"), begins("db.bak."))},
  };
  if (password_file_before)
    out.push_back({"the old password file is set aside",
                   appeared_in(named_dir("postgresql"), begins(".temp_passwd.pass.kept-"))});
  const std::vector<Moment> rest = {
      {"the new password file is written", appeared_in(named_dir("postgresql"), is("temp_passwd.pass"))},
      {"initdb begins the new cluster", appeared_in(staged, is("base"))},
      {"initdb has made the template database", appeared_in(named_dir("base"), is("1"))},
      {"initdb writes its configuration", appeared_in(staged, is("postgresql.conf"))},
      {"the cluster's configuration is written", appeared_in(staged, begins(".pg_hba.conf.tmp"))},
      {"the new cluster takes its place",
       [](const Event& e) { return !e.appeared && e.name.starts_with(".db.staged-"); }},
      {"the change is committed", [n = 0](const Event& e) mutable {
         return e.appeared && e.dir.filename() == "assets" && e.name == ".postgresql.journal" && ++n == 2;
       }},
  };
  out.insert(out.end(), rest.begin(), rest.end());
  if (password_file_before)
    out.push_back({"the old password file is removed",
                   [](const Event& e) { return !e.appeared && e.name.starts_with(".temp_passwd.pass.kept-"); }});
  return out;
}

TEST_F(InterruptedDatabaseReinstall, KilledAtAnyMomentItStartsWithItsOldRowsOrANewCluster) {
  const Answer installed = post("/reinitialize", named("postgres"));
  ASSERT_EQ(installed.status, 200) << error_text(installed.body);
  for (const Moment& m : database_moments(false)) {
    SCOPED_TRACE("killed when " + m.what);
    const std::string marker = "before the cut at " + m.what;
    ASSERT_NO_FATAL_FAILURE(mark_rows(marker));
    // Started once, the cluster has its configured login and no password file.
    ASSERT_FALSE(fs::exists(password_file()));
    ASSERT_NO_FATAL_FAILURE(killed_at(m));
    ASSERT_TRUE(bus->start());
    expect_startable_cluster();
    has_rows(marker);  // the old rows, or a new cluster
    EXPECT_EQ(post("/stop", named("postgres")).status, 200);
  }
}

TEST_F(InterruptedDatabaseReinstall, ACutReinstallGivesANeverStartedClusterItsPasswordFileBack) {
  for (const Moment& m : database_moments(true)) {
    SCOPED_TRACE("killed when " + m.what);
    // A new cluster, never started: its superuser's password is in the password file only.
    const Answer made = post("/reinitialize", named("postgres", R"(,"force":true)"));
    ASSERT_EQ(made.status, 200) << error_text(made.body);
    const std::string password = read_text(password_file());
    write_text(runtime_pg() / "db/cut_marker", m.what);
    ASSERT_NO_FATAL_FAILURE(killed_at(m));
    ASSERT_TRUE(bus->start());
    const bool old = fs::exists(runtime_pg() / "db/cut_marker");
    if (old) {
      EXPECT_EQ(read_text(password_file()), password);
    }
    expect_startable_cluster();
    EXPECT_EQ(post("/stop", named("postgres")).status, 200);
  }
}

// A journal that cannot be read, beside the kept tree that holds the only copy of the core application: no
// start removes it, each start logs once what to do, a reinstall is refused until forced, and the forced one
// sets the journal aside and leaves the tree. Whatever stands at the journal's path that is not a regular file
// of the service's is such a journal, for the start-up, the sweep and the reinstall alike: a link to a journal
// that reads well is not followed (its undo would take the kept tree), nor is a dangling one read as none.
TEST_F(InterruptedReinstall, AKeptTreeBesideAnUnreadableJournalIsNeverRemoved) {
  ASSERT_NO_FATAL_FAILURE(publish(kCore, fs::path(ORVIK_SOURCE_DIR) / "tests/fixtures/packages.d/core_app"));
  ASSERT_NO_FATAL_FAILURE(install(kCore));
  ASSERT_TRUE(bus->stop_program().has_value());
  const fs::path kept = root() / "assets/.orvik-core.kept-Ab12Cd";
  const fs::path journal = root() / "assets/.orvik-core.journal";
  fs::rename(assets(kCore), kept);
  const fs::path readable = bus->base() / "a-journal-that-reads-well";
  write_text(readable, "stage=swapping\npart=Ab12Cd\nversion=\nprevious=\naside=\npurge=no\nassets=yes\nbeside=\n");
  struct Row {
    std::string what;
    std::function<void()> place;
  };
  const std::vector<Row> rows = {
      {"damaged text", [&] { write_text(journal, "stage=swapping\npart=Ab12Cd\n"); }},
      {"a dangling link", [&] { fs::create_symlink(bus->base() / "no-such-journal", journal); }},
      {"a link to a journal that reads well", [&] { fs::create_symlink(readable, journal); }},
      {"a directory", [&] { fs::create_directory(journal); }},
  };
  const auto kept_whole = [&] {
    ASSERT_TRUE(fs::is_directory(kept));
    EXPECT_EQ(read_text(kept / "version.txt"), kCore.old_version);
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(kept / kCore.filler)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, kFillerDirs * kFillerFiles);
  };
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string logged = "an unfinished change of orvik-core cannot be finished: reinstall journal";
  for (const Row& row : rows) {
    SCOPED_TRACE("the journal is " + row.what);
    // The kept tree is the only copy again, and nothing set aside before keeps it.
    fs::remove_all(assets(kCore));
    for (const std::string& name : names_in(root() / "assets", ".orvik-core.journal.unreadable-"))
      fs::remove(root() / "assets" / name);
    row.place();
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      const std::size_t before = count(bus->log_text(), logged);
      ASSERT_TRUE(bus->start());
      EXPECT_EQ(status(kCore.name), "uninitialized");
      ASSERT_NO_FATAL_FAILURE(kept_whole());
      ASSERT_TRUE(bus->stop_program().has_value());
      EXPECT_EQ(count(bus->log_text(), logged), before + 1) << "the start logs the journal once";
    }
    EXPECT_NE(bus->log_text().find("reinitialize orvik-core with force to set the journal aside"), std::string::npos);

    ASSERT_TRUE(bus->start());
    const Answer refused = post("/reinitialize", named(kCore.name, R"(,"version":")" + kCore.new_version + "\""));
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(error_text(refused.body).find("put back by hand what is needed and remove the journal"),
              std::string::npos)
        << error_text(refused.body);
    ASSERT_NO_FATAL_FAILURE(kept_whole());
    const Answer forced = reinstall(kCore, kCore.new_version);
    ASSERT_EQ(forced.status, 200) << error_text(forced.body);
    EXPECT_EQ(version_of(kCore), kCore.new_version);
    EXPECT_EQ(names_in(root() / "assets", ".orvik-core.journal.unreadable-").size(), 1u);
    ASSERT_TRUE(bus->stop_program().has_value());
    ASSERT_TRUE(bus->start());
    ASSERT_NO_FATAL_FAILURE(kept_whole());
    EXPECT_EQ(version_of(kCore), kCore.new_version);
    ASSERT_TRUE(bus->stop_program().has_value());
  }
}

// A forced reinstall of the running core application to a package of 20 000 files: the new tree is flushed in
// one pass while the core still runs, and after its stop nothing is flushed file by file but the new runtime
// directory. The old tree is not removed while the core is down: the core answers on its port again, started
// after the answer, with the kept tree still there and named by the journal; the next start removes it. The
// time the port is closed and the whole request are reported, not judged (bench/reinstall.sh has the goals).
TEST_F(InterruptedReinstall, AReinstallOfTheRunningCoreFlushesTheNewTreeBeforeItsStop) {
  ASSERT_NO_FATAL_FAILURE(publish(kCore, fs::path(ORVIK_SOURCE_DIR) / "tests/fixtures/packages.d/core_app"));
  ASSERT_NO_FATAL_FAILURE(install(kCore));
  const Answer started = post("/start", named(kCore.name));
  ASSERT_EQ(started.status, 200) << error_text(started.body);
  ASSERT_TRUE(has_listener(ports.core));

  const std::size_t log_before = bus->log_text().size();
  std::atomic<bool> answered{false};
  auto closed_at = std::async(std::launch::async, [&] {
    while (!answered && has_listener(ports.core)) std::this_thread::sleep_for(2ms);
    return std::chrono::steady_clock::now();
  });
  const auto t0 = std::chrono::steady_clock::now();
  const Answer a = reinstall(kCore, kCore.new_version);
  const auto t1 = std::chrono::steady_clock::now();
  answered = true;
  const auto down = closed_at.get();
  ASSERT_EQ(a.status, 200) << error_text(a.body);
  EXPECT_EQ(version_of(kCore), kCore.new_version);
  EXPECT_EQ(filler_of(kCore), kFillerDirs * kFillerFiles);
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "whole request " << ms(t1 - t0) << " ms, core port closed for the last " << ms(t1 - down) << " ms\n";

  // The request's lines, in order.
  const std::string log = bus->log_text().substr(log_before);
  const std::size_t flushed = log.find(".orvik-core.staged-");
  const std::size_t whole = flushed == std::string::npos ? flushed : log.find("with its whole file system", flushed);
  const std::size_t stopped = log.find("orvikcore: windows: stopping process tree pid=");
  ASSERT_NE(stopped, std::string::npos) << log;
  ASSERT_NE(whole, std::string::npos) << "the new tree was not flushed in one pass";
  EXPECT_LT(whole, stopped) << "the new tree was flushed after the stop";
  const std::string marker = " one by one: ";
  for (std::size_t at = log.find(marker, stopped); at != std::string::npos; at = log.find(marker, at + 1)) {
    const std::size_t line = log.rfind('\n', at) + 1;
    const std::string text = log.substr(line, log.find('\n', at) - line);
    EXPECT_LE(std::stoul(log.substr(at + marker.size())), 10u) << "flushed file by file after the stop: " << text;
  }

  const Answer restarted = post("/start", named(kCore.name));
  ASSERT_EQ(restarted.status, 200) << error_text(restarted.body);
  EXPECT_TRUE(has_listener(ports.core));
  const std::vector<std::string> kept = names_in(root() / "assets", ".orvik-core.kept-");
  ASSERT_EQ(kept.size(), 1u) << "the old tree was removed before the core could start again";
  EXPECT_TRUE(fs::exists(root() / "assets/.orvik-core.journal"));
  EXPECT_EQ(record_of(), kCore.new_version);
  ASSERT_EQ(post("/stop", named(kCore.name)).status, 200);
  ASSERT_TRUE(bus->stop_program().has_value());
  ASSERT_TRUE(bus->start());
  EXPECT_EQ(version_of(kCore), kCore.new_version);
  EXPECT_EQ(record_of(), kCore.new_version);
  expect_nothing_beside(kCore.name);
}

// An undo that fails at start-up (the new runtime data cannot be removed: a file in it that even root cannot
// remove) leaves the journal, the new tree and the old files where they are: a second start tries again and
// takes nothing old for new; once the cause is gone, a start puts the web application back as it was.
TEST_F(InterruptedReinstall, AnUndoThatFailsIsTriedAgainAndRemovesNothing) {
  ASSERT_NO_FATAL_FAILURE(publish(kWebApp, bus->base() / "webapp_stage_1.0.0"));
  ASSERT_NO_FATAL_FAILURE(install(kWebApp));
  const Moment aside = moments(kWebApp).at(8);  // the runtime data is moved aside
  const fs::path stuck = runtime(kWebApp) / "stuck";
  const auto release = [&] {
    set_immutable(stuck, false);
    fs::remove(stuck);
  };
  const std::unique_ptr<void, std::function<void(void*)>> released(this, [&](void*) { release(); });
  // The kill must come before the commit: tried again, rarely, when it came after.
  std::string marker, before;
  bool undo_failed = false;
  for (int attempt = 0; attempt < 5 && !undo_failed; ++attempt) {
    marker = "before the cut, attempt " + std::to_string(attempt);
    before = version_of(kWebApp);
    killed_at(kWebApp.name, next_reinstall(kWebApp, marker), aside);
    // The change's new runtime directory, with what its removal cannot take.
    write_text(stuck, "x");
    ASSERT_TRUE(set_immutable(stuck, true)) << "needs root and a file system that can";
    ASSERT_TRUE(bus->start());
    undo_failed = fs::exists(root() / "assets/.orvik-web-app.journal");
    if (!undo_failed) release();
  }
  ASSERT_TRUE(undo_failed) << "every kill came after the commit";
  const std::string version = before;
  EXPECT_EQ(version_of(kWebApp), version);
  const std::vector<std::string> staged = names_in(root() / "assets", ".orvik-web-app.staged-");
  ASSERT_EQ(staged.size(), 1u);
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ASSERT_TRUE(bus->stop_program().has_value());
    ASSERT_TRUE(bus->start());
    EXPECT_EQ(version_of(kWebApp), version);
    EXPECT_EQ(filler_of(kWebApp), kFillerDirs * kFillerFiles);
    EXPECT_EQ(names_in(root() / "assets", ".orvik-web-app.staged-"), staged);
    EXPECT_TRUE(fs::exists(root() / "assets/.orvik-web-app.journal"));
  }
  EXPECT_NE(bus->log_text().find("it is tried again at the next start"), std::string::npos);
  release();
  ASSERT_TRUE(bus->stop_program().has_value());
  ASSERT_TRUE(bus->start());
  EXPECT_EQ(version_of(kWebApp), version);
  expect_data_whole(runtime(kWebApp), marker);
  EXPECT_EQ(read_text(runtime(kWebApp) / "marker"), marker);
  expect_nothing_beside(kWebApp.name);
  expect_startable(kWebApp.name);
}

}  // namespace
