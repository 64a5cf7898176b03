// File helpers for tests. None of them reports an error: a test checks the outcome it cares about.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvik::testing {

// The whole file, byte for byte; "" when it cannot be read.
std::string read_text(const std::filesystem::path& p);

// Creates the parent directories and replaces the file's content. With `mode` the file gets that mode;
// without, a new file gets the default mode and an existing one keeps its own.
void write_text(const std::filesystem::path& p, const std::string& text,
                std::optional<std::filesystem::perms> mode = std::nullopt);

// A shell script: "#!/bin/sh\n" and `body`, executable unless `mode` says otherwise.
void write_script(const std::filesystem::path& p, const std::string& body,
                  std::filesystem::perms mode = std::filesystem::perms(0755));

// Permission bits (including setuid, setgid and sticky) of the entry itself, links not followed; 0 when
// it does not exist.
mode_t mode_of(const std::filesystem::path& p);
// Owner of the entry itself, links not followed; (uid_t)-1 when it does not exist.
uid_t owner_of(const std::filesystem::path& p);

// What another program could put where a file is expected, on which a careless open or read hangs or fills
// memory: a FIFO nobody writes to, and links to /dev/zero and /dev/urandom. `make` creates it at the path.
struct SpecialFile {
  const char* what;
  void (*make)(const std::filesystem::path& p);
};
const std::vector<SpecialFile>& special_files();

// What another account can put in place of one of our files or directories. A hard link to a root-only
// file (which the account can make where the kernel's protected_hardlinks is off; a test plants it as root)
// is a regular file by every look at it, so it stands outside kPlants: tests name it where they mean it.
enum class Plant { LinkToRootOnlyFile, LinkToOutsideDir, Fifo, LinkToDevZero, HardLinkToRootOnlyFile };
inline constexpr Plant kPlants[] = {Plant::LinkToRootOnlyFile, Plant::LinkToOutsideDir, Plant::Fifo,
                                    Plant::LinkToDevZero};
const char* plant_name(Plant p);
// Puts `p` at `at` in place of whatever is there (its parent made): the links point to `file` and `dir`.
void plant(Plant p, const std::filesystem::path& at, const std::filesystem::path& file,
           const std::filesystem::path& dir);

// A chain of `levels` directories named "d" below `top` (made with its parents), built by a child process
// as `uid`/`gid` when given (the account builds it), without ever holding more than two descriptors. True
// when the whole chain stands.
bool make_chain(const std::filesystem::path& top, std::size_t levels, std::optional<uid_t> uid = std::nullopt,
                std::optional<gid_t> gid = std::nullopt);
// Removes such a chain below `top` (and `top` itself) level by level from the top, however deep it is:
// std::filesystem::remove_all holds a descriptor per level and runs out of them.
void remove_chain(const std::filesystem::path& top);

// A tree as a test compares it: each entry below `dir` by its relative path, "directory", "link <target>",
// or a file's SHA-256 followed by " x" when its owner may run it. An entry `skip` accepts (by its relative
// path) is left out with everything below it.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot snapshot_tree(const std::filesystem::path& dir,
                           const std::function<bool(const std::filesystem::path& rel)>& skip = {});
// The entries where two snapshots differ, one line each, for a failure's message.
std::string snapshot_differences(const TreeSnapshot& a, const TreeSnapshot& b);

// Sets or clears the immutable attribute of a file (root only); false where the file system cannot.
bool set_immutable(const std::filesystem::path& path, bool on);

// A tmpfs of `bytes` (mode 0755) mounted on an existing directory for as long as it lives (root only):
// a small file system of the test's own.
class SmallMount {
 public:
  SmallMount(std::filesystem::path dir, std::uintmax_t bytes);
  ~SmallMount();  // unmounted, whatever is still open on it
  SmallMount(const SmallMount&) = delete;
  SmallMount& operator=(const SmallMount&) = delete;

  bool mounted() const { return mounted_; }
  // No room left: a filler takes every free block.
  void fill();
  bool read_only();
  // What it has free, as a program that is not root may use it.
  std::uintmax_t available() const;

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Holds the first open of any of `watched` (files or directories, by inode) until `act` has run, as another
// process racing the opener would act between two of its steps; later opens pass at once. It uses fanotify
// permission events, so it needs root: ready() says whether it is listening.
class OnFirstOpen {
 public:
  OnFirstOpen(const std::vector<std::filesystem::path>& watched, std::function<void()> act);
  ~OnFirstOpen();  // stops listening
  OnFirstOpen(const OnFirstOpen&) = delete;
  OnFirstOpen& operator=(const OnFirstOpen&) = delete;

  bool ready() const { return listener_.joinable(); }
  bool acted() const { return acted_; }

 private:
  void listen();

  int fanotify_ = -1;
  int stop_[2] = {-1, -1};
  std::function<void()> act_;
  std::atomic<bool> acted_{false};
  std::thread listener_;
};

}  // namespace orvik::testing
