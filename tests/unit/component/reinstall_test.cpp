// What the start after a cut reinstall finds and makes of it, one row per point the cut can fall on: before
// the commit the application is put back as it was (assets and runtime data), after it the change is
// finished; the version the record must take comes back until the record says it holds it. A journal this
// program did not write changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "component/installation.h"
#include "component/reinstall.h"
#include "support/files.h"
#include "support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik;
using namespace orvik::testing;

constexpr const char* kPart = "Ab12Cd";

class FinishReinstall : public ::testing::Test {
 protected:
  fs::path assets() const { return app.asset_dir; }
  fs::path runtime() const { return app.runtime_dir; }
  fs::path journal() const { return assets().parent_path() / ".orvik-core.journal"; }
  fs::path staged() const { return assets().parent_path() / ".orvik-core.staged-Ab12Cd"; }
  fs::path kept() const { return assets().parent_path() / ".orvik-core.kept-Ab12Cd"; }
  fs::path backup() const { return runtime().parent_path() / "orvik-core.bak.20240101000000"; }
  fs::path purged() const { return runtime().parent_path() / ".orvik-core.removed-Xy34Zw"; }

  // A tree marked by what it holds.
  static void tree(const fs::path& dir, const std::string& mark) { write_text(dir / "mark", mark); }
  static std::string mark(const fs::path& dir) { return read_text(dir / "mark"); }

  void write_journal(const std::string& stage, const std::string& version, const std::string& previous,
                     const fs::path& aside, bool purge) {
    write_text(journal(), "stage=" + stage + "\npart=" + kPart + "\nversion=" + version + "\nprevious=" + previous +
                              "\naside=" + aside.filename().string() + "\npurge=" + (purge ? "yes" : "no") + "\n");
  }

  // Everything beside the asset and runtime directories.
  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (const char* top : {"assets", "runtime"})
      for (const auto& e : fs::directory_iterator(root.path() / top))
        if (e.path().filename() != "orvik-core") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempRoot root;
  component::Application app{root.path(), "orvik_bus::test", "orvik-core", SupportedOsType::Windows};
};

TEST_F(FinishReinstall, BeforeTheCommitUndoneAfterItFinished) {
  enum Aside { None, Backup, Purged };
  struct Row {
    std::string what;
    bool staged, kept, assets;  // the new tree beside, the old one moved aside, something at the asset path
    bool runtime_new;           // a new runtime directory made (else the old one, or none when set aside)
    Aside aside;
    std::string version, previous;
    std::string assets_after, runtime_after;  // their marks
    std::optional<std::string> pending;       // what the record must take, the journal staying for it
    std::vector<std::string> beside_after;
  };
  const std::vector<Row> rows = {
      {"journal written, nothing moved yet", true, false, true, false, Backup, "1.0.2", "", "old", "old data",
       std::nullopt, {}},
      {"runtime data moved aside, not made again", true, false, true, false, Backup, "1.0.2", "", "old", "old data",
       std::nullopt, {}},
      {"runtime made again, purged data aside", true, false, true, true, Purged, "1.0.2", "", "old", "old data",
       std::nullopt, {}},
      {"old tree moved aside, the new not in place", true, true, false, true, Backup, "1.0.2", "", "old",
       "old data", std::nullopt, {}},
      {"undone, an earlier version still to record", true, true, false, true, Backup, "1.0.2", "1.0.1", "old",
       "old data", "1.0.1", {".orvik-core.journal"}},
      {"committed, the old tree still there", false, true, true, true, Backup, "1.0.2", "1.0.1", "new", "",
       "1.0.2", {".orvik-core.journal", "orvik-core.bak.20240101000000"}},
      {"committed with purge", false, true, true, true, Purged, "1.0.2", "", "new", "", "1.0.2",
       {".orvik-core.journal"}},
      {"committed, no version recorded", false, false, true, true, Backup, "", "", "new", "", std::nullopt,
       {"orvik-core.bak.20240101000000"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const char* top : {"assets", "runtime"}) fs::remove_all(root.path() / top);
    const fs::path aside = row.aside == Purged ? purged() : backup();
    if (row.staged) tree(staged(), "new");
    if (row.kept) tree(kept(), "old");
    if (row.assets) tree(assets(), row.staged ? "old" : "new");
    const bool set_aside = row.what != "journal written, nothing moved yet";
    if (set_aside) tree(aside, "old data");
    if (!set_aside) tree(runtime(), "old data");
    if (row.runtime_new) tree(runtime(), "");
    write_journal("swapping", row.version, row.previous, aside, row.aside == Purged);

    auto pending = component::finish_reinstall(app);
    ASSERT_TRUE(pending.ok()) << pending.error().text();
    EXPECT_EQ(*pending, row.pending);
    EXPECT_EQ(mark(assets()), row.assets_after);
    EXPECT_EQ(mark(runtime()), row.runtime_after);
    EXPECT_EQ(beside(), row.beside_after);
    // Finished once: the next start finds nothing more to do.
    auto again = component::finish_reinstall(app);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, row.pending);
    EXPECT_EQ(beside(), row.beside_after);
  }
}

// A finished journal waits for the record of its own version; the record of another one leaves it.
TEST_F(FinishReinstall, AFinishedJournalGoesOnceItsVersionIsRecorded) {
  tree(assets(), "new");
  write_journal("finished", "1.0.2", "", "", false);
  auto pending = component::finish_reinstall(app);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, std::optional<std::string>("1.0.2"));
  component::reinstall_recorded(app, "1.0.1");
  EXPECT_TRUE(fs::exists(journal()));
  component::reinstall_recorded(app, "1.0.2");
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(mark(assets()), "new");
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
      {"runtime data elsewhere", with("aside=orvik-core.bak.1", "aside=../../etc"), "no place of the runtime data"},
      {"purged data under a backup's name", with("purge=no", "purge=yes"), "no place of the runtime data"},
      {"a finished change without its version", with("stage=swapping\npart=Ab12Cd\nversion=1.0.2",
                                                    "stage=finished\npart=Ab12Cd\nversion="),
       "a finished change without a version"},
      {"a line missing", with("previous=\n", ""), "no line \"previous=\" where it belongs"},
      {"a line more", good + "x=1\n", "more than its lines"},
  };
  tree(staged(), "new");
  tree(kept(), "old");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_text(journal(), row.text);
    auto pending = component::finish_reinstall(app);
    ASSERT_FALSE(pending.ok());
    EXPECT_EQ(pending.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(pending.error().message, "reinstall journal \"" + journal().string() + "\": " + row.why);
    EXPECT_EQ(mark(staged()), "new");
    EXPECT_EQ(mark(kept()), "old");
    EXPECT_FALSE(fs::exists(assets()));
  }
}

}  // namespace
