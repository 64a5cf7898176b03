// The shared rules for each kind of value, on the edges that matter: what a file would read as a comment or a
// second word, what a C string would cut short, what the database would cut to its name length.
#include "component/values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using orvik::component::check_values;
using orvik::component::value_problem;
using orvik::component::ValueKind;

TEST(Values, EachKindRefusesWhatItsPlacesCannotTakeWhole) {
  const std::string nul = std::string("abc") + '\0' + "def";
  struct Row {
    ValueKind kind;
    std::string value;
    std::string problem;  // "" when taken
  };
  const Row rows[] = {
      {ValueKind::Secret, "p#ss 'w\"ord\\$", ""},
      {ValueKind::Secret, "", ""},
      {ValueKind::Secret, nul, "holds a control character"},
      {ValueKind::Secret, "x\ny", "holds a control character"},
      {ValueKind::Secret, "x\x7fy", "holds a control character"},
      {ValueKind::Text, "_", ""},
      {ValueKind::Text, "*.example.com www.example.com", ""},
      {ValueKind::Text, "x\ty", "holds a control character"},
      {ValueKind::Text, std::string(8192, 'w'), ""},  // nothing reads it: no bound of its own
      {ValueKind::Host, "127.0.0.1", ""},
      {ValueKind::Host, "::", ""},
      {ValueKind::Host, "db.example", ""},
      {ValueKind::Host, "", "is empty"},
      {ValueKind::Host, "#x", "holds a '#'"},
      {ValueKind::Host, "127.0.0.1#x", "holds a '#'"},
      {ValueKind::Host, " 127.0.0.1", "holds a blank"},
      {ValueKind::Host, "127.0.0.1 ", "holds a blank"},
      {ValueKind::Host, "127.0.0.1\t", "holds a control character"},
      {ValueKind::Name, "orvik db", ""},
      {ValueKind::Name, std::string(63, 'n'), ""},
      {ValueKind::Name, std::string(64, 'n'), "is longer than 63 bytes"},
      {ValueKind::Name, "", "is empty"},
      {ValueKind::Name, "orvik" + std::string(1, '\0'), "holds a control character"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.kind));
    SCOPED_TRACE(r.value);
    EXPECT_EQ(value_problem(r.kind, r.value), r.problem);
  }
}

// A host is taken only in a form that the servers' files, their clients and the service's checks all read
// alike: an address (IPv6 without the brackets a URL would put around it) or a host name, never an option,
// a URL, a path or an address with a port.
TEST(Values, AHostIsAnAddressOrAHostName) {
  const std::string not_a_host = "is neither an IPv4 or IPv6 address (written without brackets) nor a host name";
  const std::string label63(63, 'a');
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Row {
    std::string host;
    bool taken;
  };
  const Row rows[] = {
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"::ffff:127.0.0.1", true},
      {"localhost", true},
      {"LocalHost", true},
      {"db.example", true},
      {"db-1.example.org", true},
      {"x", true},
      {"1x.example", true},
      {label63 + ".example", true},
      {name253, true},
      {"[::1]", false},
      {"[::1]:1883", false},
      {"-h", false},
      {"-x.example", false},
      {"db-.example", false},
      {"mqtt://127.0.0.1:1883", false},
      {"redis://127.0.0.1", false},
      {"127.0.0.1:6379", false},
      {"localhost:1883", false},
      {"/var/run/postgresql", false},
      {"a/b", false},
      {"db_1.example", false},
      {"a..b", false},
      {".example", false},
      {"example.", false},
      {"127.1", false},
      {"1.2.3.4.5", false},
      {"256.0.0.1", false},
      {"12345", false},
      {"fe80::1%lo", false},
      {"::1::2", false},
      {"h\xc3\xa9.example", false},
      {label63 + "a.example", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host);
    EXPECT_EQ(value_problem(ValueKind::Host, r.host), r.taken ? "" : not_a_host);
  }
}

// Every kind has a length bound of its own: what the database takes of a name, what DNS takes of a host name,
// and for a password a few KiB, so that no value makes a request the database exchange refuses. Past it the
// refusal names the bound, whatever else the value holds; up to it the value is judged by its form.
TEST(Values, EachKindHasALengthBoundThatTheRefusalNames) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Row {
    ValueKind kind;
    std::string value;
    std::string problem;  // "" when taken
  };
  const Row rows[] = {
      {ValueKind::Secret, std::string(4096, 'p'), ""},
      {ValueKind::Secret, std::string(4097, 'p'), "is longer than 4096 bytes"},
      {ValueKind::Secret, std::string(300000, 'p'), "is longer than 4096 bytes"},
      {ValueKind::Secret, std::string(4097, '\n'), "is longer than 4096 bytes"},
      {ValueKind::Secret, std::string(4095, 'p') + "\n", "holds a control character"},
      {ValueKind::Name, std::string(63, 'n'), ""},
      {ValueKind::Name, std::string(300000, 'n'), "is longer than 63 bytes"},
      {ValueKind::Host, name253, ""},
      {ValueKind::Host, name253 + "b", "is longer than 253 bytes"},
      {ValueKind::Host, std::string(300000, '#'), "is longer than 253 bytes"},
      {ValueKind::BoundHost, name253 + "b", "is longer than 253 bytes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.kind));
    SCOPED_TRACE(r.value.size());
    EXPECT_EQ(value_problem(r.kind, r.value), r.problem);
  }
  const auto st = check_values("postgres: ", {{"dbuser", ValueKind::Name, "orvik"},
                                              {"dbpassword", ValueKind::Secret, std::string(300000, 'p')}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, orvik::IoErrorKind::InvalidInput);
  EXPECT_EQ(st.error().message, "postgres: dbpassword is longer than 4096 bytes");
}

// A host a server binds is taken as bind() on this machine takes it: a wildcard, an address of the machine
// (any of the loopback range included) or a name that resolves to one. IPv6 is bound IPv6-only, as Redis and
// the broker bind it, so an IPv4-mapped address is refused; so is a link-local one without its interface.
TEST(Values, ABoundHostIsOneAServerHereCanBind) {
  struct Row {
    std::string host;
    std::string problem;  // "" when taken; else how the problem begins
  };
  const Row rows[] = {
      {"127.0.0.1", ""},
      {"127.0.0.2", ""},
      {"0.0.0.0", ""},
      {"::", ""},
      {"::1", ""},
      {"localhost", ""},
      {"::ffff:127.0.0.1", "cannot be bound here: ::ffff:127.0.0.1 is an IPv4-mapped address"},
      {"fe80::1", "cannot be bound here: fe80::1 is a link-local address without the interface it is on"},
      {"203.0.113.1", "cannot be bound here: 203.0.113.1 is not an address of this machine"},
      {"nowhere.invalid", "cannot be bound here: cannot resolve nowhere.invalid: "},
      {"[::1]", "is neither an IPv4 or IPv6 address"},
      {"-h", "is neither an IPv4 or IPv6 address"},
      {"", "is empty"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host);
    const std::string problem = value_problem(ValueKind::BoundHost, r.host);
    if (r.problem.empty())
      EXPECT_EQ(problem, "");
    else
      EXPECT_EQ(problem.rfind(r.problem, 0), 0u) << problem;
  }
}

TEST(Values, TheFirstRefusedValueIsNamedTextsBeforePorts) {
  EXPECT_TRUE(check_values("c: ", {{"host", ValueKind::Host, "127.0.0.1"}}, {{"port", 1}, {"dbport", 65535}}).ok());
  auto st = check_values("c: ", {{"host", ValueKind::Host, "h"}, {"password", ValueKind::Secret, "a\nb"}},
                         {{"port", 0}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, orvik::IoErrorKind::InvalidInput);
  EXPECT_EQ(st.error().message, "c: password holds a control character");
  st = check_values("c: ", {}, {{"port", 80}, {"dbport", 70000}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "c: dbport 70000 is out of range (1-65535)");
}

// Judging a change: a value equal to the one in force before it is checked for its form only, so a host that
// cannot be bound right now refuses no change of another value; a new value is asked of the machine, and a
// kept value of a wrong form is refused still.
TEST(Values, AKeptValueIsCheckedForItsFormOnlyANewOneAlsoByTheMachine) {
  struct Row {
    const char* what;
    std::string value;
    std::optional<std::string> before;  // none: no value in force
    std::string problem;                // "" when taken; else how the problem begins
  };
  const Row rows[] = {
      {"kept, not bindable here", "203.0.113.1", "203.0.113.1", ""},
      {"kept name, not resolvable", "nowhere.invalid", "nowhere.invalid", ""},
      {"new, not bindable here", "203.0.113.1", "127.0.0.1", "h cannot be bound here: "},
      {"new after an unbindable one", "203.0.113.2", "203.0.113.1", "h cannot be bound here: "},
      {"no value in force", "203.0.113.1", std::nullopt, "h cannot be bound here: "},
      {"kept, of a wrong form", "[::1]", "[::1]", "h is neither an IPv4 or IPv6 address"},
      {"new and bindable", "127.0.0.1", "203.0.113.1", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const orvik::Status st = check_values("", {{"h", ValueKind::BoundHost, r.value, r.before ? &*r.before : nullptr},
                                        {"password", ValueKind::Secret, "pw"}});
    if (r.problem.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text().rfind(r.problem, 0), 0u) << st.error().text();
    }
  }
}

}  // namespace
