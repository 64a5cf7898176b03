#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "common/path_text.h"
#include "logging/log.h"
#include "orvikconfig/orvikconfig.h"
#include "orvikconfig/toml_text.h"
#include "test_util.h"

namespace orvik::orvikconfig::testing {
namespace {

class SeedingTest : public TempRootTest {
 protected:
  fs::path runtime() const { return root() / "runtime"; }
  fs::path live() const { return runtime() / "public.toml"; }
  fs::path seed() const { return root() / "conf" / "public.toml"; }
  fs::path templ() const { return root() / "conf" / "template_public.toml"; }
};

TEST_F(SeedingTest, ExistingFileIsLeftAlone) {
  for (std::string content : {"", "not [valid toml", "title = 1\n"}) {
    write_text(live(), content);
    write_text(seed(), "seed\n");
    log::Capture cap;
    auto r = ensure_runtime_public_config_dir(root());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, runtime());
    EXPECT_EQ(read_text(live()), content);
    EXPECT_TRUE(cap.lines().empty());
  }
}

TEST_F(SeedingTest, SeedGoesBeforeTemplate) {
  write_text(seed(), "from seed\n");
  write_text(templ(), "from template\n");
  log::Capture cap;
  auto r = ensure_runtime_public_config_dir(root());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(read_text(live()), "from seed\n");
  EXPECT_EQ(mode_of(live()), 0600u);
  EXPECT_TRUE(cap.contains(log::Level::Trace,
                           "created " + quoted_form(live()) + " from seed " + quoted_form(seed())));
}

TEST_F(SeedingTest, TemplateIsUsedWhenTheSeedIsMissing) {
  write_text(templ(), "from template\n");
  log::Capture cap;
  auto r = ensure_runtime_public_config_dir(root());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(read_text(live()), "from template\n");
  EXPECT_TRUE(cap.contains(log::Level::Info, "created " + quoted_form(live()) + " from " + quoted_form(templ()) +
                                                 " (seed " + quoted_form(seed()) + " was missing)"));
}

TEST_F(SeedingTest, NeitherSeedNorTemplate) {
  auto r = ensure_runtime_public_config_dir(root());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(is_located(r.error().text(), "cannot create " + quoted_form(live()) + ": missing both " +
                                               quoted_form(seed()) + " and " + quoted_form(templ())))
      << r.error().text();
  EXPECT_TRUE(fs::is_directory(runtime()));
  EXPECT_TRUE(fs::is_empty(runtime()));
}

TEST_F(SeedingTest, RuntimeThatIsARegularFileFailsTheCopy) {
  write_text(runtime(), "i am a file");
  write_text(seed(), "from seed\n");
  auto r = ensure_runtime_public_config_dir(root());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_located(r.error().text(), "copy " + quoted_form(seed()) + " to " + quoted_form(live()) +
                                               ": Not a directory (os error 20)"))
      << r.error().text();
  EXPECT_EQ(read_text(runtime()), "i am a file");
}

TEST_F(SeedingTest, UncreatableRuntimeIsLoggedUnderTheFileSystemTarget) {
  write_text(root() / "blocker", "file");
  fs::path bad_root = root() / "blocker" / "root";
  log::Capture cap;
  auto r = ensure_runtime_public_config_dir(bad_root);
  ASSERT_FALSE(r.ok());
  bool found = false;
  for (const auto& l : cap.lines())
    found |= l.level == log::Level::Error && l.target == "orvik_bus::utils::file_system" &&
             l.message == "error creating dir " + quoted_form(bad_root / "runtime");
  EXPECT_TRUE(found) << cap.all_text();
}

class TemplateSearchTest : public TempRootTest {};

TEST_F(TemplateSearchTest, NearestTemplateWinsWithinEightDirectories) {
  fs::path live = root() / "runtime" / "public.toml";
  write_text(live, "");
  EXPECT_FALSE(find_template_public_path(live).has_value());
  write_text(root() / "conf" / "template_public.toml", "");
  EXPECT_EQ(find_template_public_path(live), root() / "conf" / "template_public.toml");
  write_text(root() / "runtime" / "conf" / "template_public.toml", "");
  EXPECT_EQ(find_template_public_path(live), root() / "runtime" / "conf" / "template_public.toml");

  // depth: the file's own directory and its 7 nearest ancestors
  fs::path deep = root() / "d";
  fs::path dir = deep;
  // Appended, not "..." + std::string: GCC 12 warns falsely there (-Wrestrict, GCC bug 105329).
  for (int i = 0; i < 8; ++i) dir /= std::string("s").append(std::to_string(i));
  fs::path file = dir / "public.toml";
  write_text(file, "");
  write_text(deep / "conf" / "template_public.toml", "");  // ninth directory up from s7
  EXPECT_NE(find_template_public_path(file), deep / "conf" / "template_public.toml");
  write_text(deep / "s0" / "conf" / "template_public.toml", "");  // eighth
  EXPECT_EQ(find_template_public_path(file), deep / "s0" / "conf" / "template_public.toml");
}

struct PlacedTemplateCase {
  std::string what;
  // Lays out `top` (a directory with nothing in it) and returns the directory that the warning names, or
  // nothing when the template is used.
  std::function<std::optional<fs::path>(const fs::path& top)> lay_out;
  std::string why;  // after the directory in the warning
};

// Only a directory that no other account can change holds a template (every directory on the way counted,
// a link's as well), and a template is never a link: anything else counts as absent, with a warning naming
// it, and the search goes on. Run as root, a directory can belong to another account.
TEST_F(TemplateSearchTest, TemplatesInPlacesOthersCanChangeCountAsAbsent) {
  const std::string writable = " can be written by other accounts";
  auto plant = [](const fs::path& conf) { write_text(conf / "template_public.toml", "planted = 1\n"); };
  const std::vector<PlacedTemplateCase> cases{
      {"in a directory all may write", [&](const fs::path& top) -> std::optional<fs::path> {
         plant(top / "conf");
         fs::permissions(top, fs::perms::all);
         return top;
       }, writable},
      {"in a sticky directory", [&](const fs::path& top) -> std::optional<fs::path> {
         plant(top / "conf");
         fs::permissions(top, fs::perms::all | fs::perms::sticky_bit);
         return top;
       }, writable},
      {"in a directory of another account", [&](const fs::path& top) -> std::optional<fs::path> {
         plant(top / "conf");
         if (::chown((top / "conf").c_str(), 65534, 65534) != 0) return std::nullopt;
         return top / "conf";
       }, " is owned by another account"},
      {"a link in the template's place", [&](const fs::path& top) -> std::optional<fs::path> {
         write_text(top / "elsewhere.toml", "planted = 1\n");
         fs::create_directories(top / "conf");
         fs::create_symlink(top / "elsewhere.toml", top / "conf" / "template_public.toml");
         return top / "conf" / "template_public.toml";
       }, " is not a regular file"},
      {"behind a link through a directory all may write", [&](const fs::path& top) -> std::optional<fs::path> {
         plant(top / "shared" / "conf");
         fs::permissions(top / "shared", fs::perms::all);
         fs::create_symlink(top / "shared" / "conf", top / "conf");
         return top / "shared";
       }, writable},
      {"behind a link through directories only we can change", [&](const fs::path& top) -> std::optional<fs::path> {
         plant(top / "ours" / "conf");
         fs::create_symlink(top / "ours" / "conf", top / "conf");
         return std::nullopt;
       }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PlacedTemplateCase& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path top = root() / ("case" + std::to_string(i));
    fs::create_directories(top);
    const fs::path live = top / "inst" / "runtime" / "public.toml";
    write_text(live, "");
    const std::optional<fs::path> named = c.lay_out(top);
    const fs::path templ = top / "conf" / "template_public.toml";
    log::Capture cap;
    const auto found = find_template_public_path(live);
    if (!named) {
      EXPECT_EQ(found, templ);
      EXPECT_FALSE(cap.contains("counts as absent")) << cap.all_text();
      continue;
    }
    EXPECT_FALSE(found.has_value()) << *found;
    EXPECT_TRUE(cap.contains(log::Level::Warn, "template " + quoted_form(templ) + " counts as absent: " +
                                                   quoted_form(*named) + c.why))
        << cap.all_text();
    // The search went on: one further up is found.
    write_text(root() / "conf" / "template_public.toml", "");
    EXPECT_EQ(find_template_public_path(live), root() / "conf" / "template_public.toml");
    fs::remove(root() / "conf" / "template_public.toml");
  }
}

class MergeTest : public TempRootTest {
 protected:
  fs::path pub() const { return root() / "runtime" / "public.toml"; }
  fs::path templ() const { return root() / "conf" / "template_public.toml"; }
  Result<bool> merge(const std::string& pub_text, const std::string& templ_text) {
    write_text(pub(), pub_text);
    write_text(templ(), templ_text);
    return merge_public_toml_with_template_defaults(pub(), templ());
  }
};

TEST_F(MergeTest, NothingMissingKeepsTheBytes) {
  std::string text = "# my comment\nb = 1\n\n[sec]\n  x = 'kept'  # trailing\n[sec.deep]\nz = 1\n";
  auto r = merge(text, "b = 2\n[sec]\nx = \"other\"\n[sec.deep]\nz = 3\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_text(pub()), text);
}

TEST_F(MergeTest, MergeCasesOneLevelDeep) {
  struct Case {
    const char* name;
    std::string pub, templ;
    bool changed;
    std::string expected;  // file after the merge ("" = unchanged)
  } cases[] = {
      {"whole section added with its sub-tables",
       "# comment\ntitle = \"mine\"\n",
       "title = \"t\"\n[redis]\nport = 1\n[redis.extra]\nk = \"v\"\n", true,
       "title = \"mine\"\n\n[redis]\nport = 1\n\n[redis.extra]\nk = \"v\"\n"},
      {"missing key inside a shared section",
       "[postgres]\ndbport = 5\n",
       "[postgres]\ndbport = 6\ndbhost = \"h\"\n", true,
       "[postgres]\ndbhost = \"h\"\ndbport = 5\n"},
      {"two levels down is never added on its own",
       "[a]\n[a.b]\nx = 1\n",
       "[a]\n[a.b]\nx = 2\ny = 3\n", false, ""},
      {"value of another type is left untouched",
       "[title]\nk = 1\n",
       "title = \"text\"\n", false, ""},
      {"key differing in letter case counts as missing",
       "Title = \"a\"\n",
       "title = \"b\"\n", true,
       "Title = \"a\"\ntitle = \"b\"\n"},
      {"empty public receives everything",
       "  \n\t\n",
       "b = [1, 2]\na = 1\n[s]\nk = 1\n", true,
       "a = 1\nb = [1, 2]\n\n[s]\nk = 1\n"},
      {"empty template changes nothing", "x = 1\n", "", false, ""},
      {"entries the template lacks stay; arrays are not merged",
       "arr = [1]\nmine = true\n",
       "arr = [1, 2]\nnew = 1.5\n", true,
       "arr = [1]\nmine = true\nnew = 1.5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = merge(c.pub, c.templ);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(read_text(pub()), c.changed ? c.expected : c.pub);
  }
}

TEST_F(MergeTest, RewriteOrdersModelKeysAndIsPrivate) {
  std::string full = full_config_text();
  std::string pub_text = "station_url = \"https://s\"\nversion = \"1\"\nunknown_key = 1\n" +
                         full.substr(0, full.find("[orvik_web]"));
  auto r = merge(pub_text, full);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(*r);
  std::string text = read_text(pub());
  std::vector<size_t> at;
  for (const char* k : {"service_port =", "station_url =", "title =", "unknown_key =", "version =",
                        "\n[mosquitto]\n", "\n[orvik_core]\n", "\n[orvik_web]\n", "\n[postgres]\n", "\n[redis]\n"})
    at.push_back(text.find(k));
  for (size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i << "\n" << text;
  for (size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << text;
  EXPECT_EQ(text.rfind("service_port = 2000\n", 0), 0u);
  EXPECT_EQ(mode_of(pub()), 0600u);
  EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos);
}

TEST_F(MergeTest, ByteOrderMarkAndWhiteSpaceAroundIt) {
  const std::string bom = "\xEF\xBB\xBF";
  for (std::string prefix : {bom, " \n\t" + bom, bom + "\n  ", "\u3000" + bom + " "}) {
    auto r = merge(prefix + "a = 1\n  \n", prefix + "a = 2\nb = 2\n");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(*r);
    EXPECT_EQ(read_text(pub()), "a = 1\nb = 2\n");
  }
}

TEST_F(MergeTest, Failures) {
  const std::string bad_utf8("x = \"\xff\"\n");
  // template not TOML: reported before public.toml (also broken) is parsed
  auto a = merge("also [broken", "title = ");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(a.error().text().find("] parse template " + quoted_form(templ()) + ": TOML parse error at line 1"),
            a.error().text().find(']'));
  EXPECT_EQ(read_text(pub()), "also [broken");

  auto b = merge("title = [", "title = \"t\"\n");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind, IoErrorKind::InvalidData);
  EXPECT_NE(b.error().text().find("] parse public " + quoted_form(pub()) + ": TOML parse error at line 1"),
            std::string::npos);

  auto c = merge(bad_utf8, "a = 1\n");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, IoErrorKind::InvalidData);
  EXPECT_TRUE(is_located(c.error().text(), "read public " + quoted_form(pub()) + ": stream did not contain valid UTF-8"))
      << c.error().text();
  EXPECT_EQ(read_text(pub()), bad_utf8);

  auto d = merge("a = 1\n", bad_utf8);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(is_located(d.error().text(), "read template " + quoted_form(templ()) +
                                               ": stream did not contain valid UTF-8"));

  fs::remove(templ());
  auto e = merge_public_toml_with_template_defaults(pub(), templ());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(is_located(e.error().text(), "read template " + quoted_form(templ()) +
                                               ": No such file or directory (os error 2)"))
      << e.error().text();

  write_text(templ(), "a = 1\n");
  fs::remove(pub());
  auto f = merge_public_toml_with_template_defaults(pub(), templ());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(is_located(f.error().text(), "read public " + quoted_form(pub()) +
                                               ": No such file or directory (os error 2)"));

  // the syntax message never carries the offending line
  auto g = merge("[redis]\npassword = topsecretvalue\n", "a = 1\n");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().text().find("topsecretvalue"), std::string::npos) << g.error().text();
}

TEST(PrettyTomlTest, ReadsBackToTheSameData) {
  const char* doc = R"(
"key with space" = "v"
z = 1979-05-27T07:32:00Z
d = 1979-05-27
t = 07:32:00
f = 1.0
big = 1e300
neg = -0.5
inf = inf
arr = [[1, 2], ["a"], []]
inline = { b = 1, a = { c = "x" } }
[[points]]
x = 1
[[points]]
y = "two"
[sec."odd.key"]
k = 'lit\eral'
[sec.Upper]
m = true
[empty]
)";
  toml::table in = toml::parse(doc);
  std::string text = toml_text::pretty(in);
  toml::table back = toml::parse(text);
  EXPECT_EQ(in, back) << text;
  // plain values before sub-tables, each group ascending
  EXPECT_LT(text.find("arr = "), text.find("z = "));
  EXPECT_LT(text.find("z = "), text.find("\n[empty]\n"));
  EXPECT_LT(text.find("\n[empty]\n"), text.find("\n[inline]\n"));
  EXPECT_LT(text.find("\n[inline]\n"), text.find("\n[sec]\n"));
}

}  // namespace
}  // namespace orvik::orvikconfig::testing
