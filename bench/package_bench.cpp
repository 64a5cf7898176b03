// Download + verify + extract of a package from the local repository, against what a user would run in the
// same run: its checksum fetched, then the package streamed once through sha256sum and tar at the same time
// (curl | tee >(sha256sum) | tar -xzf -) and the digest compared. Each side runs in a child process so its peak
// memory can be read.
//
// orvik_bench_package --url http://127.0.0.1:P/ [--package NAME] [--component DIR] [--runs N]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "package_manager/package_manager.h"

namespace fs = std::filesystem;
namespace pm = orvik::package_manager;

namespace {

struct Sample {
  double seconds;
  long peak_kib;
  int status;
};

template <typename F>
Sample in_child(F&& body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {secs, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

fs::path make_root() {
  std::string t = (fs::temp_directory_path() / "orvik-bench-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) std::exit(1);
  fs::create_directories(fs::path(t) / "tmp");
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, package = "postgresql-14.10-postgis-3.4.2.tar.gz", component = "postgresql";
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--url") url = argv[i + 1];
    else if (a == "--package") package = argv[i + 1];
    else if (a == "--component") component = argv[i + 1];
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: orvik_bench_package --url http://127.0.0.1:P/ [--package N] [--component D] [--runs N]\n");
    return 2;
  }
  ::setenv("ORVIK_REPOSITORY_URL", url.c_str(), 1);
  std::string address = pm::windows_address(url, package, component);

  std::vector<double> ours, base;
  long ours_peak = 0, base_peak = 0;
  for (int r = 0; r < runs; ++r) {
    fs::path root = make_root();
    Sample a = in_child([&] {
      if (!pm::set_download_location(root).ok()) return 3;
      auto d = pm::download_package(package, component, orvik::SupportedOsType::Windows);
      if (!d.ok()) {
        std::fprintf(stderr, "download: %s\n", d.error().message.c_str());
        return 4;
      }
      auto e = pm::extract_package(package, root / "assets" / component);
      if (!e.ok()) {
        std::fprintf(stderr, "extract: %s\n", e.error().message.c_str());
        return 5;
      }
      return 0;
    });
    fs::path broot = make_root();
    fs::create_directories(broot / "out");
    const std::string out = (broot / "out").string(), digest = (broot / "tmp" / "digest").string();
    // A digest that differs from the checksum fails the run, as it fails ours.
    std::string cmd = "set -o pipefail\n";
    cmd += "expected=$(curl -sSf '" + address + ".checksum' | tr A-F a-f | cut -c1-64) || exit 1\n";
    cmd += "curl -sSf '" + address + "' | tee >(sha256sum >'" + digest + "') | tar -xzf - -C '" + out + "' || exit 1\n";
    cmd += "wait $!\n";  // the digest's process
    cmd += "[ \"$(cut -c1-64 '" + digest + "')\" = \"$expected\" ]\n";
    Sample b = in_child([&] {
      ::execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(broot, ec);
    if (a.status != 0 || b.status != 0) {
      std::fprintf(stderr, "run %d failed (ours %d, baseline %d)\n", r, a.status, b.status);
      return 1;
    }
    ours.push_back(a.seconds);
    base.push_back(b.seconds);
    ours_peak = std::max(ours_peak, a.peak_kib);
    base_peak = std::max(base_peak, b.peak_kib);
    std::printf("run %d: ours %.3f s, baseline %.3f s\n", r + 1, a.seconds, b.seconds);
  }
  double m_ours = median(ours), m_base = median(base);
  double ratio = m_ours / m_base;
  std::printf("package download+verify+extract (%s)\n", package.c_str());
  std::printf("  ours     median %.3f s, peak memory %.1f MiB\n", m_ours, ours_peak / 1024.0);
  std::printf("  baseline median %.3f s (curl | tee >(sha256sum) | tar -xzf -; largest single process %.1f MiB)\n",
              m_base, base_peak / 1024.0);
  // package.sh checks these two against their goals.
  std::printf("ratio %.2f\n", ratio);
  std::printf("peak_mib %.1f\n", ours_peak / 1024.0);
  return 0;
}
