// What the start after a cut change finds and makes of it, one row per point the cut can fall on: a change
// not committed is undone (assets and data as they were), a committed one finished; the version the record
// must take comes back until the record says it holds it. A journal this program did not write changes
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/path_text.h"
#include "component/reinstall.h"
#include "support/files.h"
#include "support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik;
using namespace orvik::testing;

class FinishReinstall : public ::testing::Test {
 protected:
  fs::path journal() const { return in.asset_dir.parent_path() / ".orvik-core.journal"; }
  fs::path staged() const { return in.asset_dir.parent_path() / ".orvik-core.staged-Ab12Cd"; }
  fs::path kept() const { return in.asset_dir.parent_path() / ".orvik-core.kept-Ab12Cd"; }
  fs::path backup() const { return in.data_dir.parent_path() / "orvik-core.bak.20240101000000"; }
  fs::path purged() const { return in.data_dir.parent_path() / ".orvik-core.removed-Xy34Zw"; }

  // A tree marked by what it holds; "" for none.
  static void tree(const fs::path& dir, const std::string& mark) {
    if (!mark.empty()) write_text(dir / "mark", mark);
  }
  static std::string mark(const fs::path& dir) { return read_text(dir / "mark"); }

  void write_journal(const std::string& stage, const std::string& part, const std::string& version,
                     const std::string& previous, const std::string& aside, bool purge, bool assets = true,
                     const std::string& beside = "") {
    write_text(journal(), "stage=" + stage + "\npart=" + part + "\nversion=" + version + "\nprevious=" + previous +
                              "\naside=" + aside + "\npurge=" + (purge ? "yes" : "no") +
                              "\nassets=" + (assets ? "yes" : "no") + "\nbeside=" + beside + "\n");
  }

  // Everything beside the asset and data directories.
  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (const fs::path& top : {in.asset_dir.parent_path(), in.data_dir.parent_path()})
      for (const auto& e : fs::directory_iterator(top))
        if (e.path().filename() != "orvik-core") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempRoot root;
  component::Installation in{"orvik_bus::test", "orvik-core", root.path() / "assets/orvik-core",
                             root.path() / "runtime/orvik-core"};
  // The same, with a file beside its data.
  component::Installation with_secret{"orvik_bus::test", "orvik-core", root.path() / "assets/orvik-core",
                                      root.path() / "runtime/orvik-core", {"secret"}};
};

TEST_F(FinishReinstall, UndoneBeforeTheCommitFinishedAfterIt) {
  enum Aside { None, Backup, Purged, NoData };
  struct Row {
    std::string what, stage;
    bool assets_replaced;             // else only the data is renewed
    bool staged, kept;                // the new tree beside, the old one moved aside
    std::string assets, data;         // marks of what stands in their places ("" nothing)
    Aside aside;                      // where the old data is, in the journal and on disk (None: in place)
    std::string version, previous;    // in the journal
    std::string assets_after, data_after;
    std::optional<std::string> pending;  // what the record must take, the journal staying for it
    std::vector<std::string> beside_after;
    bool had_assets = true;  // in the journal: there were assets when the change began
  };
  const std::vector<Row> rows = {
      {"journal written, nothing moved yet", "swapping", true, true, false, "old", "old data", None, "1.0.2", "",
       "old", "old data", std::nullopt, {}},
      {"data moved aside, not made again", "swapping", true, true, false, "old", "", Backup, "1.0.2", "", "old",
       "old data", std::nullopt, {}},
      {"data made again, the purged aside", "swapping", true, true, false, "old", "new data", Purged, "1.0.2", "",
       "old", "old data", std::nullopt, {}},
      {"old tree moved aside", "swapping", true, true, true, "", "new data", Backup, "1.0.2", "", "old", "old data",
       std::nullopt, {}},
      {"new tree in place, not committed", "swapping", true, false, true, "new", "new data", Backup, "1.0.2", "",
       "old", "old data", std::nullopt, {}},
      {"undone, an earlier version still to record", "swapping", true, true, true, "", "new data", Backup, "1.0.2",
       "1.0.1", "old", "old data", "1.0.1", {".orvik-core.journal"}},
      {"committed, the old tree still there", "finished", true, false, true, "new", "new data", Backup, "1.0.2", "",
       "new", "new data", "1.0.2", {".orvik-core.journal", "orvik-core.bak.20240101000000"}},
      {"committed with purge", "finished", true, false, false, "new", "new data", Purged, "1.0.2", "", "new",
       "new data", "1.0.2", {".orvik-core.journal"}},
      {"committed, no version recorded", "finished", true, false, false, "new", "new data", Backup, "", "", "new",
       "new data", std::nullopt, {"orvik-core.bak.20240101000000"}},
      {"data only, made again", "swapping", false, false, false, "old", "new data", Purged, "", "", "old",
       "old data", std::nullopt, {}},
      {"data only, committed with purge", "finished", false, false, false, "old", "new data", Purged, "", "", "old",
       "new data", std::nullopt, {}},
      // Undone up to the journal's removal, which a power cut lost, or the staged tree removed since: the old
      // assets and data in place are never taken for the new ones.
      {"undone, the staged tree gone since", "swapping", true, false, false, "old", "old data", None, "1.0.2", "",
       "old", "old data", std::nullopt, {}},
      {"no assets and no data before, the new ones in place", "swapping", true, false, false, "new", "new data",
       NoData, "1.0.2", "", "", "", std::nullopt, {}, false},
      {"no assets before, the new tree still staged", "swapping", true, true, false, "", "new data", NoData, "1.0.2",
       "", "", "", std::nullopt, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const char* top : {"assets", "runtime"}) {
      fs::remove_all(root.path() / top);
      fs::create_directories(root.path() / top);
    }
    const fs::path aside = row.aside == Purged ? purged() : backup();
    if (row.staged) tree(staged(), "new");
    if (row.kept) tree(kept(), "old");
    tree(in.asset_dir, row.assets);
    tree(in.data_dir, row.data);
    if (row.aside == Backup || row.aside == Purged) tree(aside, "old data");
    write_journal(row.stage, row.assets_replaced ? "Ab12Cd" : "", row.version, row.previous,
                  row.aside == NoData ? "" : aside.filename().string(), row.aside == Purged, row.had_assets);

    auto pending = component::finish_reinstall(in);
    ASSERT_TRUE(pending.ok()) << pending.error().text();
    EXPECT_EQ(*pending, row.pending);
    EXPECT_EQ(mark(in.asset_dir), row.assets_after);
    EXPECT_EQ(mark(in.data_dir), row.data_after);
    EXPECT_EQ(beside(), row.beside_after);
    // Finished once: the next start finds nothing more to do.
    auto again = component::finish_reinstall(in);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, row.pending);
    EXPECT_EQ(mark(in.asset_dir), row.assets_after);
    EXPECT_EQ(beside(), row.beside_after);
  }
}

// A finished journal waits for the record of its own version; the record of another one leaves it.
TEST_F(FinishReinstall, AFinishedJournalGoesOnceItsVersionIsRecorded) {
  tree(in.asset_dir, "new");
  write_journal("finished", "", "1.0.2", "", "", false);
  auto pending = component::finish_reinstall(in);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, std::optional<std::string>("1.0.2"));
  component::reinstall_recorded(in, "1.0.1");
  EXPECT_TRUE(fs::exists(journal()));
  component::reinstall_recorded(in, "1.0.2");
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(mark(in.asset_dir), "new");
}

// A change leaves its kept tree to the next finish: once its version is recorded the journal still names the
// tree (the sweep keeps it), and the next finish removes both.
TEST_F(FinishReinstall, AKeptTreeStaysNamedUntilTheNextFinish) {
  tree(in.asset_dir, "new");
  tree(in.data_dir, "new data");
  tree(kept(), "old");
  write_journal("finished", "Ab12Cd", "1.0.2", "", "", false);
  component::reinstall_recorded(in, "1.0.2");
  EXPECT_EQ(component::journal_needs(in), (std::vector<fs::path>{in.asset_dir, in.data_dir}));
  EXPECT_EQ(mark(kept()), "old");
  auto pending = component::finish_reinstall(in);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, std::nullopt);
  EXPECT_EQ(beside(), std::vector<std::string>{});
  EXPECT_EQ(mark(in.asset_dir), "new");
}

// What a purge set aside stays named by the journal, its version recorded or not, while its removal fails
// (a file even root cannot remove): the error names the journal and what stays. Once it can go, the kept tree
// alone stays for the next finish, and the finish before an uninstall leaves nothing.
TEST_F(FinishReinstall, LeftoversStayNamedUntilTheyAreRemoved) {
  tree(in.asset_dir, "new");
  tree(in.data_dir, "new data");
  tree(kept(), "old");
  tree(purged(), "old data");
  write_journal("finished", "Ab12Cd", "1.0.2", "", purged().filename().string(), true);
  const fs::path stuck = purged() / "stuck";
  write_text(stuck, "x");
  ASSERT_TRUE(set_immutable(stuck, true)) << "needs root and a file system that can";
  component::reinstall_recorded(in, "1.0.2");
  const Status left = component::remove_leftovers(in);
  set_immutable(stuck, false);
  ASSERT_FALSE(left.ok());
  for (const fs::path& named : {journal(), purged(), stuck}) {
    EXPECT_NE(left.error().text().find(quoted_form(named)), std::string::npos) << left.error().text();
    EXPECT_TRUE(fs::exists(named)) << named;
  }

  ASSERT_TRUE(component::remove_leftovers(in).ok());
  EXPECT_FALSE(fs::exists(purged()));
  EXPECT_EQ(mark(kept()), "old");
  EXPECT_EQ(component::journal_needs(in), (std::vector<fs::path>{in.asset_dir, in.data_dir}));
  ASSERT_TRUE(component::finish_for_uninstall(in).ok());
  EXPECT_EQ(beside(), std::vector<std::string>{});
  EXPECT_EQ(mark(in.asset_dir), "new");
}

TEST_F(FinishReinstall, AJournalThisProgramDidNotWriteChangesNothing) {
  const std::string good =
      "stage=swapping\npart=Ab12Cd\nversion=1.0.2\nprevious=\naside=orvik-core.bak.1\npurge=no\nassets=yes\nbeside=\n";
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Row {
    std::string what, text, why;
  };
  const std::vector<Row> rows = {
      {"an unknown stage", with("stage=swapping", "stage=done"), "no stage"},
      {"a part that names another place", with("part=Ab12Cd", "part=../../x"), "no name part"},
      {"a version that is a path", with("version=1.0.2", "version=../1.0.2"), "no version"},
      {"data elsewhere", with("aside=orvik-core.bak.1", "aside=../../etc"), "no place of the data"},
      {"purged data under a backup's name", with("purge=no", "purge=yes"), "no place of the data"},
      {"a line missing", with("previous=\n", ""), "no line \"previous=\" where it belongs"},
      {"an unknown assets flag", with("assets=yes", "assets=maybe"), "no assets flag"},
      {"a file beside the data it does not have", with("beside=", "beside=.x.kept-Ab12Cd"),
       "no kept file beside the data"},
      {"a file beside the data kept twice", with("beside=", "beside=.secret.kept-Ab12Cd .secret.kept-Cd34Ef"),
       "no kept file beside the data"},
      {"a line more", good + "x=1\n", "more than its lines"},
  };
  tree(staged(), "new");
  tree(kept(), "old");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_text(journal(), row.text);
    auto pending = component::finish_reinstall(with_secret);
    ASSERT_FALSE(pending.ok());
    EXPECT_EQ(pending.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(pending.error().message, "reinstall journal \"" + journal().string() + "\": " + row.why);
    EXPECT_EQ(mark(staged()), "new");
    EXPECT_EQ(mark(kept()), "old");
    EXPECT_FALSE(fs::exists(in.asset_dir));
  }
}

// PostgreSQL's kind of installation: its assets stay, the cluster is renewed, and the superuser's password file
// beside the cluster belongs to it.
class FilesBesideTheData : public FinishReinstall {
 protected:
  fs::path file() const { return pg.data_dir.parent_path() / "temp_passwd.pass"; }
  fs::path kept_file() const { return pg.data_dir.parent_path() / ".temp_passwd.pass.kept-Qw12Er"; }
  fs::path pg_journal() const { return pg.asset_dir.parent_path() / ".postgresql.journal"; }
  // Everything beside the cluster but the cluster itself.
  std::vector<std::string> beside_cluster() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(pg.data_dir.parent_path()))
      if (e.path().filename() != "db") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void reset() {
    for (const char* top : {"assets", "runtime"}) fs::remove_all(root.path() / top);
    fs::create_directories(pg.asset_dir);
    fs::create_directories(pg.data_dir.parent_path());
  }

  component::Installation pg{"orvik_bus::test", "postgresql", root.path() / "assets/postgresql",
                             root.path() / "runtime/postgresql/db", {"temp_passwd.pass"}};
};

// Cut at any point, the password file is the old cluster's again (or none, when it had none), beside the old
// cluster; once committed, the new one stays and the old one goes.
TEST_F(FilesBesideTheData, TheyGoBackWithTheData) {
  struct Row {
    std::string what, stage;
    bool listed;            // the file was there when the change began (its kept sibling in the journal)
    std::string kept, now;  // the kept sibling's and the file's content ("" none)
    std::string after;
  };
  const std::vector<Row> rows = {
      {"journal written, the file not yet aside", "swapping", true, "", "old", "old"},
      {"the file aside", "swapping", true, "old", "", "old"},
      {"the new cluster's file written", "swapping", true, "old", "new", "old"},
      {"no file before, the new cluster's written", "swapping", false, "", "new", ""},
      {"no file before, none yet", "swapping", false, "", "", ""},
      {"committed", "finished", true, "old", "new", "new"},
      {"committed, no file before", "finished", false, "", "new", "new"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    reset();
    if (!row.kept.empty()) write_text(kept_file(), row.kept);
    if (!row.now.empty()) write_text(file(), row.now);
    write_text(pg_journal(), "stage=" + row.stage + "\npart=\nversion=\nprevious=\naside=\npurge=no\nassets=no\nbeside=" +
                                 (row.listed ? kept_file().filename().string() : "") + "\n");

    auto pending = component::finish_reinstall(pg);
    ASSERT_TRUE(pending.ok()) << pending.error().text();
    EXPECT_EQ(fs::exists(file()) ? read_text(file()) : "", row.after);
    EXPECT_EQ(beside_cluster(), row.after.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"temp_passwd.pass"});
    EXPECT_FALSE(fs::exists(pg_journal()));
  }
}

// A change whose prepare fails puts the old file back (or removes the new one) at once; one that succeeds
// leaves the new file alone beside the new cluster.
TEST_F(FilesBesideTheData, AChangeTakesThemAlong) {
  for (const bool had : {true, false})
    for (const bool fails : {true, false}) {
      SCOPED_TRACE(std::string(had ? "a file before" : "no file before") + (fails ? ", prepare fails" : ""));
      reset();
      write_text(pg.data_dir / "mark", "old data");
      if (had) write_text(file(), "old");
      Status changed = component::renew_data(pg, true, [&]() -> Status {
        EXPECT_FALSE(fs::exists(file()));
        write_text(file(), "new");
        write_text(pg.data_dir / "mark", "new data");
        if (fails) return IoError(IoErrorKind::Other, "initdb failed");
        return Ok();
      });
      EXPECT_EQ(changed.ok(), !fails);
      const std::string after = fails ? (had ? "old" : "") : "new";
      EXPECT_EQ(fs::exists(file()) ? read_text(file()) : "", after);
      EXPECT_EQ(read_text(pg.data_dir / "mark"), fails ? "old data" : "new data");
      EXPECT_EQ(beside_cluster(), after.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{"temp_passwd.pass"});
      EXPECT_FALSE(fs::exists(pg_journal()));
    }
}

// A journal of the earlier six-line form (an earlier release cut mid-change): the old assets and data go back
// as that release moved them, and the password file, which that release never moved, is left as it is.
TEST_F(FilesBesideTheData, AJournalOfTheEarlierFormLeavesThemAlone) {
  reset();
  write_text(file(), "old");
  tree(root.path() / "assets/.postgresql.kept-Ab12Cd", "old");
  tree(pg.asset_dir, "new");
  tree(pg.data_dir.parent_path() / "db.bak.20240101000000", "old data");
  tree(pg.data_dir, "new data");
  write_text(pg_journal(), "stage=swapping\npart=Ab12Cd\nversion=\nprevious=\naside=db.bak.20240101000000\npurge=no\n");
  auto pending = component::finish_reinstall(pg);
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  EXPECT_EQ(mark(pg.asset_dir), "old");
  EXPECT_EQ(mark(pg.data_dir), "old data");
  EXPECT_EQ(read_text(file()), "old");
  EXPECT_EQ(beside_cluster(), std::vector<std::string>{"temp_passwd.pass"});
  EXPECT_FALSE(fs::exists(pg_journal()));
  EXPECT_FALSE(fs::exists(root.path() / "assets/.postgresql.kept-Ab12Cd"));
}

// A first install cut before it made the directory that holds the data: undone all the same (nothing there to
// put back or flush), the journal gone.
TEST_F(FinishReinstall, AFirstInstallCutBeforeItsDataDirectoryIsUndone) {
  const component::Installation redis{"orvik_bus::test", "redis", root.path() / "assets/redis",
                                      root.path() / "runtime/redis/data", {"redis.conf"}};
  const fs::path journal = root.path() / "assets/.redis.journal";
  write_text(journal, "stage=swapping\npart=\nversion=\nprevious=\naside=\npurge=no\nassets=no\nbeside=\n");
  auto pending = component::finish_reinstall(redis);
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(root.path() / "runtime/redis"));
}

// A journal that cannot be read: the sweep is told to keep the places it may name, a change is refused with
// what to do, and a forced one sets the journal aside (never what it names) and goes on; the places stay
// kept until the journal set aside is removed.
TEST_F(FinishReinstall, AnUnreadableJournalIsSetAsideOnlyByAForcedChange) {
  fs::create_directories(in.data_dir.parent_path());
  tree(kept(), "old");
  write_text(journal(), "stage=swapping\n");
  EXPECT_EQ(component::journal_needs(in), (std::vector<fs::path>{in.asset_dir, in.data_dir}));

  Status refused = component::check_journal(in, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(refused.error().message,
            "reinstall journal \"" + journal().string() + "\": no line \"part=\" where it belongs; what it may name "
            "stays beside \"" + in.asset_dir.string() + "\" and \"" + in.data_dir.string() + "\": put back by hand what "
            "is needed and remove the journal, or reinitialize orvik-core with force to set the journal aside");
  EXPECT_TRUE(fs::exists(journal()));

  ASSERT_TRUE(component::check_journal(in, true).ok());
  EXPECT_FALSE(fs::exists(journal()));
  std::vector<std::string> left = beside();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], ".orvik-core.journal.unreadable-" + left[0].substr(left[0].size() - 14));
  EXPECT_EQ(left[1], kept().filename().string());
  EXPECT_EQ(mark(kept()), "old");
  // The change finds no journal now; the journal set aside still keeps the places from the sweep.
  auto pending = component::finish_reinstall(in);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(component::journal_needs(in), (std::vector<fs::path>{in.asset_dir, in.data_dir}));
  fs::remove(in.asset_dir.parent_path() / left[0]);
  EXPECT_TRUE(component::journal_needs(in).empty());
  // A readable journal passes: the change finishes it.
  write_journal("finished", "", "1.0.2", "", "", false);
  EXPECT_TRUE(component::check_journal(in, false).ok());
  EXPECT_FALSE(component::journal_needs(in).empty());
}

}  // namespace
