// The bytes of every request body, the masks the log shows, how an answer becomes a result, and the
// "Error: " line of a failed run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_client.h"
#include "dispatch.h"
#include "request_body.h"
#include "selfupdate/error_form.h"

using namespace orvik;
using namespace orvik::cli;

namespace {

// Unwraps a Result. On error it records the error's debug form and returns "", so the following
// comparison fails too.
std::string text(const Result<std::string>& r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().debug();
    return {};
  }
  return *r;
}

TEST(RequestBody, CompactInKeyOrder) {
  // Keys come in a fixed order for each kind of request. An unset optional becomes JSON null for
  // reconfigure and reinit, but logs leaves out "lines" entirely when it is unset; an explicit 0
  // is still written.
  const std::vector<std::pair<Result<std::string>, std::string>> cases = {
      {body::named("redis"), R"({"name":"redis"})"},
      {body::start("postgres", false), R"({"name":"postgres","verbose":false})"},
      {body::start("postgres", true), R"({"name":"postgres","verbose":true})"},
      {body::modify("redis", "port", "6380"), R"({"name":"redis","field":"port","value":"6380"})"},
      {body::reconfigure("orvik-core", std::nullopt), R"({"name":"orvik-core","file_path":null})"},
      {body::reconfigure("redis", "/srv/c"), R"({"name":"redis","file_path":"/srv/c"})"},
      {body::reinit("orvik-core", std::nullopt, true, false),
       R"({"name":"orvik-core","version":null,"force":true,"purge":false})"},
      {body::reinit("orvik-web-app", "1.2", false, true),
       R"({"name":"orvik-web-app","version":"1.2","force":false,"purge":true})"},
      {body::logs("redis", std::nullopt), R"({"name":"redis"})"},
      {body::logs("redis", 0), R"({"name":"redis","lines":0})"},
      {body::logs("redis", 18446744073709551615u), R"({"name":"redis","lines":18446744073709551615})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(text(got), want);
}

TEST(RequestBody, TextsAreJsonDataWhateverTheyHold) {
  EXPECT_EQ(text(body::named("a\"b\\c\nd\te\x01\x7F/\xC3\xA9")), "{\"name\":\"a\\\"b\\\\c\\nd\\te\\u0001\x7F/\xC3\xA9\"}");
  EXPECT_EQ(text(body::named("")), R"({"name":""})");
}

TEST(RequestBody, SecretFields) {
  // As these cases show, a name counts as secret when, after surrounding whitespace is trimmed and
  // letter case ignored, it contains password or token, as in "passwords" and "ota_token".
  for (const char* secret : {"password", "dbpassword", "ota_token", " DBPassword ", "Token", "passwords", "\tpassword\n"})
    EXPECT_TRUE(body::secret_field(secret)) << secret;
  // A space inside the name breaks the match, and the empty name is not secret.
  for (const char* plain : {"port", "dbuser", "host", "", "pass word", "tok en"}) EXPECT_FALSE(body::secret_field(plain)) << plain;
}

TEST(RequestBody, CredentialsAnswerMasked) {
  // The text from "{credentials: " to the last closing brace becomes eight asterisks. With "a}b}",
  // everything up to the final brace goes. An empty value, a missing brace and any other answer
  // pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{credentials: s3cret}", "{credentials: ********}"},
      {"{credentials: a}b}", "{credentials: ********}"},
      {"{credentials: }", "{credentials: }"},
      {"", ""},
      {"{\"error\":\"x\"}", "{\"error\":\"x\"}"},
      {"{credentials: s3cret", "{credentials: s3cret"},
  };
  for (const auto& [answer, logged] : cases) EXPECT_EQ(body::masked_credentials(answer), logged) << answer;
}

// One server answer: its status and body, and the outcome expected from it.
struct AnswerCase {
  long status;
  std::string body;
  bool ok;
  IoErrorKind kind;  // when not ok
  std::string text;  // the answer text or the error message
};

TEST(HandleResponse, StatusAndBodyBecomeTheResult) {
  // Only 200 succeeds. 403 maps to PermissionDenied and every other status to Other. The message
  // is the string under a single "error" key, where other keys may sit beside it, or the only
  // string in a one-element array. A duplicated, non-string, nested or trailing form leaves the
  // whole body as the message. An invalid byte is replaced, both in a returned body and in an
  // extracted message.
  const std::vector<AnswerCase> cases = {
      {200, "running", true, {}, "running"},
      {200, "", true, {}, ""},
      {200, R"({"error":"x"})", true, {}, R"({"error":"x"})"},
      {403, "", false, IoErrorKind::PermissionDenied, ""},
      {403, R"({"error":"no"})", false, IoErrorKind::PermissionDenied, "no"},
      {500, R"({"error":"service is running; pass --force to reinit"})", false, IoErrorKind::Other,
       "service is running; pass --force to reinit"},
      {500, "plain failure text", false, IoErrorKind::Other, "plain failure text"},
      {409, R"({"error":"Content type error","extra":[1,{"a":2}]})", false, IoErrorKind::Other, "Content type error"},
      {500, R"(["only"])", false, IoErrorKind::Other, "only"},
      {500, R"(["a","b"])", false, IoErrorKind::Other, R"(["a","b"])"},
      {500, R"({"error":"a","error":"b"})", false, IoErrorKind::Other, R"({"error":"a","error":"b"})"},
      {500, R"({"error":5})", false, IoErrorKind::Other, R"({"error":5})"},
      {500, R"({"nested":{"error":"x"}})", false, IoErrorKind::Other, R"({"nested":{"error":"x"}})"},
      {500, R"({"error":"x"} trailing)", false, IoErrorKind::Other, R"({"error":"x"} trailing)"},
      {204, "", false, IoErrorKind::Other, ""},
      {201, "made", false, IoErrorKind::Other, "made"},
      {404, "", false, IoErrorKind::Other, ""},
      {200, "bad \xFF byte", true, {}, "bad \xEF\xBF\xBD byte"},
      {500, "{\"error\":\"bad \xFF\"}", false, IoErrorKind::Other, "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto r = handle_response(c.status, c.body);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
    } else {
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().message, c.text);
    }
  }
}

TEST(ErrorLine, KindNamedMessageQuotedOnOneLine) {
  // The line is "Error: ", the kind's name in Kind(...), " code N" only for errors built from
  // errno, then the message quoted with escapes so it stays on one line.
  const std::vector<std::pair<IoError, std::string>> cases = {
      {IoError(IoErrorKind::PermissionDenied, ""), R"(Error: Kind(PermissionDenied): "")"},
      {IoError(IoErrorKind::Unsupported, "not built yet"), R"(Error: Kind(Unsupported): "not built yet")"},
      {IoError(IoErrorKind::Other, "say \"hi\"\\ \nnext\tx"), R"(Error: Kind(Other): "say \"hi\"\\ \nnext\tx")"},
      {IoError::from_errno(ENOENT), R"x(Error: Kind(NotFound) code 2: "No such file or directory (os error 2)")x"},
  };
  for (const auto& [error, line] : cases) EXPECT_EQ(selfupdate::error_line(error), line);
}

}  // namespace
