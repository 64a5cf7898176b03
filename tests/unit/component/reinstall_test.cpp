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
                     const std::string& previous, const std::string& aside, bool purge) {
    write_text(journal(), "stage=" + stage + "\npart=" + part + "\nversion=" + version + "\nprevious=" + previous +
                              "\naside=" + aside + "\npurge=" + (purge ? "yes" : "no") + "\n");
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
};

TEST_F(FinishReinstall, UndoneBeforeTheCommitFinishedAfterIt) {
  enum Aside { None, Backup, Purged };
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
    if (row.aside != None) tree(aside, "old data");
    write_journal(row.stage, row.assets_replaced ? "Ab12Cd" : "", row.version, row.previous,
                  row.aside == None ? backup().filename().string() : aside.filename().string(), row.aside == Purged);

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

TEST_F(FinishReinstall, AJournalThisProgramDidNotWriteChangesNothing) {
  const std::string good = "stage=swapping\npart=Ab12Cd\nversion=1.0.2\nprevious=\naside=orvik-core.bak.1\npurge=no\n";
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
      {"a line more", good + "x=1\n", "more than its lines"},
  };
  tree(staged(), "new");
  tree(kept(), "old");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_text(journal(), row.text);
    auto pending = component::finish_reinstall(in);
    ASSERT_FALSE(pending.ok());
    EXPECT_EQ(pending.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(pending.error().message, "reinstall journal \"" + journal().string() + "\": " + row.why);
    EXPECT_EQ(mark(staged()), "new");
    EXPECT_EQ(mark(kept()), "old");
    EXPECT_FALSE(fs::exists(in.asset_dir));
  }
}

}  // namespace
