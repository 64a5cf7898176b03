/*
 * Test fixture helpers that make a gzip tarball by running tar, extend a file to a given size with
 * truncate, and give a file numbered hard links.
 */
#include "support/archives.h"

#include <unistd.h>

#include "support/files.h"
#include "support/processes.h"

namespace orvik::testing {
namespace fs = std::filesystem;

// Returns an empty string on success, otherwise tar's stderr, or its exit status if stderr was
// empty.
std::string gnu_tar_gz(const fs::path& archive, const fs::path& dir, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"tar", "-C", dir.string(), "-czf", archive.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  // The options go before ".", so tar reads them before it archives the contents of dir.
  argv.push_back(".");
  const RunResult made = run_captured(Launch{.argv = argv});
  if (made.status == 0) return "";
  return made.err.empty() ? "tar ended with status " + std::to_string(made.status) : made.err;
}

void write_sparse(const fs::path& path, const std::string& head, off_t size) {
  write_text(path, head);
  if (::truncate(path.c_str(), size) != 0) fs::remove(path);  // the test then finds no file
}

void write_hard_links(const fs::path& path, std::size_t bytes, int links) {
  write_text(path, std::string(bytes, '\0'));
  for (int i = 0; i < links; ++i) {
    std::error_code ec;
    // Links are named by appending the index, so "f" gets "f0" and "f1"; failures are ignored
    // through ec.
    fs::create_hard_link(path, path.string() + std::to_string(i), ec);
  }
}

}  // namespace orvik::testing
