// File helpers for tests. None of them reports an error: a test checks the outcome it cares about.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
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

// What another account can put in place of one of our files or directories.
enum class Plant { LinkToRootOnlyFile, LinkToOutsideDir, Fifo, LinkToDevZero };
inline constexpr Plant kPlants[] = {Plant::LinkToRootOnlyFile, Plant::LinkToOutsideDir, Plant::Fifo,
                                    Plant::LinkToDevZero};
const char* plant_name(Plant p);
// Puts `p` at `at` in place of whatever is there (its parent made): the links point to `file` and `dir`.
void plant(Plant p, const std::filesystem::path& at, const std::filesystem::path& file,
           const std::filesystem::path& dir);

}  // namespace orvik::testing
