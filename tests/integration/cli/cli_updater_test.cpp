// The built updater on an installation of its own, handed a bundle the way the client hands it over (the
// package and its checksum file in <install>/tmp, the lock naming the client, which has ended): every way a
// run can fail, be killed or meet a second updater leaves the installation wholly old or wholly new, byte for
// byte. Exact stopping points come from running the updater under ptrace (traced_run.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/path_text.h"
#include "fixtures/zip_writer.h"
#include "utils/confined.h"
#include "package_manager/http_download.h"
#include "platform/process.h"
#include "common/atomic_file.h"
#include "common/unique_fd.h"
#include "support/archives.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_root.h"
#include "traced_run.h"

namespace fs = std::filesystem;
using namespace orvik::testing;
using orvik::quoted_form;

namespace {

const std::string kMarker = "\n#new-bundle-marker\n";
constexpr int kLibFiles = 21;
constexpr std::int64_t kStarted = 1234;

std::string lib_name(int i) { return (i < 10 ? "lib/f0" : "lib/f") + std::to_string(i); }

std::string script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

// A number of the lock as written ("owner_pid", "started_unix"); -1 when it is not there.
std::int64_t lock_field(const std::string& lock, const std::string& name) {
  const std::string key = "\"" + name + "\": ";
  const size_t at = lock.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(lock.substr(at + key.size()));
}

ZipEntry file(const std::string& name, const std::string& data, std::uint32_t mode = 0644) {
  return {name, data, ZipEntry::Stored, S_IFREG | mode};
}

// The bundle: the real orvik_cli and updater (the copy-updater step runs them), an orvik_bus and a database
// exchange that only answer --version, every lib file new and a conf file the installation does not have.
std::vector<ZipEntry> good_bundle() {
  std::vector<ZipEntry> out = {
      file("orvik_cli", read_text(ORVIK_CLI_PROGRAM) + kMarker, 0755),
      file("updater", read_text(ORVIK_UPDATER_PROGRAM) + kMarker, 0755),
      file("orvik_bus", script("echo 'orvik_bus v0.1.0'") + kMarker, 0755),
      file("orvik_pq_exchange", script("echo 'orvik_pq_exchange 0.1.0'") + kMarker, 0755),
      {"lib/", "", ZipEntry::Stored, S_IFDIR | 0755},
      {"conf/", "", ZipEntry::Stored, S_IFDIR | 0755},
      file("conf/extra.txt", "extra\n"),
  };
  for (int i = 0; i < kLibFiles; ++i) out.push_back(file(lib_name(i), "new " + lib_name(i) + "\n"));
  return out;
}

// 14 directories of 250-byte names (the last byte a slash): a file's path below them is about 3.8 KB.
fs::path long_directories() {
  fs::path deep;
  for (int i = 0; i < 14; ++i) deep /= std::string(249, static_cast<char>('a' + i));
  return deep;
}

// The good bundle and `files` files with 250-byte names in `deep`, f<i>xxx... holding <i>.
std::vector<ZipEntry> with_long_paths(const fs::path& deep, int files) {
  std::vector<ZipEntry> out = good_bundle();
  for (int i = 0; i < files; ++i) {
    std::string name = "f" + std::to_string(i);
    name += std::string(250 - name.size(), 'x');
    out.push_back(file((deep / name).string(), std::to_string(i)));
  }
  return out;
}

std::vector<ZipEntry> with(std::vector<ZipEntry> entries, const ZipEntry& replacement) {
  for (ZipEntry& e : entries)
    if (e.name == replacement.name) {
      e = replacement;
      return entries;
    }
  entries.push_back(replacement);
  return entries;
}

// What a run leaves beside its targets and in the installation's tmp.
bool is_leftover(const std::string& name) {
  return name.find(".staged-") != std::string::npos || name.find(".kept-") != std::string::npos ||
         name.find(".added-") != std::string::npos || name.rfind("bus-cli-update-", 0) == 0 ||
         name == "orvik-bus-cli.update.journal";
}

// Every entry below the installation but tmp/ and leftovers.
using Snapshot = TreeSnapshot;

Snapshot snapshot(const fs::path& install) {
  return snapshot_tree(install,
                       [](const fs::path& rel) { return rel == "tmp" || is_leftover(rel.filename().string()); });
}

std::vector<std::string> leftovers(const fs::path& install) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(install, ec), end; !ec && it != end; it.increment(ec))
    if (is_leftover(it->path().filename().string())) out.push_back(it->path().lexically_relative(install).string());
  return out;
}

class UpdaterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy-updater step the updater leaves running ends up as a child of this process, which reaps it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    client_ = ended_pid();
  }

  void TearDown() override {
    for (const fs::path& p : immutable_) set_immutable(p, false);
    kill_processes_below(temp_.base());
    for (pid_t child : orvik::platform::process::children(::getpid())) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  // A fresh installation in <base>/<name>: the built updater, an old orvik_cli and orvik_bus, the shipped
  // conf/ and kLibFiles old files in lib/.
  fs::path make_installation(const std::string& name) {
    install_ = temp_.base() / name;
    fs::create_directories(install_ / "tmp");
    install_ = fs::canonical(install_);
    fs::copy_file(ORVIK_UPDATER_PROGRAM, install_ / "updater");
    write_text(install_ / "orvik_cli", script("echo 'orvik_cli v1.0.7'"), fs::perms(0755));
    write_text(install_ / "orvik_bus", script("echo 'orvik_bus v0.1.0'"), fs::perms(0755));
    copy_shipped_conf(install_);
    for (int i = 0; i < kLibFiles; ++i) write_text(install_ / lib_name(i), "old " + lib_name(i) + "\n");
    return install_;
  }

  fs::path lock() const { return install_ / "tmp" / "orvik-bus-cli.update.lock"; }
  fs::path package(const std::string& version) const {
    return install_ / "tmp" / ("orvik-bus-cli_" + version + ".zip");
  }

  // What the client leaves for the updater: the package with its checksum file and the lock naming it.
  void hand_over(const std::vector<ZipEntry>& bundle, const std::string& version = "2.0.0") {
    write_zip(package(version), bundle);
    write_text(fs::path(package(version).string() + ".checksum"), *orvik::package_manager::sha256_file(package(version)));
    write_text(lock(), orvik_lock(client_));
  }

  static std::string orvik_lock(pid_t owner) {
    return "{\n  \"owner_pid\": " + std::to_string(owner) + ",\n  \"started_unix\": " + std::to_string(kStarted) + "\n}";
  }

  std::vector<std::string> updater_argv(const std::string& version = "2.0.0") const {
    return updater_argv_for(package(version));
  }

  std::vector<std::string> updater_argv_for(const fs::path& package) const {
    return {(install_ / "updater").string(), "--package", package.string(), "--install-dir", install_.string(),
            "--wait-pid", std::to_string(client_), "--lock-path", lock().string()};
  }

  RunResult run_updater(const std::string& version = "2.0.0") {
    return run_captured(Launch{.argv = updater_argv(version), .cwd = install_});
  }

  // What the client leaves for the updater, the package a tar.gz that GNU tar makes of `stage` (as real
  // bundle builders do: hard links for files with several names, sparse members with --sparse).
  void hand_over_tar(const fs::path& stage, const std::vector<std::string>& options = {}) {
    const fs::path tgz = install_ / "tmp" / "orvik-bus-cli_2.0.0.tar.gz";
    ASSERT_EQ(gnu_tar_gz(tgz, stage, options), "");
    write_text(fs::path(tgz.string() + ".checksum"), *orvik::package_manager::sha256_file(tgz));
    write_text(lock(), orvik_lock(client_));
  }

  // The installation with the bundle's files in place.
  Snapshot expected_new(const Snapshot& old, const std::vector<ZipEntry>& bundle) {
    const fs::path scratch = temp_.base() / "expected";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    Snapshot out = old;
    for (const ZipEntry& e : bundle) {
      if (e.name.back() == '/') {
        out[e.name.substr(0, e.name.size() - 1)] = "directory";
        continue;
      }
      write_text(scratch / "f", e.data, fs::perms(*e.unix_mode & 0777));
      out[e.name] = snapshot(scratch)["f"];
    }
    return out;
  }

  // A successful run hands over to the copy-updater step, which ends the update by removing the lock.
  void expect_finished_new(const Snapshot& want) {
    EXPECT_TRUE(wait_until([&] { return !fs::exists(lock()) && leftovers(install_).empty(); }))
        << read_text(install_ / "tmp" / "orvik-bus-cli.update.log");
    Snapshot now = snapshot(install_);
    now.erase("orvik_cli.log");  // the copy-updater step's own log, in its working directory
    EXPECT_TRUE(now == want) << snapshot_differences(now, want);
    EXPECT_EQ(read_text(install_ / "tmp" / "orvik-bus-cli.update.log"), "");
  }

  TempRoot temp_;
  fs::path install_;
  pid_t client_ = 0;
  std::vector<fs::path> immutable_;
};

struct FailureCase {
  std::string what;
  std::function<void(const fs::path& install)> prepare;  // on the installation
  std::vector<ZipEntry> bundle;
  std::function<std::string(const fs::path& install)> err;  // the whole line; else:
  std::string holds = "";  // a part of the InvalidData message
};

// A part of a message as it stands in the quoted message of an error line.
std::string in_error_line(const std::string& part) {
  const std::string quoted = orvik::quoted_text(part);
  return quoted.substr(1, quoted.size() - 2);
}

std::string invalid_data(const std::string& message) {
  return "Error: Kind(InvalidData): " + orvik::quoted_text(message) + "\n";
}

// Everything is checked before the first file is replaced; a step that fails after that puts every file back.
// Each run ends with status 1 and its reason, the installation as it was, and neither lock, unpack directory
// nor temporary sibling left.
TEST_F(UpdaterRun, AFailedRunLeavesTheInstallationAsItWas) {
  const auto placing = [](std::string what, std::string relative, std::string there) {
    return [=](const fs::path& i) {
      return invalid_data("cannot place the bundle's " + what + " " + relative + ": " + quoted_form(i / relative) +
                          " is a " + there);
    };
  };
  const std::vector<ZipEntry> bomb = {file("orvik_cli", script("echo 'orvik_cli v2'"), 0755),
                                      {"lib/zeros", std::string(64u << 20, '\0'), ZipEntry::Deflate, S_IFREG | 0644}};
  const std::vector<FailureCase> cases = {
      {"conf is a link",
       [&](const fs::path& i) {
         fs::rename(i / "conf", temp_.base() / "conf-elsewhere");
         fs::create_directory_symlink(temp_.base() / "conf-elsewhere", i / "conf");
       },
       good_bundle(), placing("directory", "conf", "link")},
      {"a file where the bundle has a directory",
       [](const fs::path& i) {
         fs::remove_all(i / "lib");
         write_text(i / "lib", "a file\n");
       },
       good_bundle(), placing("directory", "lib", "file")},
      {"a directory where the bundle has a file", [](const fs::path& i) { fs::create_directories(i / "conf/extra.txt"); },
       good_bundle(), placing("file", "conf/extra.txt", "directory")},
      {"a link where the bundle has a file",
       [](const fs::path& i) {
         fs::remove(i / "lib/f05");
         fs::create_symlink("f04", i / "lib/f05");
       },
       good_bundle(), placing("file", "lib/f05", "link")},
      {"a new orvik_cli that cannot start", nullptr, with(good_bundle(), file("orvik_cli", "\x7f" "ELF broken", 0755)),
       nullptr, "/orvik_cli does not run: "},
      {"a new orvik_bus that answers with another name", nullptr,
       with(good_bundle(), file("orvik_bus", script("echo 'orvik_cli v0.1.0'"), 0755)), nullptr,
       "/orvik_bus answers --version with \"orvik_cli v0.1.0\" instead of its name"},
      {"a new database exchange that answers with another name", nullptr,
       with(good_bundle(), file("orvik_pq_exchange", script("echo 'orvik_bus v0.1.0'"), 0755)), nullptr,
       "/orvik_pq_exchange answers --version with \"orvik_bus v0.1.0\" instead of its name"},
      {"a new updater that fails", nullptr, with(good_bundle(), file("updater", script("exit 3"), 0755)), nullptr,
       "/updater does not run: exit status: 3"},
      {"a bomb", nullptr, bomb, nullptr, " unpacks to more than 16777216 bytes"},
      {"a file that cannot be replaced, after others were",
       [&](const fs::path& i) {
         if (set_immutable(i / "lib/f11", true)) immutable_.push_back(i / "lib/f11");
       },
       good_bundle(),
       [](const fs::path& i) {
         return "Error: Kind(PermissionDenied) code 1: " +
                orvik::quoted_text("cannot keep " + quoted_form(i / "lib/f11") + ": Operation not permitted (os error 1)") +
                "\n";
       }},
  };
  int n = 0;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path install = make_installation("case" + std::to_string(n++));
    if (c.prepare) c.prepare(install);
    if (c.what.rfind("a file that cannot", 0) == 0 && immutable_.empty()) {
      ADD_FAILURE() << "the immutable attribute cannot be set here";
      continue;
    }
    const Snapshot old = snapshot(install);
    hand_over(c.bundle);
    const RunResult r = run_updater();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.err) {
      EXPECT_EQ(r.err, c.err(install));
    } else {
      EXPECT_EQ(r.err.rfind("Error: Kind(InvalidData): \"", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(in_error_line(c.holds)), std::string::npos) << r.err;
    }
    for (const fs::path& p : immutable_) set_immutable(p, false);
    immutable_.clear();
    EXPECT_EQ(snapshot(install), old) << "wholly old";
    EXPECT_FALSE(fs::exists(lock())) << "the lock is given back";
    EXPECT_EQ(leftovers(install), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(temp_.base() / "conf-elsewhere" / "extra.txt")) << "nothing written through a link";
  }
}

struct KillCase {
  std::string what;
  std::function<bool(const PathCall&)> at;
  int nth;
  enum State { Old, Mixed, New } after_kill;
  State after_refused_run;  // the next run has its bundle refused after finishing the killed one's change
};

bool names(const PathCall& call, const std::string& kind, const std::string& part, size_t arg = 0) {
  return call.name == kind && call.paths.size() > arg && call.paths[arg].find(part) != std::string::npos;
}

// A kill -9 anywhere in the change leaves what the next run finishes: before the last rename it puts the old
// files back, after it drops them. Then a run with a good bundle makes it wholly new.
TEST_F(UpdaterRun, AKilledRunIsFinishedByTheNextOne) {
  if (!TracedRun::supported()) GTEST_SKIP() << "stopping at a system call needs x86-64";
  const std::vector<KillCase> cases = {
      {"while staging the 12th of 21 files of lib/",
       [](const PathCall& c) { return names(c, "open", "/lib/.staged-"); }, 12, KillCase::Old, KillCase::Old},
      {"between the 11th and the 12th rename", [](const PathCall& c) { return names(c, "rename", ".staged-"); }, 12,
       KillCase::Mixed, KillCase::Old},
      {"while removing the kept files", [](const PathCall& c) { return names(c, "unlink", ".kept-"); }, 3,
       KillCase::New, KillCase::New},
  };
  int n = 0;
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path install = make_installation("kill" + std::to_string(n++));
    const Snapshot old = snapshot(install);
    const std::vector<ZipEntry> bundle = good_bundle();
    const Snapshot fresh = expected_new(old, bundle);
    hand_over(bundle);
    pid_t killed = 0;
    {
      TracedRun traced(updater_argv(), (temp_.base() / "traced.out").string());
      killed = traced.pid();
      ASSERT_TRUE(traced.stop_before(c.at, c.nth)) << read_text(temp_.base() / "traced.out");
      traced.kill();
    }
    // The lock names the killed updater.
    EXPECT_EQ(lock_field(read_text(lock()), "owner_pid"), killed);
    const Snapshot now = snapshot(install);
    if (c.after_kill == KillCase::Old) {
      EXPECT_EQ(now, old);
    } else if (c.after_kill == KillCase::New) {
      EXPECT_EQ(now, fresh);
    } else {
      EXPECT_NE(now, old);
      EXPECT_NE(now, fresh);
    }
    EXPECT_FALSE(leftovers(install).empty()) << "the journal and the siblings tell the next run what to do";

    // The next run's bundle is refused once the killed run's change is finished.
    hand_over(with(bundle, file("orvik_bus", script("echo 'bus 1'"), 0755)), "2.0.1");
    const RunResult refused = run_updater("2.0.1");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("answers --version with"), std::string::npos) << refused.err;
    EXPECT_EQ(snapshot(install), c.after_refused_run == KillCase::Old ? old : fresh);
    EXPECT_EQ(leftovers(install), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(lock()));

    hand_over(bundle);
    const RunResult good = run_updater();
    EXPECT_EQ(good.status, 0) << good.err;
    expect_finished_new(fresh);
  }
}

// A lock that is a FIFO is an unreadable lock, at once: the updater never waits on it.
// A lock that cannot be read as text is refused at once, naming the lock; it is no lock of this updater's to
// remove, and the installation stays as it was.
TEST_F(UpdaterRun, ALockThatCannotBeReadIsRefusedAtOnce) {
  struct LockCase {
    std::string what;
    std::function<void(const fs::path& lock)> make;
    std::string kind, why;
    std::function<bool(const fs::path& lock)> kept;
  };
  const std::string not_text = "\xff\xfe{\"owner_pid\": 1}";
  const std::vector<LockCase> cases = {
      {"a FIFO", [](const fs::path& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }, "InvalidInput",
       "not a regular file", [](const fs::path& l) { return fs::is_fifo(fs::symlink_status(l)); }},
      {"bytes that are not UTF-8", [&](const fs::path& l) { write_text(l, not_text); }, "InvalidData",
       "stream did not contain valid UTF-8", [&](const fs::path& l) { return read_text(l) == not_text; }},
  };
  int n = 0;
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path install = make_installation("unreadable-lock" + std::to_string(n++));
    const Snapshot old = snapshot(install);
    hand_over(good_bundle());
    fs::remove(lock());
    ASSERT_NO_FATAL_FAILURE(c.make(lock()));
    const RunResult r = run_updater();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Kind(" + c.kind + "): " +
                         orvik::quoted_text("cannot read " + quoted_form(lock()) + ": " + c.why) + "\n");
    EXPECT_TRUE(c.kept(lock())) << "not this updater's lock to remove";
    EXPECT_EQ(snapshot(install), old);
    EXPECT_EQ(leftovers(install), std::vector<std::string>{});
  }
}

// Two updaters waiting for the same client: the one that comes second to the lock finds it held by the first,
// a running updater that is not its client, and refuses without touching anything; the first completes.
TEST_F(UpdaterRun, ASecondUpdaterRefusesWhileTheFirstRuns) {
  if (!TracedRun::supported()) GTEST_SKIP() << "stopping at a system call needs x86-64";
  const fs::path install = make_installation("two");
  const Snapshot old = snapshot(install);
  const std::vector<ZipEntry> bundle = good_bundle();
  hand_over(bundle);
  ChildProcess client(Launch{.argv = {"/bin/sleep", "600"}});
  client_ = client.pid();
  write_text(lock(), orvik_lock(client_));

  TracedRun first(updater_argv(), (temp_.base() / "first.out").string());
  // Inside the hand-over: the first has read the lock and is about to write its own.
  ASSERT_NO_FATAL_FAILURE(client.kill());
  ASSERT_TRUE(first.stop_before([](const PathCall& c) { return names(c, "open", "orvik-bus-cli.update.lock.tmp"); }));
  const fs::path second_out = temp_.base() / "second.out";
  ChildProcess second(Launch{.argv = updater_argv(), .cwd = install, .out = second_out, .err = second_out});
  // The first goes on to its unpack directory and is held there, its lock written.
  ASSERT_TRUE(first.stop_before([](const PathCall& c) { return names(c, "mkdir", "/bus-cli-update-"); }));
  const std::string taken = read_text(lock());
  EXPECT_EQ(lock_field(taken, "owner_pid"), first.pid());
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(read_text(second_out),
            "Error: Kind(AlreadyExists): " +
                orvik::quoted_text("Update lock " + quoted_form(lock()) + " is held by running process " +
                                   std::to_string(first.pid()) + " (started at unix " +
                                   std::to_string(lock_field(taken, "started_unix")) +
                                   "). Another update may be in progress.") +
                "\n");
  EXPECT_EQ(read_text(lock()), taken) << "the second leaves the lock alone";
  EXPECT_EQ(snapshot(install), old);

  EXPECT_EQ(first.finish(), 0) << read_text(temp_.base() / "first.out");
  expect_finished_new(expected_new(old, bundle));
}


// ---- Temporary files of killed runs, and a pid given again ----

// Every name a run of the chain gives a file or directory only while it works: hidden siblings (".<name>..."),
// unpack directories and the journal.
std::vector<std::string> temporaries(const fs::path& install) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(install, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.front() == '.' || is_leftover(name)) out.push_back(it->path().lexically_relative(install).string());
  }
  return out;
}

struct AtomicWriteKill {
  std::string what;
  bool copy_updater_step;  // else the updater
  std::function<bool(const PathCall&)> at;
  int nth;
  std::string left;  // the beginning of the temporary file's path below the installation that the kill leaves
};

// A kill inside each atomic write of the chain (its temporary file written, not renamed yet) leaves that
// file; the next run removes it along with everything else a run leaves, and ends wholly new.
TEST_F(UpdaterRun, TheNextRunRemovesWhatAKillInsideAnAtomicWriteLeft) {
  if (!TracedRun::supported()) GTEST_SKIP() << "stopping at a system call needs x86-64";
  const auto renaming = [](std::string part) { return [=](const PathCall& c) { return names(c, "rename", part); }; };
  const std::vector<AtomicWriteKill> cases = {
      {"the updater's take-over of the lock", false, renaming("/.orvik-bus-cli.update.lock.tmp"), 1,
       "tmp/.orvik-bus-cli.update.lock.tmp"},
      {"the journal before staging", false, renaming("/.orvik-bus-cli.update.journal.tmp"), 1,
       "tmp/.orvik-bus-cli.update.journal.tmp"},
      {"the journal marked committed", false, renaming("/.orvik-bus-cli.update.journal.tmp"), 2,
       "tmp/.orvik-bus-cli.update.journal.tmp"},
      {"the copy-updater step's replacement of the updater", true, renaming("/.updater.new-"), 1, ".updater.new-"},
  };
  int n = 0;
  for (const AtomicWriteKill& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path install = make_installation("atomic" + std::to_string(n++));
    std::vector<std::string> argv = updater_argv();
    if (c.copy_updater_step) {
      // The step as the updater leaves it: the real orvik_cli installed, the new updater in an unpack directory.
      fs::remove(install / "orvik_cli");
      fs::copy_file(ORVIK_CLI_PROGRAM, install / "orvik_cli");
      const fs::path unpack = install / "tmp" / "bus-cli-update-1-2";
      write_text(unpack / "updater", read_text(ORVIK_UPDATER_PROGRAM) + kMarker, fs::perms(0755));
      write_text(lock(), orvik_lock(client_));
      // Run in the installation, where it writes its log, as the updater starts it.
      argv = {"/usr/bin/env", "-C", install.string(), (install / "orvik_cli").string(), "copy-updater", "--new-updater", (unpack / "updater").string(),
              "--install-dir", install.string(), "--extract-dir", unpack.string(), "--lock-path", lock().string()};
    } else {
      hand_over(good_bundle());
    }
    const Snapshot old = snapshot(install);
    {
      TracedRun traced(argv, (temp_.base() / "traced.out").string());
      ASSERT_TRUE(traced.stop_before(c.at, c.nth)) << read_text(temp_.base() / "traced.out");
      traced.kill();
    }
    const std::vector<std::string> left = temporaries(install);
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [&](const std::string& p) { return p.rfind(c.left, 0) == 0; }))
        << "the kill leaves the temporary file";

    // The next run, once the client has handed over again.
    hand_over(good_bundle());
    const RunResult next = run_updater();
    EXPECT_EQ(next.status, 0) << next.err;
    expect_finished_new(expected_new(old, good_bundle()));
    EXPECT_EQ(temporaries(install), std::vector<std::string>{}) << "nothing left behind";
  }
}

// A lock whose owner_pid names a running process that started after the lock was taken (the pid given again
// after its owner ended) is stale: the updater takes it over and the update completes.
TEST_F(UpdaterRun, APidGivenAgainDoesNotHoldTheLock) {
  const fs::path install = make_installation("reused");
  const Snapshot old = snapshot(install);
  hand_over(good_bundle());
  ChildProcess later(Launch{.argv = {"/bin/sleep", "600"}});
  write_text(lock(), orvik_lock(later.pid()));  // taken at kStarted, long before `later` started
  const RunResult r = run_updater();
  EXPECT_EQ(r.status, 0) << r.err;
  expect_finished_new(expected_new(old, good_bundle()));
  EXPECT_EQ(::kill(later.pid(), 0), 0) << "the process given the pid is left alone";
}

struct WorkDirFault {
  std::string what;
  bool read_only;  // else full
  std::string system_error;
};

// The work directory full or read-only where the updater takes over the lock: its error names the lock, the
// installation stays as it was and the lock as the client left it.
TEST_F(UpdaterRun, AWriteThatFailsNamesItsFile) {
  const std::vector<WorkDirFault> cases = {
      {"full", false, "No space left on device (os error 28)"},
      {"read-only", true, "Read-only file system (os error 30)"},
  };
  int n = 0;
  for (const WorkDirFault& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path install = make_installation("fault" + std::to_string(n++));
    const Snapshot old = snapshot(install);
    SmallMount work(install / "tmp", 64u << 20);
    ASSERT_TRUE(work.mounted()) << "cannot mount a tmpfs here";
    hand_over(good_bundle());
    if (c.read_only) {
      ASSERT_TRUE(work.read_only());
    } else {
      work.fill();
    }
    const RunResult r = run_updater();
    const int code = c.read_only ? 30 : 28;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Kind(Other) code " + std::to_string(code) + ": " +
                         orvik::quoted_text("cannot write " + quoted_form(lock()) + ": " + c.system_error) + "\n");
    EXPECT_EQ(read_text(lock()), orvik_lock(client_));
    EXPECT_EQ(snapshot(install), old);
  }
}

// Bundles that test what is placed byte for byte and name for name: each is made by GNU tar from a stage
// holding the good bundle's files and the case's own. A run ends wholly new with exactly the declared bytes
// and modes, or is refused with the installation wholly old.
struct PlacedCase {
  std::string what;
  std::function<void(const fs::path& install, const fs::path& stage)> prepare;
  std::vector<std::string> tar_options;
  std::string refusal;  // "" : the update completes; else a part of the error's message
  std::function<void(const fs::path& install)> check;  // after a completed update
  std::string kind = "InvalidData";                     // of a refusal
};

// Moves everything of `stage` into its one directory "top".
void into_one_directory(const fs::path& stage) {
  const fs::path moved = stage.string() + ".moved";
  fs::rename(stage, moved);
  fs::create_directories(stage);
  fs::rename(moved, stage / "top");
}

// What a bundle made of `stage` places: its one top directory's entries when it holds only that.
fs::path payload_of(const fs::path& stage) {
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(stage)) entries.push_back(e.path());
  return entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0])) ? entries[0] : stage;
}

TEST_F(UpdaterRun, EveryByteAndNameIsPlacedAsDeclared) {
  const std::string head = "sparse head\n";
  const std::string long_new(255, 'n');
  const std::string long_old(255, 'o');
  // Directories down to the deepest a walk of the unpack directory enters, then one more.
  std::string at_bound = "deep";
  for (std::size_t i = 1; i < orvik::confined::kMaxTreeDepth; ++i) at_bound += "/d";
  const std::string past = "lies more than " + std::to_string(orvik::confined::kMaxTreeDepth) + " directories below";
  // Files whose directories no entry names: GNU tar given the files alone.
  const fs::path listed = temp_.base() / "listed";
  const std::vector<std::string> files_alone = {"--no-recursion", "-T", listed.string()};
  const std::vector<PlacedCase> cases = {
      {"a directory bomb, the directories implied by the files' paths",
       [&](const fs::path&, const fs::path& stage) {
         fs::remove_all(stage);
         std::string names;
         for (int i = 0; i < 1400; ++i) {
           const std::string file = "bomb/" + std::to_string(i) + "/a/b/f";
           write_text(stage / file, "");
           names += "./" + file + "\n";
         }
         write_text(listed, names);
       },
       files_alone, " unpacks to more than 16777216 bytes", nullptr},
      {"a directory bomb of named directories",
       [](const fs::path&, const fs::path& stage) {
         fs::remove_all(stage);
         for (int i = 0; i < 4200; ++i) fs::create_directories(stage / "bomb" / std::to_string(i));
       },
       {}, " unpacks to more than 16777216 bytes", nullptr},
      {"links with long targets",
       [](const fs::path&, const fs::path& stage) {
         fs::remove_all(stage);
         fs::create_directories(stage / "links");
         for (int i = 0; i < 4200; ++i) fs::create_symlink(std::string(4000, 't'), stage / "links" / std::to_string(i));
       },
       {}, " unpacks to more than 16777216 bytes", nullptr},
      {"a path one level deeper than a walk reaches",
       [&](const fs::path&, const fs::path& stage) { write_text(stage / at_bound / "d/f", "too deep\n"); }, {},
       in_error_line(orvik::quoted_text("./" + at_bound + "/d/") + ", which " + past), nullptr},
      {"a file as deep as a walk reaches",
       [&](const fs::path&, const fs::path& stage) { write_text(stage / at_bound / "f", "at the bound\n"); }, {}, "",
       [&](const fs::path& install) { EXPECT_EQ(read_text(install / at_bound / "f"), "at the bound\n"); }},
      {"a hard-link bomb",
       [](const fs::path&, const fs::path& stage) {
         // Alone: a bundle as small as this may unpack to the floor of the limits, 16 MiB (the real programs
         // would raise it to a hundred times their compressed size).
         fs::remove_all(stage);
         write_hard_links(stage / "lib/zeros", 1u << 20, 40);
       },
       {}, " unpacks to more than 16777216 bytes", nullptr},
      {"a link inside where it stands, leading out from its second name",
       [](const fs::path&, const fs::path& stage) {
         std::string down, up;
         for (int i = 0; i < 20; ++i) {
           down += "a/";
           up += "../";
         }
         fs::create_directories(stage / down);
         fs::create_symlink(up + "etc/passwd", stage / down / "s");
         fs::create_hard_link(stage / down / "s", stage / "leak");
       },
       // Sorted, the first name is the link and the second a hard link to it.
       {"--sort=name"}, "trying to unpack outside of destination path: ", nullptr, "Other"},
      {"below the bundle's one top directory, a link that climbs to the top",
       [](const fs::path&, const fs::path& stage) {
         into_one_directory(stage);
         fs::create_directories(stage / "top/lib/x");
         // Inside where it is unpacked; placed a level higher in the installation, it would lead out.
         fs::create_symlink("../../../etc/passwd", stage / "top/lib/x/s");
       },
       {}, "trying to unpack outside of destination path: ", nullptr, "Other"},
      {"below the bundle's one top directory, links inside the payload",
       [](const fs::path&, const fs::path& stage) {
         into_one_directory(stage);
         fs::create_directories(stage / "top/lib/x");
         fs::create_symlink("../f02", stage / "top/lib/x/up");
       },
       {}, "",
       [](const fs::path& install) { EXPECT_EQ(read_text(install / "lib/x/up"), "new lib/f02\n"); }},
      {"a link inside from both of its names",
       [](const fs::path&, const fs::path& stage) {
         fs::create_symlink("f01", stage / "lib/alias");
         fs::create_hard_link(stage / "lib/alias", stage / "lib/again");
       },
       {"--sort=name"}, "",
       [](const fs::path& install) {
         EXPECT_EQ(fs::read_symlink(install / "lib/again"), "f01");
         EXPECT_EQ(read_text(install / "lib/again"), "new lib/f01\n");
       }},
      // Alone, as the bombs above: many tiny entries make a small archive, a hundred times its size far less
      // than the blocks they take on disk.
      {"a bomb of one-byte files",
       [](const fs::path&, const fs::path& stage) {
         fs::remove_all(stage);
         for (int i = 0; i < 20'000; ++i) write_text(stage / "tiny" / std::to_string(i), "x");
       },
       {}, " unpacks to more than ", nullptr},
      {"a bomb of short links",
       [](const fs::path&, const fs::path& stage) {
         fs::remove_all(stage);
         fs::create_directories(stage / "tiny");
         for (int i = 0; i < 20'000; ++i) fs::create_symlink(std::string(61, 't'), stage / "tiny" / std::to_string(i));
       },
       {}, " unpacks to more than ", nullptr},
      {"many small files within the limit",
       [](const fs::path&, const fs::path& stage) {
         for (int i = 0; i < 2'000; ++i) write_text(stage / "tiny" / std::to_string(i), "x");
       },
       {}, "",
       [](const fs::path& install) { EXPECT_EQ(read_text(install / "tiny/1999"), "x"); }},
      {"a sparse member ending in a hole",
       [&](const fs::path&, const fs::path& stage) {
         write_sparse(stage / "lib/sparse.bin", head, 100'000);
       },
       {"--sparse"}, "",
       [&](const fs::path& install) {
         EXPECT_EQ(read_text(install / "lib/sparse.bin"), head + std::string(100'000 - head.size(), '\0'));
       }},
      {"names as long as the file system takes, added and replaced",
       [&](const fs::path& install, const fs::path& stage) {
         write_text(install / "lib" / long_old, "old\n");
         write_text(stage / "lib" / long_old, "new\n");
         write_text(stage / "lib" / long_new, "added\n");
       },
       {}, "",
       [&](const fs::path& install) {
         EXPECT_EQ(read_text(install / "lib" / long_old), "new\n");
         EXPECT_EQ(read_text(install / "lib" / long_new), "added\n");
       }},
      {"programs and directories writable by everyone",
       [](const fs::path&, const fs::path& stage) {
         fs::permissions(stage / "orvik_bus", fs::perms(0777));
         fs::create_directories(stage / "share");
         write_text(stage / "share/data", "data\n");
         fs::permissions(stage / "share/data", fs::perms(0666));
         fs::permissions(stage / "share", fs::perms(0777));
       },
       {}, "",
       [](const fs::path& install) {
         EXPECT_EQ(mode_of(install / "orvik_bus"), 0755u);
         EXPECT_EQ(mode_of(install / "share"), 0755u);
         EXPECT_EQ(mode_of(install / "share/data"), 0644u);
       }},
  };
  int n = 0;
  for (const PlacedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path install = make_installation("placed" + std::to_string(n));
    const fs::path stage = temp_.base() / ("stage" + std::to_string(n++));
    for (const ZipEntry& e : good_bundle()) {
      if (e.name.back() == '/') {
        fs::create_directories(stage / e.name);
        continue;
      }
      write_text(stage / e.name, e.data, fs::perms(*e.unix_mode & 0777));
    }
    ASSERT_NO_FATAL_FAILURE(c.prepare(install, stage));
    const Snapshot old = snapshot(install);
    Snapshot want = old;
    for (const auto& [name, what] : snapshot(payload_of(stage))) want[name] = what;
    ASSERT_NO_FATAL_FAILURE(hand_over_tar(stage, c.tar_options));
    const RunResult r =
        run_captured(Launch{.argv = updater_argv_for(install / "tmp" / "orvik-bus-cli_2.0.0.tar.gz"), .cwd = install});
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind("Error: Kind(" + c.kind + "): \"", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_EQ(snapshot(install), old) << "wholly old";
      EXPECT_FALSE(fs::exists(lock())) << "the lock is given back";
      EXPECT_EQ(leftovers(install), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    expect_finished_new(want);
    c.check(install);
  }
}

// A journal past any whole-file read cap of the other files (thousands of targets with long paths) is read
// back: a run killed in the middle of its renames is undone by the next, which then places its own bundle.
TEST_F(UpdaterRun, ABigJournalOfAKilledRunIsReadBack) {
  if (!TracedRun::supported()) GTEST_SKIP() << "stopping at a system call needs x86-64";
  const fs::path install = make_installation("journal");
  // 4600 targets of about 3.8 KB pass 16 MiB.
  const fs::path deep = long_directories();
  fs::create_directories(install / deep);
  const Snapshot old = snapshot(install);
  hand_over(with_long_paths(deep, 4600));
  {
    TracedRun traced(updater_argv(), (temp_.base() / "traced.out").string());
    ASSERT_TRUE(traced.stop_before([](const PathCall& c) { return names(c, "rename", ".staged-"); }, 100))
        << read_text(temp_.base() / "traced.out");
    traced.kill();
  }
  const fs::path journal = install / "tmp" / "orvik-bus-cli.update.journal";
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_GT(fs::file_size(journal), orvik::kFileReadCap);
  // Compared whole, never printed: the names are kilobytes long.
  EXPECT_FALSE(snapshot(install) == old) << "killed halfway through";

  // The next run undoes the killed one's change before its own bundle is refused.
  hand_over(with(good_bundle(), file("orvik_bus", script("echo 'bus 1'"), 0755)), "2.0.1");
  const RunResult refused = run_updater("2.0.1");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("answers --version with"), std::string::npos) << refused.err;
  EXPECT_TRUE(snapshot(install) == old) << "wholly old";
  EXPECT_TRUE(leftovers(install).empty()) << leftovers(install).size() << " siblings or the journal left";
  EXPECT_FALSE(fs::exists(lock()));
}

// A program started held, run to its end once let go: its exit status and its peak resident size in KiB
// (ru_maxrss of wait4). An exec hands the high-water mark of the memory it replaces to the new program, so the
// program is started through a small shell before the test has grown; the figure is then the program's own.
class HeldRun {
 public:
  HeldRun(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    go_.reset(fds[1]);
    orvik::UniqueFd wait_end(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, wait_end.get(), 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> all = {"/bin/sh", "-c", "read go && exec \"$@\"", "sh"};
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~HeldRun() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  std::pair<int, long> finish() {
    if (pid_ <= 0 || orvik::write_all(go_.get(), "\n") != 0) return {-1, 0};
    go_.reset();
    int status = 0;
    struct rusage usage {};
    const pid_t ended = ::wait4(std::exchange(pid_, -1), &status, 0, &usage);
    if (ended <= 0) return {-1, 0};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss};
  }

 private:
  orvik::UniqueFd go_;
  pid_t pid_ = -1;
};

// Many targets with paths of nearly 4 KB each: the updater holds each directory's name once, never each
// target's whole path, nor the archive's whole central directory, and streams its journal (20 000 such
// targets once took it to 671 MB, 100 000 would have taken 3.3 GB).
TEST_F(UpdaterRun, AJournalOfManyLongPathsKeepsTheUpdaterSmall) {
  const fs::path install = make_installation("long-paths");
  HeldRun run(updater_argv(), install, temp_.base() / "updater.out");
  const fs::path deep = long_directories();
  fs::create_directories(install / deep);
  hand_over(with_long_paths(deep, 6000));
  const auto [status, peak_kib] = run.finish();
  EXPECT_EQ(status, 0) << read_text(temp_.base() / "updater.out");
  // Before: about 200 MiB for these; now a few tens, whatever the number of targets.
  EXPECT_LT(peak_kib, 64L * 1024) << "KiB at its peak";
  EXPECT_TRUE(wait_until([&] { return !fs::exists(lock()); })) << "the copy-updater step ends the update";
  EXPECT_EQ(read_text(install / deep / ("f5999" + std::string(245, 'x'))), "5999");
}

// An updater of an earlier build named its siblings by appending to the target's name; killed in the middle
// of its change, it leaves such siblings and its journal, and the next run (this updater, placed by that
// change) finishes the change: undone before its commit, completed after it.
TEST_F(UpdaterRun, AnEarlierUpdatersUnfinishedChangeIsFinished) {
  struct EarlierCase {
    std::string what;
    bool committed;
  };
  const std::string part = "Ab12Cd";
  int n = 0;
  for (const EarlierCase& c : {EarlierCase{"killed before its commit", false}, EarlierCase{"killed after it", true}}) {
    SCOPED_TRACE(c.what);
    const fs::path install = make_installation("earlier" + std::to_string(n++));
    const Snapshot old = snapshot(install);
    const auto replaced = [&](const std::string& relative) {
      const fs::path target = install / relative;
      fs::create_hard_link(target, target.parent_path() / ("." + target.filename().string() + ".kept-" + part));
      write_text(target.parent_path() / "new", "new " + relative + "\n");
      fs::rename(target.parent_path() / "new", target);
    };
    // In path order: conf/extra.txt added, lib/f00 replaced, lib/f01 replaced once committed, else only staged.
    write_text(install / "conf" / (".extra.txt.added-" + part), "");
    write_text(install / "conf/extra.txt", "extra\n");
    replaced("lib/f00");
    if (c.committed) {
      replaced("lib/f01");
    } else {
      write_text(install / "lib" / (".f01.staged-" + part), "new lib/f01\n");
    }
    const std::string journal = std::string(c.committed ? "committed" : "placing") + '\0' + part + '\0' +
                                "conf/extra.txt" + '\0' + "lib/f00" + '\0' + "lib/f01" + '\0';
    write_text(install / "tmp" / "orvik-bus-cli.update.journal", journal);
    Snapshot want = old;
    if (c.committed) want = snapshot(install);

    // The next run finishes that change before its own bundle is refused.
    hand_over(with(good_bundle(), file("orvik_bus", script("echo 'bus 1'"), 0755)), "2.0.1");
    const RunResult refused = run_updater("2.0.1");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("answers --version with"), std::string::npos) << refused.err;
    const Snapshot now = snapshot(install);
    EXPECT_TRUE(now == want) << snapshot_differences(now, want);
    EXPECT_EQ(leftovers(install), std::vector<std::string>{});
  }
}

// Help and version that cannot be written fail the run, as any other output would.
TEST(UpdaterProgram, HelpOrVersionThatCannotBeWrittenIsAFailure) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    const RunResult written = run_captured(Launch{.argv = {ORVIK_UPDATER_PROGRAM, option}});
    EXPECT_EQ(written.status, 0);
    EXPECT_FALSE(written.out.empty());
    TempRoot temp;
    const fs::path err = temp.base() / "err";
    ChildProcess full(Launch{.argv = {ORVIK_UPDATER_PROGRAM, option}, .out = "/dev/full", .err = err});
    EXPECT_EQ(full.wait(), 1);
    EXPECT_EQ(read_text(err),
              "Error: Kind(Other) code 28: \"cannot write to standard output: No space left on device (os error 28)\"\n");
  }
}

}  // namespace
