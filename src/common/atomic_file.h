// Whole files written through a temporary sibling, so readers and crashes never see half a file: renamed
// over the path (replacement) or linked to it (creation only).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace orvik {

// Writes all of `data` to the descriptor, again after interruptions and short writes; 0 or the errno of the
// failed write.
int write_all(int fd, std::string_view data);

// Appends everything the descriptor yields until its end to `out`; 0 or the errno of the failed read.
int read_all(int fd, std::string& out);

// Temporary siblings: a file or directory that stands beside its target until it is renamed over it (or
// removed), named "." + the target's name + the kind's mark + six random characters (mkstemp, mkdtemp). A
// killed run leaves them behind; nothing else here makes names of this form.
enum class TempSibling {
  Write,     // ".tmp": a whole-file write (write_file_atomic)
  Copy,      // ".copy-": a copied package file
  Unpack,    // ".unpack-": a directory an archive is unpacked into
  Download,  // ".part-": a download in progress
  Removed,   // ".removed-": a directory moved out of its place to be removed
  // A self-update's siblings, named by numbered_sibling:
  Staged,    // ".staged-": a new file or directory, before it is renamed over its target
  Kept,      // ".kept-": the file the update replaced, kept until the update is complete
  Added,     // ".added-": an empty mark that the target did not exist before
};
// The mkstemp/mkdtemp template beside `target` (its last six characters are "XXXXXX").
std::string temp_sibling_template(const std::filesystem::path& target, TempSibling kind);
// The sibling with `part` (six letters and digits) as its random part: siblings of several kinds that belong
// together share one part.
std::filesystem::path temp_sibling(const std::filesystem::path& target, TempSibling kind, std::string_view part);
// The sibling named by the kind's mark, `part` and a number alone, ".staged-Ab12Cd-17": unlike temp_sibling's
// names it does not grow with the target's, so it fits beside a target whose name is as long as the file
// system takes. For siblings that a record ties to their targets (by `part` and the target's number there).
std::filesystem::path numbered_sibling(const std::filesystem::path& target, TempSibling kind, std::string_view part,
                                       std::size_t number);
// Six random letters and digits for temp_sibling and numbered_sibling.
std::string temp_sibling_part();
// Whether a file name is one such temporary sibling.
bool is_temp_sibling_name(std::string_view name);
// Whether a file name is a temporary sibling of `target` of that kind.
bool is_temp_sibling_of(std::string_view name, const std::filesystem::path& target, TempSibling kind);
// Whether a file name is a temporary sibling of `target` of any kind.
bool is_temp_sibling_of(std::string_view name, const std::filesystem::path& target);

// The one commit of a file these programs write: renames `from` in the opened directory `from_dir` to `to` in
// `to_dir` (renameat2 `flags`, e.g. RENAME_NOREPLACE), then flushes the directories whose entries changed, so
// that what a later step finds after a power cut is the new file. An error only when the rename fails: once
// it is done the new file is in place, and a flush that fails is told to the reporter below (`shown` names the
// new file there), never returned, since a caller that got an error would take the old value for the one in
// place.
Status rename_and_flush(int from_dir, const std::filesystem::path& from, int to_dir, const std::filesystem::path& to,
                        const std::filesystem::path& shown, unsigned flags = 0);
// The same by paths (relative ones to the working directory).
Status rename_and_flush(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags = 0);

// rename_and_flush for many renames that one later step depends on (the files of one change renamed into
// place before its record says it is done): each rename is made at once, flush() puts the directories whose
// entries changed on disk, each once however many renames it took. A flush that fails is told to the reporter
// below, as with rename_and_flush; renames made and never flushed are flushed when it ends.
class RenamesToFlush {
 public:
  RenamesToFlush() = default;
  ~RenamesToFlush() { flush(); }
  RenamesToFlush(const RenamesToFlush&) = delete;
  RenamesToFlush& operator=(const RenamesToFlush&) = delete;

  // Renames `from` to `to` (renameat2 `flags`; relative paths to the working directory); an error only when
  // the rename fails.
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags = 0);
  void flush();

 private:
  void note(const std::filesystem::path& dir, const std::filesystem::path& shown);
  struct Directory {
    UniqueFd fd;
    std::filesystem::path shown;  // the renamed file named in the reporter's line
  };
  std::vector<Directory> dirs_;
  std::set<std::pair<dev_t, ino_t>> noted_;
};

// Hears of a directory that could not be flushed after a rename into it: the new file `shown`, the errno.
// The logging installs one; without it the failure is dropped (the rename stands either way).
using UnflushedReporter = void (*)(const std::filesystem::path& shown, int err);
void report_unflushed_with(UnflushedReporter reporter);

// Writes `content` to a temporary file beside `path`, flushes it to disk and renames it over `path` with
// rename_and_flush, so the new file is what a later step finds even after a power cut (the rename is the
// commit of a journal or a record). `mode` applies to the new file (0600 for files that hold secrets).
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);
// The same for the entry `name` of the opened directory `dir`: a link there is replaced, never written
// through, and the directory is the one opened whatever its path names meanwhile.
Status write_file_atomic_at(int dir, const std::filesystem::path& name, std::string_view content,
                            mode_t mode = 0644);
// What a file gets written by a writer that streams it: 0, or the errno of the write that failed.
using FileFiller = std::function<int(int fd)>;
// write_file_atomic for content written to the descriptor by `fill` (a file too large to hold whole).
Status write_file_atomic_with(const std::filesystem::path& path, const FileFiller& fill, mode_t mode = 0644);
// The owner a new file gets before it is renamed into place.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};
// write_file_atomic_at for streamed content, with an owner; `shown` names the file in the reporter's line.
// The error of a failed step before the rename is its errno alone (the caller says which file).
Status write_file_atomic_at(int dir, const std::filesystem::path& name, const FileFiller& fill, mode_t mode,
                            const std::optional<FileOwner>& owner, const std::filesystem::path& shown);

// Creates the file at `path` with all of `content`, or nothing: AlreadyExists when anything is there already
// (also when it appears meanwhile: the complete file is hard-linked into place, never renamed over).
Status write_file_exclusive(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// What read_file_bytes takes at most unless told otherwise: no file these programs read whole (configuration,
// templates, checksum, pid, lock and identity files) comes near it.
inline constexpr std::size_t kFileReadCap = std::size_t{16} << 20;

// Everything an open descriptor yields until its end, at most `cap` bytes (else InvalidData "larger than
// <cap> bytes"); a system error is returned unchanged.
Result<std::string> read_capped(int fd, std::size_t cap);

// The whole file as bytes. Another program may have put anything in the file's place, so it is opened
// non-blocking and must be a regular file of at most `cap` bytes: a FIFO or device is InvalidInput "not a
// regular file" at once (never a hang), a larger file InvalidData "larger than <cap> bytes", a directory
// EISDIR as a read of it would give; other system errors are returned unchanged.
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t cap = kFileReadCap);
// The same for the entry `name` of the opened directory `dir`, never through a link there (ELOOP).
Result<std::string> read_file_bytes_at(int dir, const std::filesystem::path& name, std::size_t cap = kFileReadCap);

}  // namespace orvik
