// What parsing fills in, and which command lines end inside the parser. The statuses and texts as the
// program prints them are checked in the integration tests.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "command_line.h"

using namespace orvik::cli;

namespace {

// Takes the arguments by value and puts a program path in front as argv[0], so each test passes
// only what follows the program name. The help text names the program after this path's last part,
// which the "Usage: orvik_cli" checks below rely on.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/orvik/orvik_cli");
  return parse_command_line(args);
}

// Returns the parsed Cli, or records a failure with the exit status and error text and returns a
// default Cli. The test then keeps running, and its field checks fail against the empty fields.
Cli parsed(const std::vector<std::string>& args) {
  auto r = parse(args);
  if (auto* e = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "parse ended with " << e->status << ": " << e->err;
    return {};
  }
  return std::get<Cli>(r);
}

// Is the reverse of parsed: it returns the ParseExit. When parsing succeeds, it records a failure
// and returns a default ParseExit, whose status and texts then fail the checks.
ParseExit ended(const std::vector<std::string>& args) {
  auto r = parse(args);
  if (!std::holds_alternative<ParseExit>(r)) {
    ADD_FAILURE() << "parse succeeded";
    return {};
  }
  return std::get<ParseExit>(r);
}

// Pulls one subcommand record out of the Cli's optional variant. A missing subcommand or a
// different one is a failure, and a default Args comes back.
template <typename Args>
Args sub(const Cli& cli) {
  if (!cli.command || !std::holds_alternative<Args>(*cli.command)) {
    ADD_FAILURE() << "other subcommand";
    return {};
  }
  return std::get<Args>(*cli.command);
}

TEST(CommandLine, NothingGivenLeavesEveryFieldEmpty) {
  Cli c = parsed({});
  // With no arguments, every optional field stays unset, including the subcommand.
  EXPECT_FALSE(c.start || c.stop || c.reinitialize || c.command || c.logs || c.lines || c.clean || c.status ||
               c.uninstall || c.install_service || c.root_path || c.reconfigure || c.uninstall_service ||
               c.start_service || c.stop_service);
  // The two plain flags default to false.
  EXPECT_FALSE(c.force || c.purge);
}

TEST(CommandLine, TopLevelOptionsFillTheirFields) {
  // Covers the value forms side by side: attached to a short name ("-spostgres"), joined with "="
  // ("--stop=redis"), and as the next argument. An empty next argument ("--uninstall", "") still
  // counts as a value, and booleans such as -c take an explicit true or false.
  Cli c = parsed({"-spostgres", "--stop=redis", "-r", "mosquitto", "--force", "-g", "-l", "orvik-core", "--lines",
                  "010", "-c", "false", "--status", "all", "--uninstall", "", "--install-service", "/srv/o",
                  "--root-path", "/data", "--reconfigure", "redis", "--uninstall-service", "true",
                  "--start-service=false", "--stop-service", "true"});
  EXPECT_EQ(c.start, "postgres");
  EXPECT_EQ(c.stop, "redis");
  EXPECT_EQ(c.reinitialize, "mosquitto");
  EXPECT_TRUE(c.force);
  EXPECT_TRUE(c.purge);
  EXPECT_EQ(c.logs, "orvik-core");
  EXPECT_EQ(c.lines, 10u);  // decimal, not octal
  EXPECT_EQ(c.clean, false);
  EXPECT_EQ(c.status, "all");
  EXPECT_EQ(c.uninstall, "");
  EXPECT_EQ(c.install_service, "/srv/o");
  EXPECT_EQ(c.root_path, "/data");
  EXPECT_EQ(c.reconfigure, "redis");
  EXPECT_EQ(c.uninstall_service, true);
  EXPECT_EQ(c.start_service, false);
  EXPECT_EQ(c.stop_service, true);
  // The top-level options alone never create a subcommand.
  EXPECT_FALSE(c.command);
}

TEST(CommandLine, ValuesMayHoldAnyUtf8TextAndAttachedDashes) {
  // Holds quotes, a backslash, a newline and multibyte UTF-8 sequences, and each comes back byte
  // for byte.
  const std::string odd = "a \"quoted\" \\ back\nline \xC3\xA9\xE2\x82\xAC";
  EXPECT_EQ(parsed({"--status", odd}).status, odd);
  // A value that starts with a dash is accepted when joined with "=". As a separate argument,
  // "--status -x" is refused in the error table below.
  EXPECT_EQ(parsed({"--status=-x"}).status, "-x");
  EXPECT_EQ(parsed({"-s=-x"}).start, "-x");
  EXPECT_EQ(parsed({"--status="}).status, "");
  // A subcommand name in value position is only a value.
  EXPECT_EQ(parsed({"--status", "reinit"}).status, "reinit");
  // A lone "-" is not an option, so it is taken as the value.
  EXPECT_EQ(parsed({"--status", "-"}).status, "-");
  // The largest 64-bit unsigned value parses exactly; one more is refused below.
  EXPECT_EQ(parsed({"--lines", "18446744073709551615"}).lines, 18446744073709551615u);
}

TEST(CommandLine, SubcommandsFillTheirRecords) {
  // Inside reinit, -V fills the version field, and purge stays false because it was not given.
  ReinitializeArgs r = sub<ReinitializeArgs>(parsed({"reinit", "-n", "orvik-core", "-V", "1.2.3", "--force"}));
  EXPECT_EQ(r.name, "orvik-core");
  EXPECT_EQ(r.version, "1.2.3");
  EXPECT_TRUE(r.force);
  EXPECT_FALSE(r.purge);

  EXPECT_EQ(sub<ReconfigureArgs>(parsed({"reconfigure", "-n", "redis", "-V", "/srv/conf"})).file_path, "/srv/conf");
  // Without -V, the optional file_path of reconfigure stays empty.
  EXPECT_FALSE(sub<ReconfigureArgs>(parsed({"reconfigure", "-n", "redis"})).file_path);

  EXPECT_FALSE(sub<UtilsArgs>(parsed({"utils"})).check_port);
  // 65535 is the largest accepted check port; 65536 is refused below.
  EXPECT_EQ(sub<UtilsArgs>(parsed({"utils", "--check-port", "65535"})).check_port, 65535);

  // A "--value" starting with a dash is accepted because it is joined with "=".
  ModifyArgs m = sub<ModifyArgs>(parsed({"modify", "--name", "redis", "--field", "password", "--value=-5"}));
  EXPECT_EQ(m.name, "redis");
  EXPECT_EQ(m.field, "password");
  EXPECT_EQ(m.value, "-5");

  StartArgs s = sub<StartArgs>(parsed({"start", "-n", "redis", "-v"}));
  EXPECT_EQ(s.name, "redis");
  EXPECT_TRUE(s.verbose);

  UpdateArgs u = sub<UpdateArgs>(parsed({"update", "--name", "orvik-core"}));
  EXPECT_EQ(u.name, "orvik-core");
  // With no --os given, os falls back to "windows", while every optional field stays empty.
  EXPECT_EQ(u.os, "windows");
  EXPECT_FALSE(u.download_only || u.install_dir || u.current_version || u.process_id);
  UpdateArgs full = sub<UpdateArgs>(parsed({"update", "--name", "dispatcher", "--install-dir", "/i", "--current-version",
                                            "1.0", "--process-id", "4294967295", "--download-only", "--os", "linux"}));
  EXPECT_EQ(full.install_dir, "/i");
  EXPECT_EQ(full.current_version, "1.0");
  // 4294967295 is the largest 32-bit unsigned value, and the process id accepts it; one more is
  // refused below.
  EXPECT_EQ(full.process_id, 4294967295u);
  EXPECT_TRUE(full.download_only);
  EXPECT_EQ(full.os, "linux");

  CopyUpdaterArgs cu = sub<CopyUpdaterArgs>(parsed({"copy-updater", "--new-updater", "/t/u", "--install-dir", "/i",
                                                    "--extract-dir", "/t/x", "--lock-path", "/t/l"}));
  EXPECT_EQ(cu.new_updater, "/t/u");
  EXPECT_EQ(cu.install_dir, "/i");
  EXPECT_EQ(cu.extract_dir, "/t/x");
  EXPECT_EQ(cu.lock_path, "/t/l");
}

TEST(CommandLine, TopLevelOptionsBeforeASubcommandAreKept) {
  // Top-level options before the subcommand name are kept. In the table below, the same option
  // after the subcommand's options is refused.
  Cli c = parsed({"--status", "all", "reinit", "-n", "x", "-V", "1"});
  EXPECT_EQ(c.status, "all");
  EXPECT_EQ(sub<ReinitializeArgs>(c).name, "x");
}

// Path fields keep raw bytes that are not valid UTF-8, while text fields such as --status refuse
// such bytes.
TEST(CommandLine, PathsNeedNotBeUtf8) {
  const std::string raw = "/t/\xFF\xFE";
  CopyUpdaterArgs cu = sub<CopyUpdaterArgs>(parsed({"copy-updater", "--new-updater", raw, "--install-dir", "/i",
                                                    "--extract-dir", "/x", "--lock-path", "/l"}));
  EXPECT_EQ(cu.new_updater.native(), raw);
}

// A command line the parser must refuse, paired with a piece its error text must contain.
struct Refused {
  std::vector<std::string> args;
  std::string fragment;  // in the error text
};

TEST(CommandLine, CommandLineErrorsEndWithStatusTwo) {
  // Covers booleans given without a value, with a non-literal value, or twice, numbers in the
  // wrong form or out of range, and repeated options. It also covers values that are missing or
  // look like options, invalid UTF-8, missing required subcommand options, and unknown names.
  // "--lines -1" names the option because -1 reads as an option, while "--lines=-1" gets the range
  // message.
  const std::vector<Refused> cases = {
      {{"--clean"}, "--clean"},
      {{"--clean", "yes"}, "--clean"},
      {{"--clean", "TRUE"}, "--clean"},
      {{"--stop-service", "1"}, "--stop-service"},
      {{"--lines", "ten"}, "invalid digit"},
      {{"--lines", "0x10"}, "invalid digit"},
      {{"--lines", "1e3"}, "invalid digit"},
      {{"--lines", "-1"}, "--lines"},
      {{"--lines=-1"}, "-1 is not in 0 to 18446744073709551615"},
      {{"--lines", "18446744073709551616"}, "is not in 0 to 18446744073709551615"},
      {{"utils", "--check-port", "65536"}, "65536 is not in 0 to 65535"},
      {{"utils", "--check-port=-1"}, "-1 is not in 0 to 65535"},
      {{"utils", "--check-port="}, "--check-port"},
      {{"update", "--name", "x", "--process-id", "4294967296"}, "4294967296 is not in 0 to 4294967295"},
      {{"--status", "a", "--status", "b"}, "--status"},
      {{"--force", "--force"}, "--force"},
      {{"start", "-n", "x", "-v", "-v"}, "--verbose"},
      {{"--status", "-x"}, "--status"},
      {{"--status", "--stop", "redis"}, "--status"},
      {{"--status"}, "--status"},
      {{"--status", "\xFF"}, "UTF-8"},
      {{"modify", "--name", "r", "--field", "f", "--value", "\xC3"}, "UTF-8"},
      {{"reinit", "-n", "postgres"}, "--version"},
      {{"reinit", "-n", "postgres", "-V"}, "--version"},
      {{"reinit", "-n", "x", "-V", "1", "--status", "all"}, "--status"},
      {{"copy-updater", "--new-updater", "", "--install-dir", "/i", "--extract-dir", "/x", "--lock-path", "/l"},
       "--new-updater"},
      {{"copy-updater", "--new-updater=", "--install-dir", "/i", "--extract-dir", "/x", "--lock-path", "/l"},
       "--new-updater"},
      {{"copy-updater", "--new-updater", "/u", "--install-dir", "/i", "--extract-dir", "/x"}, "--lock-path"},
      {{"modify", "--name", "r", "--field", "f"}, "--value"},
      {{"update"}, "--name"},
      {{"reinit", "-n", "a", "-V", "1", "utils"}, "utils"},
      {{"extra"}, "extra"},
      {{"--nosuch"}, "--nosuch"},
      {{"help", "nosuch"}, "nosuch"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets around each argument keep empty arguments and spaces visible in the trace.
    for (const auto& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    ParseExit e = ended(c.args);
    // Every refusal exits with 2, writes nothing to standard output, and points to --help in the
    // error text.
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_NE(e.err.find(c.fragment), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("--help"), std::string::npos) << "hint to ask for help";
  }
}

TEST(CommandLine, HelpAndVersionEndWithStatusZeroOnStandardOutput) {
  // At top level, -V prints the program's version line on standard output.
  ParseExit version = ended({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "orvik_cli v1.0.7\n");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"--status", "all", "--help"}}) {
    ParseExit help = ended(args);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find("About"), std::string::npos);
    EXPECT_NE(help.out.find("Usage: orvik_cli"), std::string::npos) << "named by the file it was started under";
    EXPECT_NE(help.out.find("Number of trailing log lines to return (0 = all). Used with --logs. Optional: omit "
                            "from the request when unset; the bus defaults to 100"),
              std::string::npos);
    EXPECT_NE(help.out.find("copy-updater"), std::string::npos);
  }

  // Asking for a subcommand's help, in either form, gives only that subcommand's usage, without
  // the top-level About text.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"reinit", "--help"}, {"help", "reinit"}}) {
    ParseExit help = ended(args);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: orvik_cli reinit"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Delete service data instead of backing it up"), std::string::npos);
    EXPECT_EQ(help.out.find("About"), std::string::npos);
  }
  // -V inside reinit is its version option, not the program's.
  EXPECT_EQ(sub<ReinitializeArgs>(parsed({"reinit", "-n", "a", "-V", "2"})).version, "2");
}

}  // namespace
