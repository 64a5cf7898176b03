// The client's downloads and checksum check as library calls, where a test can shorten the low-speed limit:
// a stalled repository fails after three attempts and leaves nothing under the file's name, and every
// checksum file form gives its answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/path_text.h"
#include "fixtures/repo_server.h"
#include "package_manager/http_download.h"
#include "selfupdate/checksum_file.h"
#include "support/files.h"
#include "support/temp_root.h"
#include "update.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::IoErrorKind;
using orvik::quoted_form;
using orvik::testing::RepoServer;
using orvik::testing::write_text;

namespace {

// Starts a RepoServer over base_/repo and gives downloads an empty out directory. quick_ carries
// short limits, so that a stalled attempt gives up within seconds.
class CliDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "repo" / "windows" / "dispatcher");
    fs::create_directories(base_ / "out");
    repo_ = std::make_unique<RepoServer>(base_ / "repo");
    ASSERT_TRUE(repo_->start());
    // A short connect timeout and a short low-speed window, so that three stalled attempts fit in
    // one test.
    quick_.connect_timeout = 2s;
    quick_.low_speed_limit = 1000;
    quick_.low_speed_time = 1s;
  }
  void TearDown() override { repo_->stop(); }

  orvik::testing::TempRoot temp_;
  // base_ is initialized from temp_, which must therefore be declared, and so constructed, before
  // it.
  fs::path base_ = temp_.path();
  std::unique_ptr<RepoServer> repo_;
  orvik::package_manager::DownloadOptions quick_;
};

TEST_F(CliDownload, AStalledRepositoryFailsAfterThreeAttemptsLeavingNothing) {
  write_text(base_ / "repo/windows/dispatcher/d.zip", std::string(256 * 1024, 'd'));
  // The Stall fault is set for this one file name.
  repo_->set_fault(RepoServer::Fault::Stall, "d.zip");
  const std::string url = repo_->base_url() + "windows/dispatcher/d.zip";
  auto r = orvik::cli::download_file(url, base_ / "out" / "d.zip", quick_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  EXPECT_EQ(r.error().message.rfind("error sending request for url (" + url + "): ", 0), 0u) << r.error().message;
  // Three requests in all reached the repository: the failed first attempt and two retries.
  EXPECT_EQ(repo_->requests("/windows/dispatcher/d.zip"), 3);
  // No partial file is left, under d.zip or any other name.
  EXPECT_TRUE(fs::is_empty(base_ / "out"));
}

TEST_F(CliDownload, ChecksumFileForms) {
  const fs::path file = base_ / "out" / "p.zip";
  const fs::path checksum = base_ / "out" / "p.zip.checksum";
  write_text(file, "package bytes");
  // sha256_file gives uppercase hex. The accepted rows below show that lowercase digits, leading
  // whitespace and trailing whitespace, including a CR LF line end, are all accepted.
  const std::string digest = *orvik::package_manager::sha256_file(file);
  std::string lower = digest;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string mismatch = "SHA-256 mismatch for " + quoted_form(file) + ": checksum file " + quoted_form(checksum) +
                               " expected ";
  struct Case {
    std::string content;
    IoErrorKind kind;  // Other: accepted
    std::string message;
  };
  const std::vector<Case> cases = {
      {digest, IoErrorKind::Other, ""},
      {lower + "\n", IoErrorKind::Other, ""},
      {"\t " + lower + " \r\n", IoErrorKind::Other, ""},
      {std::string(64, 'a'), IoErrorKind::InvalidData, mismatch + std::string(64, 'A') + ", computed " + digest},
      {lower + "  p.zip\n", IoErrorKind::InvalidData, mismatch + digest + "  P.ZIP" + ", computed " + digest},
      {" \n", IoErrorKind::InvalidData, "empty checksum file " + quoted_form(checksum)},
      {"", IoErrorKind::InvalidData, "empty checksum file " + quoted_form(checksum)},
      {lower + "\xFF", IoErrorKind::InvalidData, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_text(checksum, c.content);
    auto st = orvik::selfupdate::verify_sha256_hex_file(file, checksum);
    // An empty message marks an accepted form, and the kind is then unused.
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message;
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, c.kind);
    EXPECT_EQ(st.error().message, c.message);
  }
  fs::remove(checksum);
  // A missing checksum file, and below it a missing package, both give NotFound.
  EXPECT_EQ(orvik::selfupdate::verify_sha256_hex_file(file, checksum).error().kind, IoErrorKind::NotFound);
  write_text(checksum, digest);
  EXPECT_EQ(orvik::selfupdate::verify_sha256_hex_file(base_ / "out" / "none.zip", checksum).error().kind,
            IoErrorKind::NotFound);

  // A missing package or checksum file is named in the error.
  const std::string missing = ": No such file or directory (os error 2)";
  // Each message names the path that could not be read, in quoted_form, followed by the operating
  // system's text.
  EXPECT_EQ(orvik::selfupdate::verify_sha256_hex_file(base_ / "out" / "none.zip", checksum).error().message,
            "cannot read " + quoted_form(base_ / "out" / "none.zip") + missing);
  fs::remove(checksum);
  EXPECT_EQ(orvik::selfupdate::verify_sha256_hex_file(file, checksum).error().message,
            "cannot read " + quoted_form(checksum) + missing);
}

}  // namespace
