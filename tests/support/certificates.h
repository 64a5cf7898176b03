// Certificates made at test time below a test's own directory, so that https can be tried against a trust
// store of the test's own: a CA, a server certificate it issued and one that issues itself.
#pragma once

#include <filesystem>

#include "fixtures/https_server.h"

namespace orvik::testing {

struct TestCertificates {
  std::filesystem::path ca;  // the CA's certificate (PEM): the test's trust store
  ServerTls signed_by_ca;    // issued by `ca`
  ServerTls self_signed;     // its own issuer
};

// Both server certificates name the address 127.0.0.1 and nothing else: reached as "localhost" their name
// does not match. Writes them below `dir` (created); a failure is recorded as a test failure.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

}  // namespace orvik::testing
