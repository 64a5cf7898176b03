/*
 * Tests parse_json_body against each API request body, in both object form and array form, along
 * with debug_form, json_debug_form and error_response_body. Every parse goes through outcome,
 * which turns success or failure into a single string, so each case pins down the exact debug form
 * or the exact message and position. A position gives the line and the column of the last
 * character read; for example, "{}" fails at column 2 on the closing brace, and empty input
 * reports column 0. The tables cover defaults and nulls, field-rule faults, syntax faults, skipped
 * unknown values, and nesting ten thousand levels deep.
 */
#include "api/json_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace orvik::api {
namespace {

// "ok: <debug form>" or "err: <message at line L column C>".
template <typename T>
std::string outcome(std::string_view text) {
  // A success prints the parsed body's debug form, and a failure prints the error text with its
  // position. Both outcomes therefore compare as plain strings.
  auto r = parse_json_body<T>(text);
  if (r.ok()) return "ok: " + debug_form(*r.value);
  return "err: " + r.error.text();
}

// A table row: what names the case in a failure message, read parses the input for one body type,
// and expected is the full string outcome must produce.
struct Case {
  const char* what;
  std::function<std::string(std::string_view)> read;
  std::string input;
  std::string expected;
};

// These are instances of the function template outcome. Each one converts to the std::function in
// Case, so each row chooses its body type through this field.
const auto kStatus = outcome<StatusAPIResquestBody>;
const auto kUninstall = outcome<UninstallAPIResquestBody>;
const auto kStart = outcome<StartAPIResquestBody>;
const auto kLogs = outcome<LogAPIRequestBody>;
const auto kReinit = outcome<ReinitAPIResquestBody>;
const auto kReconf = outcome<ReconfigureAPIRequestBody>;
const auto kModify = outcome<ModifyAPIResquestBody>;

// EXPECT_EQ is used instead of ASSERT_EQ, so one failing row does not stop the rest. Each failure
// prints the row's name and input.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.input), c.expected) << c.what << ": " << c.input;
  }
}

// Object form: unknown keys are skipped even when repeated, escapes in keys are resolved before
// the key is matched against field names, null in an optional field means None, and fields that
// are absent take their defaults. For example, lines becomes 100, and force and purge become
// false.
TEST(JsonReader, RecordsInObjectFormWithDefaults) {
  run_table({
      {"plain", kStatus, R"({"name":"redis"})", R"(ok: StatusAPIResquestBody { name: "redis" })"},
      {"unknown key skipped", kStatus, R"({"name":"redis","extra":[1,2]})",
       R"(ok: StatusAPIResquestBody { name: "redis" })"},
      {"unknown key twice", kStatus, R"({"x":1,"x":{"y":[null]},"name":"a"})",
       R"(ok: StatusAPIResquestBody { name: "a" })"},
      {"escaped key", kStatus, R"({"n\u0061me":"redis"})", R"(ok: StatusAPIResquestBody { name: "redis" })"},
      {"whitespace", kUninstall, " \r\n\t{ \"name\" : \"mosquitto\" } \n",
       R"(ok: UninstallAPIResquestBody { name: "mosquitto" })"},
      {"escapes in value", kStatus, R"({"name":"a\"b\\c\/\n\u00e9\ud83d\ude00"})",
       "ok: StatusAPIResquestBody { name: \"a\\\"b\\\\c/\\n\xC3\xA9\xF0\x9F\x98\x80\" }"},
      {"verbose absent", kStart, R"({"name":"redis"})", R"(ok: StartAPIResquestBody { name: "redis", verbose: None })"},
      {"verbose null", kStart, R"({"name":"redis","verbose":null})",
       R"(ok: StartAPIResquestBody { name: "redis", verbose: None })"},
      {"verbose false", kStart, R"({"verbose":false,"name":"redis"})",
       R"(ok: StartAPIResquestBody { name: "redis", verbose: Some(false) })"},
      {"lines default", kLogs, R"({"name":"redis"})", R"(ok: LogAPIRequestBody { name: "redis", lines: 100 })"},
      {"lines given", kLogs, R"({"name":"redis","lines":0})", R"(ok: LogAPIRequestBody { name: "redis", lines: 0 })"},
      {"lines max", kLogs, R"({"name":"redis","lines":18446744073709551615})",
       R"(ok: LogAPIRequestBody { name: "redis", lines: 18446744073709551615 })"},
      {"reinit defaults", kReinit, R"({"name":"orvik-core"})",
       R"(ok: ReinitAPIResquestBody { name: "orvik-core", version: None, force: false, purge: false })"},
      {"reinit version null", kReinit, R"({"name":"orvik-core","version":null})",
       R"(ok: ReinitAPIResquestBody { name: "orvik-core", version: None, force: false, purge: false })"},
      {"reinit all", kReinit, R"({"purge":true,"force":true,"version":"1.2.3","name":"postgres"})",
       R"(ok: ReinitAPIResquestBody { name: "postgres", version: Some("1.2.3"), force: true, purge: true })"},
      {"reconfigure", kReconf, R"({"name":"redis","file_path":"/srv/conf"})",
       R"(ok: ReconfigureAPIRequestBody { name: "redis", file_path: Some("/srv/conf") })"},
      {"reconfigure no path", kReconf, R"({"name":"redis"})",
       R"(ok: ReconfigureAPIRequestBody { name: "redis", file_path: None })"},
      {"modify", kModify, R"({"name":"redis","field":"port","value":"6380"})",
       R"(ok: ModifyAPIResquestBody { name: "redis", field: "port", value: "6380" })"},
  });
}

TEST(JsonReader, ArrayForm) {
  run_table({
      {"logs two", kLogs, R"(["redis", 20])", R"(ok: LogAPIRequestBody { name: "redis", lines: 20 })"},
      {"logs default", kLogs, R"(["redis"])", R"(ok: LogAPIRequestBody { name: "redis", lines: 100 })"},
      {"logs empty", kLogs, "[]",
       "err: invalid length 0, expected struct LogAPIRequestBody with 2 elements at line 1 column 2"},
      {"logs extra", kLogs, R"(["redis",20,5])", "err: trailing characters at line 1 column 13"},
      {"start short", kStart, R"(["redis"])",
       "err: invalid length 1, expected struct StartAPIResquestBody with 2 elements at line 1 column 9"},
      {"start null", kStart, R"(["redis",null])", R"(ok: StartAPIResquestBody { name: "redis", verbose: None })"},
      {"start true", kStart, R"(["redis",true])",
       R"(ok: StartAPIResquestBody { name: "redis", verbose: Some(true) })"},
      {"status empty", kStatus, "[]",
       "err: invalid length 0, expected struct StatusAPIResquestBody with 1 element at line 1 column 2"},
      {"uninstall empty", kUninstall, "[ ]",
       "err: invalid length 0, expected struct UninstallAPIResquestBody with 1 element at line 1 column 3"},
      {"reinit short", kReinit, R"(["orvik-core"])",
       "err: invalid length 1, expected struct ReinitAPIResquestBody with 4 elements at line 1 column 14"},
      {"reinit defaults", kReinit, R"(["orvik-core",null])",
       R"(ok: ReinitAPIResquestBody { name: "orvik-core", version: None, force: false, purge: false })"},
      {"reinit force", kReinit, R"(["orvik-core","1.2",true])",
       R"(ok: ReinitAPIResquestBody { name: "orvik-core", version: Some("1.2"), force: true, purge: false })"},
      {"reconfigure short", kReconf, R"(["redis"])",
       "err: invalid length 1, expected struct ReconfigureAPIRequestBody with 2 elements at line 1 column 9"},
      {"modify short", kModify, R"(["redis","port"])",
       "err: invalid length 2, expected struct ModifyAPIResquestBody with 3 elements at line 1 column 16"},
      {"modify", kModify, R"(["redis","port","6380"])",
       R"(ok: ModifyAPIResquestBody { name: "redis", field: "port", value: "6380" })"},
      {"trailing comma", kStart, R"(["redis",])", "err: trailing comma at line 1 column 10"},
      {"missing comma", kStart, R"(["redis" true])", "err: expected `,` or `]` at line 1 column 10"},
      {"unclosed", kStart, R"(["redis")", "err: EOF while parsing a list at line 1 column 8"},
      {"unclosed after comma", kStart, R"(["redis",)", "err: EOF while parsing a value at line 1 column 9"},
      {"extra then comma", kStatus, R"(["redis",])", "err: trailing comma at line 1 column 10"},
  });
}

// Field-rule faults: a missing field is reported at the closing brace, and the first missing field
// in declaration order is the one named. A duplicate is reported right after its repeated key is
// read. In `{"name":"redis","name":"redis"}` the second key's closing quote is at column 22. An
// earlier null still counts as present.
TEST(JsonReader, RecordRuleFaults) {
  run_table({
      {"missing name", kStatus, "{}", "err: missing field `name` at line 1 column 2"},
      {"missing name multiline", kStatus, "{\r\n}", "err: missing field `name` at line 2 column 1"},
      {"duplicate", kStatus, R"({"name":"redis","name":"redis"})",
       "err: duplicate field `name` at line 1 column 22"},
      {"duplicate null optional", kStart, R"({"name":"redis","verbose":null,"verbose":true})",
       "err: duplicate field `verbose` at line 1 column 40"},
      {"missing field first in order", kModify, R"({"value":"v","field":"port"})",
       "err: missing field `name` at line 1 column 28"},
      {"missing field", kModify, R"({"name":"postgres"})", "err: missing field `field` at line 1 column 19"},
      {"missing value", kModify, R"({"name":"postgres","field":"port"})",
       "err: missing field `value` at line 1 column 34"},
      {"bare string", kStatus, R"("redis")",
       R"(err: invalid type: string "redis", expected struct StatusAPIResquestBody at line 1 column 7)"},
      {"bare number", kLogs, "42", "err: invalid type: integer `42`, expected struct LogAPIRequestBody at line 1 column 2"},
      {"bare null", kReinit, "null", "err: invalid type: null, expected struct ReinitAPIResquestBody at line 1 column 4"},
      {"number for text", kStatus, R"({"name":5})", "err: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"negative for text", kStatus, R"({"name":-5})",
       "err: invalid type: integer `-5`, expected a string at line 1 column 10"},
      {"float for text", kStatus, R"({"name":2.50})",
       "err: invalid type: floating point `2.5`, expected a string at line 1 column 12"},
      {"null for text", kStatus, R"({"name":null})", "err: invalid type: null, expected a string at line 1 column 12"},
      {"bool for text", kStatus, R"({"name":true})",
       "err: invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"list for text", kStatus, R"({"name":["redis"]})",
       "err: invalid type: sequence, expected a string at line 1 column 8"},
      {"map for text", kStatus, R"({"name":{}})", "err: invalid type: map, expected a string at line 1 column 8"},
      {"multiline position", kStatus, "{\n  \"name\": 5\n}",
       "err: invalid type: integer `5`, expected a string at line 2 column 11"},
      {"number for bool", kStart, R"({"name":"redis","verbose":1})",
       "err: invalid type: integer `1`, expected a boolean at line 1 column 27"},
      {"string for bool", kReinit, R"({"name":"orvik-core","force":"yes"})",
       R"(err: invalid type: string "yes", expected a boolean at line 1 column 34)"},
      {"null for flag", kReinit, R"({"name":"orvik-core","purge":null})",
       "err: invalid type: null, expected a boolean at line 1 column 33"},
      {"number for version", kReinit, R"({"name":"orvik-core","version":2})",
       "err: invalid type: integer `2`, expected a string at line 1 column 32"},
      {"lines null", kLogs, R"({"name":"redis","lines":null})",
       "err: invalid type: null, expected u64 at line 1 column 28"},
      {"lines negative", kLogs, R"({"name":"redis","lines":-1})",
       "err: invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {"lines as text", kLogs, R"({"name":"redis","lines":"20"})",
       R"(err: invalid type: string "20", expected u64 at line 1 column 28)"},
      {"lines fraction", kLogs, R"({"name":"redis","lines":1.5})",
       "err: invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {"lines exponent", kLogs, R"({"name":"redis","lines":1e2})",
       "err: invalid type: floating point `100.0`, expected u64 at line 1 column 27"},
      {"lines minus zero", kLogs, R"({"name":"redis","lines":-0})",
       "err: invalid type: floating point `-0.0`, expected u64 at line 1 column 26"},
      {"lines above u64", kLogs, R"({"name":"redis","lines":18446744073709551616})",
       "err: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 44"},
      {"lines out of range", kLogs, R"({"name":"redis","lines":1e400})",
       "err: number out of range at line 1 column 29"},
      {"lines tiny", kLogs, R"({"name":"redis","lines":0.000001})",
       "err: invalid type: floating point `1e-6`, expected u64 at line 1 column 32"},
      {"lines bool", kLogs, R"({"name":"redis","lines":false})",
       "err: invalid type: boolean `false`, expected u64 at line 1 column 29"},
  });
}

// Syntax faults are reported at the last character read. In `{"name":"redis"} x` the body ends at
// column 16, the space is at 17, and the stray x is at 18.
TEST(JsonReader, SyntaxFaults) {
  run_table({
      {"empty", kStatus, "", "err: EOF while parsing a value at line 1 column 0"},
      {"blank", kStatus, "  \n ", "err: EOF while parsing a value at line 2 column 1"},
      {"trailing", kStatus, R"({"name":"redis"} x)", "err: trailing characters at line 1 column 18"},
      {"two values", kStatus, R"({"name":"redis"}{})", "err: trailing characters at line 1 column 17"},
      {"unclosed object", kStatus, R"({"name":"redis")", "err: EOF while parsing an object at line 1 column 15"},
      {"unclosed object after comma", kStatus, R"({"name":"redis",)",
       "err: EOF while parsing a value at line 1 column 16"},
      {"object trailing comma", kStatus, R"({"name":"redis",})", "err: trailing comma at line 1 column 17"},
      {"missing colon", kStatus, R"({"name" "redis"})", "err: expected `:` at line 1 column 9"},
      {"eof before colon", kStatus, R"({"name")", "err: EOF while parsing an object at line 1 column 7"},
      {"missing comma", kStatus, R"({"name":"redis" "x":1})", "err: expected `,` or `}` at line 1 column 17"},
      {"bare key", kStatus, R"({name:"redis"})", "err: key must be a string at line 1 column 2"},
      {"leading comma", kStatus, R"({,"name":"redis"})", "err: key must be a string at line 1 column 2"},
      {"invalid escape", kStatus, R"({"name":"re\qdis"})", "err: invalid escape at line 1 column 13"},
      {"bad hex", kStatus, R"({"name":"\u12G4"})", "err: invalid escape at line 1 column 15"},
      {"short hex", kStatus, R"({"name":"\u12)", "err: EOF while parsing a string at line 1 column 13"},
      {"unclosed string", kStatus, R"({"name":"redis)", "err: EOF while parsing a string at line 1 column 14"},
      {"unclosed escape", kStatus, R"({"name":"redis\)", "err: EOF while parsing a string at line 1 column 15"},
      {"lone leading", kStatus, R"({"name":"\ud800"})", "err: unexpected end of hex escape at line 1 column 16"},
      {"lone leading then escape", kStatus, R"({"name":"\ud800\n"})",
       "err: unexpected end of hex escape at line 1 column 17"},
      {"lone trailing", kStatus, R"({"name":"\udc00"})",
       "err: lone leading surrogate in hex escape at line 1 column 15"},
      {"leading leading", kStatus, R"({"name":"\ud800\ud800"})",
       "err: lone leading surrogate in hex escape at line 1 column 21"},
      {"control character", kStatus, "{\"name\":\"a\tb\"}",
       "err: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"invalid utf8", kStatus, "{\"name\":\"\xff\"}", "err: invalid unicode code point at line 1 column 11"},
      {"invalid utf8 key", kStatus, "{\"\xc0\xaf\":1}", "err: invalid unicode code point at line 1 column 5"},
      {"no value", kStatus, R"({"name":})", "err: expected value at line 1 column 9"},
      {"broken ident", kStatus, R"({"name":tru})", "err: expected ident at line 1 column 12"},
      {"eof in ident", kStart, R"({"name":"a","verbose":nu)", "err: EOF while parsing a value at line 1 column 24"},
      {"not json", kStatus, "redis", "err: expected value at line 1 column 1"},
      {"not null", kStatus, "name=redis", "err: expected ident at line 1 column 2"},
      {"leading zero", kLogs, R"({"name":"redis","lines":01})", "err: invalid number at line 1 column 26"},
      {"dot without digits", kLogs, R"({"name":"redis","lines":1.})", "err: invalid number at line 1 column 27"},
      {"dot at eof", kLogs, R"({"name":"redis","lines":1.)", "err: EOF while parsing a value at line 1 column 26"},
      {"exponent without digits", kLogs, R"({"name":"redis","lines":1e})",
       "err: invalid number at line 1 column 27"},
      {"minus alone", kLogs, R"({"name":"redis","lines":-})", "err: invalid number at line 1 column 26"},
  });
}

TEST(JsonReader, SkippedValuesMustBeWellFormed) {
  run_table({
      {"trailing comma in list", kStatus, R"({"name":"redis","x":[1,]})", "err: expected value at line 1 column 24"},
      {"trailing comma in object", kStatus, R"({"name":"redis","x":{"a":1,}})",
       "err: key must be a string at line 1 column 28"},
      {"missing colon", kStatus, R"({"name":"redis","x":{"a" 1}})", "err: expected `:` at line 1 column 26"},
      {"missing comma", kStatus, R"({"name":"redis","x":[1 2]})", "err: expected `,` or `]` at line 1 column 24"},
      {"leading zero", kStatus, R"({"name":"redis","x":01})", "err: invalid number at line 1 column 22"},
      {"bad exponent", kStatus, R"({"x":1e+,"name":"redis"})", "err: invalid number at line 1 column 9"},
      {"bad literal", kStatus, R"({"x":nul,"name":"redis"})", "err: expected ident at line 1 column 9"},
      {"control character", kStatus, "{\"x\":\"\x01\",\"name\":\"redis\"}",
       "err: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
      {"bad escape", kStatus, R"({"x":"\x","name":"redis"})", "err: invalid escape at line 1 column 8"},
      {"unclosed", kStatus, R"({"name":"redis","x":[{"a":[)", "err: EOF while parsing a list at line 1 column 27"},
      {"unclosed list", kStatus, R"({"name":"redis","x":[1)", "err: EOF while parsing a list at line 1 column 22"},
      {"unclosed object", kStatus, R"({"name":"redis","x":{"a":1)",
       "err: EOF while parsing an object at line 1 column 26"},
      {"mismatched close", kStatus, R"({"name":"redis","x":[1}})", "err: expected `,` or `]` at line 1 column 23"},
      {"lone surrogate is skipped", kStatus, R"({"x":"\udc00","name":"redis"})",
       R"(ok: StatusAPIResquestBody { name: "redis" })"},
      {"well formed", kStatus, R"({"x":{"a":[1,-2.5e3,true,false,null,"s",{}],"b":{}},"name":"redis"})",
       R"(ok: StatusAPIResquestBody { name: "redis" })"},
  });
}

// Ten thousand levels of lists or objects under an unknown key still parse. The prefix
// `{"name":"redis","x":` is 20 characters long, so the unclosed case ends at column 20 + 10000 =
// 10020.
TEST(JsonReader, DeepNestingIsSafe) {
  const int depth = 10000;
  std::string lists(depth, '[');
  lists += std::string(depth, ']');
  EXPECT_EQ(kStatus(R"({"name":"redis","x":)" + lists + "}"), R"(ok: StatusAPIResquestBody { name: "redis" })");

  std::string objects;
  for (int k = 0; k < depth; ++k) objects += "{\"a\":";
  objects += "1" + std::string(depth, '}');
  EXPECT_EQ(kStatus(R"({"x":)" + objects + R"(,"name":"redis"})"), R"(ok: StatusAPIResquestBody { name: "redis" })");

  // Unclosed at every level: the fault is found at the end, without exhausting the stack.
  EXPECT_EQ(kStatus(R"({"name":"redis","x":)" + std::string(depth, '[')),
            "err: EOF while parsing a list at line 1 column " + std::to_string(20 + depth));
  // With no object, the outermost list is read as array form. The first element is itself a list
  // where name expects a string, so the result is a type fault reported at column 1, not a depth
  // fault.
  EXPECT_EQ(kStatus(std::string(depth, '[')), "err: invalid type: sequence, expected a string at line 1 column 1");
  // The second brace stands where a key string must be, so the fault is at column 2.
  EXPECT_EQ(kStatus(std::string(depth, '{')), "err: key must be a string at line 1 column 2");
}

TEST(JsonReader, MalformedAtEachNestingLevel) {
  // A skipped value nested n deep whose innermost list lacks a value after a comma.
  for (int n = 1; n <= 40; ++n) {
    // The innermost list is "[1,]". The comma is followed directly by a closing bracket, so a
    // value is missing after it.
    std::string body = R"({"name":"redis","x":)" + std::string(n, '[') + "1," + std::string(n, ']') + "}";
    // The column is the 20-character prefix, plus n opening brackets, plus "1," (2 characters),
    // plus the bracket that follows. For n = 3 that gives 26.
    std::size_t column = 20 + n + 2 + 1;
    EXPECT_EQ(kStatus(body), "err: expected value at line 1 column " + std::to_string(column)) << n;
  }
}

TEST(JsonReader, DebugForms) {
  // json_debug_form wraps the body's debug form in Json( ).
  EXPECT_EQ(json_debug_form(LogAPIRequestBody{"redis", 100}), R"(Json(LogAPIRequestBody { name: "redis", lines: 100 }))");
  EXPECT_EQ(json_debug_form(StatusAPIResquestBody{"all"}), R"(Json(StatusAPIResquestBody { name: "all" }))");
  EXPECT_EQ(debug_form(StartAPIResquestBody{"redis", true}),
            R"(StartAPIResquestBody { name: "redis", verbose: Some(true) })");
  EXPECT_EQ(debug_form(ReconfigureAPIRequestBody{"redis", std::nullopt}),
            R"(ReconfigureAPIRequestBody { name: "redis", file_path: None })");
  EXPECT_EQ(debug_form(UninstallAPIResquestBody{"a\"b\\c\n\x01"}),
            R"(UninstallAPIResquestBody { name: "a\"b\\c\n\u{1}" })");
  // The value is masked when field is exactly one of these names. For any other field, such as
  // dbport, the value is shown.
  for (const char* secret : {"dbpassword", "password", "ota_token"}) {
    EXPECT_EQ(debug_form(ModifyAPIResquestBody{"postgres", secret, "s3cret"}),
              std::string(R"(ModifyAPIResquestBody { name: "postgres", field: ")") + secret +
                  R"(", value: "********" })");
  }
  EXPECT_EQ(debug_form(ModifyAPIResquestBody{"postgres", "dbport", "5433"}),
            R"(ModifyAPIResquestBody { name: "postgres", field: "dbport", value: "5433" })");
  // The masking is case-sensitive: "Password" does not match "password", so its value is printed
  // as it is.
  EXPECT_EQ(debug_form(ModifyAPIResquestBody{"postgres", "Password", "x"}),
            R"(ModifyAPIResquestBody { name: "postgres", field: "Password", value: "x" })");
}

// Debug forms escape control characters of both ranges (C0 with DEL, and C1 in its two-byte form); other
// characters stand as they are, a two-byte one whose second byte looks like a C1 code included.
TEST(JsonReader, DebugFormsEscapeEveryControlCharacter) {
  // The literal is split into pieces because a hex escape would otherwise absorb the following
  // letter (\x7fb would read as one escape). The trailing NUL is appended separately because
  // constructing from a const char* stops at the first NUL.
  const std::string name = std::string("a\x7f" "b\xC2\x80" "c\xC2\x9f" "d\xC2\xA0" "e\xC4\x80" "\r") + '\0';
  EXPECT_EQ(debug_form(UninstallAPIResquestBody{name}),
            "UninstallAPIResquestBody { name: \"a\\u{7f}b\\u{80}c\\u{9f}d\xC2\xA0" "e\xC4\x80\\r\\0\" }");
  // A C1 character that arrives as a JSON escape is escaped in the debug form as well. The next
  // character stays as raw bytes.
  EXPECT_EQ(kStatus(R"({"name":"\u0085\u00a0"})"), "ok: StatusAPIResquestBody { name: \"\\u{85}\xC2\xA0\" }");
}

TEST(JsonReader, ErrorDebugAndResponseBody) {
  // The error from "{}" is what the next line prints in debug form.
  auto r = parse_json_body<StatusAPIResquestBody>("{}");
  ASSERT_FALSE(r.ok());
  // The debug form gives the message, line and column as separate parts rather than as one text.
  EXPECT_EQ(r.error.debug(), R"(Error("missing field `name`", line: 1, column: 2))");
  EXPECT_EQ(error_response_body("Content type error"), R"({"error":"Content type error"})");
  EXPECT_EQ(error_response_body("a\"b\\c\n\r\t\b\f\x01\x1f/\xC3\xA9"),
            "{\"error\":\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f/\xC3\xA9\"}");
  // An empty message still produces a complete object with an empty string.
  EXPECT_EQ(error_response_body(""), R"({"error":""})");
  // A text that is not UTF-8 (a path, say) stays JSON: its invalid bytes are replaced.
  EXPECT_EQ(error_response_body("at /srv/d\xFF/x \xC3"), "{\"error\":\"at /srv/d\xEF\xBF\xBD/x \xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace orvik::api
