// Nginx: fetch, probe with "-v", the runtime tree and the main configuration filled from the template.
#include <gtest/gtest.h>

#include "common/path_text.h"
#include "common/text.h"
#include "dependency/nginx.h"
#include "logging/log.h"
#include "support/processes.h"
#include "unit/dependency/dep_test_util.h"

using namespace orvik;
using namespace deptest;
using dependency::DependencyState;
using dependency::Nginx;

namespace {

// Each placeholder appears inside a directive and again in the comment line, beside $log_pathx and
// $other. filled() expects $log_pathx to become the value followed by "x" and $other to stay as
// written, so a known placeholder is replaced wherever its text starts and an unknown one is left
// alone.
constexpr const char* kTemplate =
    "pid \"$pid_path/logs/nginx.pid\";\n"
    "error_log \"$log_path/serverapp.log\";\n"
    "include \"$conf_path/run.conf\";\n"
    "# $log_path $pid_path $conf_path $log_pathx $other\n";

// All three placeholders take the same value, the runtime directory. For v = /r the last line
// reads "# /r /r /r /rx $other".
std::string filled(const std::string& v) {
  return "pid \"" + v + "/logs/nginx.pid\";\nerror_log \"" + v + "/serverapp.log\";\ninclude \"" + v +
         "/run.conf\";\n# " + v + " " + v + " " + v + " " + v + "x $other\n";
}

// Where the stand-ins record their arguments: they run as the components' account.
fs::path records(const DepEnv& env) { return orvik::testing::account_writable_dir(env.root() / "records"); }

// A stand-in nginx package in the asset directory: an executable that records its arguments in the
// records directory beside the root's assets, and conf/.
void fake_nginx(const fs::path& asset, const std::string& exe = "nginx") {
  // For an asset directory at <root>/assets/nginx, two parent_path steps reach <root>, which gives
  // the same directory that records(env) names.
  const fs::path rec = orvik::testing::account_writable_dir(asset.parent_path().parent_path() / "records");
  // Each run appends its arguments as one line, so a single probe leaves "-v\n" and a missing args
  // file means the script never ran.
  write_script(asset / exe, "echo \"$@\" >> \"" + (rec / "args").string() + "\"\n");
  write_text(asset / "conf/mime.types", "types {}\n");
  write_text(asset / "conf/nginx.conf", "debian default\n");
}

// This is where prepare looks for the template; the failure log in MissingTemplateStillSucceeds
// names ./conf/nginx/.
void install_template(const fs::path& root, const std::string& text = kTemplate) {
  write_text(root / "conf/nginx/nginx.conf", text);
}

}  // namespace

// nginx.conf and run.conf are filled by the shared one-pass replacement.
TEST(NginxText, Placeholders) {
  using text::replace_placeholders;
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"a $x b $x", "a 1 b 1"},
      {"$x$y$x", "1221"},
      {"no placeholder", "no placeholder"},
      {"$", "$"},
      {"$xy", "1y"},
  };
  // Replacement is a single pass: "$xy" becomes "1y", and a lone "$" with nothing to match stays
  // as it is.
  for (const auto& c : cases) {
    EXPECT_EQ(replace_placeholders(c.text, {{"$x", "1"}, {"$y", "22"}}), c.expected) << c.text;
  }
  // An inserted value is never expanded again.
  EXPECT_EQ(replace_placeholders("$x $y", {{"$x", "$y"}, {"$y", "Y"}}), "$y Y");
  // Only the separators change; the "." segment is kept as it is.
  EXPECT_EQ(dependency::forward_slashes("C:\\svc\\.\\runtime\\orvik-web-app"), "C:/svc/./runtime/orvik-web-app");
}

// Spaces, braces, semicolons and single quotes pass unchanged and a backslash is doubled. A double
// quote, a "$", a newline, a tab or the byte \xff makes the whole path refused as InvalidInput.
TEST(NginxText, QuotedPaths) {
  using dependency::nginx_quoted_path;
  EXPECT_EQ(*nginx_quoted_path("/srv/orvik/./runtime/orvik-web-app"), "/srv/orvik/./runtime/orvik-web-app");
  EXPECT_EQ(*nginx_quoted_path("/srv/with space/{x};'y'"), "/srv/with space/{x};'y'");
  EXPECT_EQ(*nginx_quoted_path("/srv/a\\b"), "/srv/a\\\\b");
  for (const std::string& bad : std::vector<std::string>{"/srv/a\"b", "/srv/$root", "/srv/a\nb", "/srv/a\tb", "/srv/\xff"}) {
    auto r = nginx_quoted_path(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  }
}

TEST(Nginx, PreparesTheRuntimeTree) {
  DepEnv env;
  env.serve();
  fake_nginx(env.root() / "assets/nginx");
  install_template(env.root());
  // The asset directory existed at construction: prepared already, so no probe runs, but a runtime
  // directory without its tree still gets one.
  Nginx nginx(env.root());
  // The asset directory existed before construction, so the state is Prepared at once.
  EXPECT_EQ(nginx.state(), DependencyState::Prepared);
  // The "./" segment is kept: the filled configuration names the path exactly as given.
  fs::path runtime = env.root() / "./runtime/orvik-web-app";
  log::Capture cap;
  auto st = nginx.prepare(runtime);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(cap.contains(log::Level::Trace, "This instance is already running"));
  // No probe ran and no request reached the server, yet prepare still built conf/, temp/ and logs/
  // and filled nginx.conf.
  EXPECT_FALSE(fs::exists(records(env) / "args"));
  EXPECT_EQ(read_text(runtime / "conf/mime.types"), "types {}\n");
  EXPECT_TRUE(fs::is_directory(runtime / "temp"));
  EXPECT_TRUE(fs::is_directory(runtime / "logs"));
  EXPECT_EQ(read_text(runtime / "conf/nginx.conf"), filled(runtime.string()));
  EXPECT_EQ(env.server().total_requests(), 0);

  // With the tree in place nothing is rewritten.
  write_text(runtime / "conf/nginx.conf", "kept");
  // A second prepare finds the tree in place, so nginx.conf keeps the text the test wrote.
  ASSERT_TRUE(nginx.prepare(runtime).ok());
  EXPECT_EQ(read_text(runtime / "conf/nginx.conf"), "kept");
}

TEST(Nginx, FirstPreparationFetchesProbesAndOverwrites) {
  DepEnv env;
  fs::path pkg = env.repo_file("nginx", "nginx-1.27.0_orvik.tar.gz");
  fs::create_directories(pkg.parent_path());
  pmtest::write_tar_gz(pkg, {{"nginx", "#!/bin/sh\necho \"$@\" >> \"" + (records(env) / "args").string() + "\"\n", AE_IFREG, 0755},
                             {"conf/mime.types", "types {}\n"},
                             {"conf/nginx.conf", "debian default\n"}});
  add_checksum(pkg);
  env.serve();
  install_template(env.root());
  Nginx nginx(env.root());
  // Nothing is under the asset directory yet, so the package must be fetched from the served
  // repository on the first prepare.
  EXPECT_EQ(nginx.state(), DependencyState::NotPrepared);
  // A runtime directory whose name holds backslashes: the Windows form turns them into slashes.
  fs::path runtime = env.root() / "C:\\svc\\.\\runtime\\orvik-web-app";
  log::Capture cap;
  auto st = nginx.prepare(runtime);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(nginx.state(), DependencyState::Prepared);
  EXPECT_TRUE(cap.contains(log::Level::Info, "Nginx not found ..."));
  EXPECT_TRUE(cap.contains(log::Level::Trace, "found nginx.exe"));
  EXPECT_TRUE(cap.contains(
      log::Level::Trace,
      "dependency: nginx: prepare_configuration: nginx.conf has already existed in nginx \"runtime\" -- overwriting"));
  EXPECT_TRUE(cap.contains(log::Level::Trace,
                           "dependency: nginx: prepare_configurations: writing configurations to nginx.conf"));
  // After the fetch the executable was probed exactly once, with -v.
  EXPECT_EQ(read_text(records(env) / "args"), "-v\n");
  // Only the backslashed part turns into slashes. The root keeps its own form, and the "." segment
  // survives here too.
  EXPECT_EQ(read_text(runtime / "conf/nginx.conf"),
            filled(env.root().string() + "/C:/svc/./runtime/orvik-web-app"));
}

TEST(Nginx, MissingTemplateStillSucceeds) {
  DepEnv env;
  env.serve();
  Nginx nginx(env.root());
  fake_nginx(nginx.path());
  fs::path runtime = env.root() / "runtime/orvik-web-app";
  log::Capture cap;
  // Without a template prepare still succeeds and reaches Prepared; it only logs that nginx.conf
  // was not found.
  ASSERT_TRUE(nginx.prepare(runtime).ok());
  EXPECT_EQ(nginx.state(), DependencyState::Prepared);
  EXPECT_TRUE(cap.contains(log::Level::Trace,
                           "dependency: nginx: prepare_configuration: nginx.conf not found at ./conf/nginx/"));
  // Only the package's copy is there: no configuration was generated.
  EXPECT_EQ(read_text(runtime / "conf/nginx.conf"), "debian default\n");
}

TEST(Nginx, Failures) {
  DepEnv env;
  env.serve();
  install_template(env.root());
  {
    // Nothing in the repository.
    Nginx nginx(env.root());
    // A failed fetch leaves the state at NotPrepared.
    EXPECT_FALSE(nginx.prepare(env.root() / "runtime").ok());
    EXPECT_EQ(nginx.state(), DependencyState::NotPrepared);
  }
  {
    Nginx nginx(env.root());
    fs::create_directories(nginx.path());
    auto st = nginx.prepare(env.root() / "runtime");
    ASSERT_FALSE(st.ok());
    // The asset directory exists but holds no executable. The error names the exact path that was
    // missing.
    EXPECT_EQ(st.error().message, "Asset not found at location " + (nginx.path() / "nginx").string());
  }
  {
    Nginx nginx(env.root());
    fake_nginx(nginx.path());
    ::chmod((nginx.path() / "nginx").c_str(), 0644);
    log::Capture cap;
    // A package whose executable lacks the execute bit fails the probe with a warning, and no
    // runtime directory is created.
    auto st = nginx.windows_prepare(env.root() / "runtime");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "Attempt to run nginx.exe failed");
    EXPECT_TRUE(cap.contains(log::Level::Warn, "nginx.exe is not executable."));
    EXPECT_FALSE(fs::exists(env.root() / "runtime"));
    ::chmod((nginx.path() / "nginx").c_str(), 0755);
  }
  {
    // A runtime directory that nginx would read differently is refused; nothing is generated.
    Nginx nginx(env.root());
    fs::path runtime = env.root() / "run$time";
    auto st = nginx.prepare(runtime);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoErrorKind::InvalidInput);
    // The "$" in the path is refused. The runtime tree was still made, but nginx.conf there is
    // only the package's copy, never a filled template.
    EXPECT_EQ(read_text(runtime / "conf/nginx.conf"), "debian default\n");
  }
  {
    // The runtime tree cannot be made (a file where the runtime directory should be).
    Nginx nginx(env.root());
    write_text(env.root() / "blocked", "x");
    // A plain file sits where the runtime directory should go, so making the tree fails.
    EXPECT_FALSE(nginx.prepare(env.root() / "blocked").ok());
  }
}

TEST(Nginx, LinuxForm) {
  DepEnv env;
  env.serve();
  install_template(env.root());
  Nginx nginx(env.root(), SupportedOsType::Linux);
  fake_nginx(nginx.path(), "sbin/nginx");
  // Reached through a link: the configuration names the resolved directory.
  fs::create_directories(env.root() / "real");
  fs::create_symlink(env.root() / "real", env.root() / "link");
  // The executable is under sbin/ in the Linux form. An instance built after the files exist
  // starts as Prepared.
  Nginx fresh(env.root(), SupportedOsType::Linux);
  ASSERT_EQ(fresh.state(), DependencyState::Prepared);
  log::Capture cap;
  auto st = fresh.linux_prepare(env.root() / "link");
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(cap.contains(log::Level::Trace, "found nginx executable"));
  EXPECT_EQ(read_text(records(env) / "args"), "-v\n");
  // The Linux form keeps its logs under tmp/logs, and the configuration names the link's resolved
  // target, not the link.
  EXPECT_TRUE(fs::is_directory(env.root() / "real/tmp/logs"));
  EXPECT_EQ(read_text(env.root() / "real/conf/nginx.conf"), filled(fs::canonical(env.root() / "real").string()));
  EXPECT_EQ(*fresh.get_executable_path(), nginx.path() / "sbin/nginx");

  // Once the executable is removed, the next preparation fails with NotFound even though the state
  // was Prepared.
  fs::remove(nginx.path() / "sbin/nginx");
  st = fresh.linux_prepare(env.root() / "link");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::NotFound);
}

TEST(Nginx, UnsupportedSystem) {
  DepEnv env;
  env.serve();
  Nginx nginx(env.root(), SupportedOsType::NotSupported);
  fake_nginx(nginx.path());
  // On an unsupported system prepare fails before touching the runtime directory. The state
  // becomes UnsupportedOs, and get_executable_path fails with the same message.
  auto st = nginx.prepare(env.root() / "runtime");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::Unsupported);
  EXPECT_EQ(st.error().message, "Unsupported OS");
  EXPECT_EQ(nginx.state(), DependencyState::UnsupportedOs);
  auto exe = nginx.get_executable_path();
  ASSERT_FALSE(exe.ok());
  EXPECT_EQ(exe.error().message, "Unsupported OS");
  EXPECT_FALSE(fs::exists(env.root() / "runtime"));
}
