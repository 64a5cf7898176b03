// Unpacking archives of many directories that only the files' paths name ("d/<i>/f"): the time must grow with
// the number of directories, not faster. Each size is unpacked in a child process (its peak memory read) with
// limits wide enough to let it through.
//
// orvik_bench_unpack [--small N] [--large N]
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "package_manager/unpack.h"

namespace fs = std::filesystem;

namespace {

struct Sample {
  double seconds;
  long peak_kib;
  int status;
};

// A tar.gz of `count` empty files, each in a directory of its own that no entry names.
bool write_archive(const fs::path& file, int count) {
  ::archive* a = ::archive_write_new();
  ::archive_write_add_filter_gzip(a);
  ::archive_write_set_format_pax_restricted(a);
  if (::archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) return false;
  for (int i = 0; i < count; ++i) {
    ::archive_entry* e = ::archive_entry_new();
    const std::string name = "d/" + std::to_string(i) + "/f";
    ::archive_entry_set_pathname(e, name.c_str());
    ::archive_entry_set_filetype(e, AE_IFREG);
    ::archive_entry_set_perm(e, 0644);
    ::archive_entry_set_size(e, 0);
    ::archive_write_header(a, e);
    ::archive_entry_free(e);
  }
  const bool ok = ::archive_write_close(a) == ARCHIVE_OK;
  ::archive_write_free(a);
  return ok;
}

Sample unpack_in_child(const fs::path& archive, const fs::path& dest) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const orvik::archive::Limits wide{std::uint64_t{1} << 40, 10'000'000, 1'000'000'000, 0};
    auto done = orvik::archive::unpack(archive, dest, orvik::archive::Format::TarGzip, wide);
    if (!done.ok()) std::fprintf(stderr, "unpack: %s\n", done.error().message.c_str());
    ::_exit(done.ok() ? 0 : 1);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {secs, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

int main(int argc, char** argv) {
  int small = 20'000, large = 60'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--small") small = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--large") large = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string t = (fs::temp_directory_path() / "orvik-bench-unpack-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) return 1;
  const fs::path root(t);
  double seconds[2] = {0, 0};
  long peak = 0;
  int rc = 0;
  int n = 0;
  for (int count : {small, large}) {
    const fs::path archive = root / ("dirs" + std::to_string(count) + ".tar.gz");
    if (!write_archive(archive, count)) {
      rc = 1;
      break;
    }
    const Sample s = unpack_in_child(archive, root / ("out" + std::to_string(count)));
    if (s.status != 0) {
      rc = 1;
      break;
    }
    seconds[n++] = s.seconds;
    peak = std::max(peak, s.peak_kib);
    std::printf("%d directories implied by paths: %.3f s, peak memory %.1f MiB\n", count, s.seconds, peak / 1024.0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (rc != 0) return rc;
  // unpack.sh checks these against their goals.
  std::printf("growth %.2f\n", (seconds[1] / seconds[0]) / (static_cast<double>(large) / small));
  std::printf("large_seconds %.3f\n", seconds[1]);
  std::printf("peak_mib %.1f\n", peak / 1024.0);
  return 0;
}
