// Files the component account can write. When this program runs as root, every component runs as the
// service account and owns its runtime directory, so everything below a component's runtime and asset
// directories may have been replaced by that account: a file by a link to a root-only file, a directory by
// a link to /etc, a log by a FIFO. Every read, write, mode or owner change and removal there goes through
// this module:
//   - the base (a component's runtime or asset directory, named by this program in a parent only root can
//     write) is opened as a directory; everything below it is reached from that descriptor, one component
//     at a time with O_NOFOLLOW, never by a path that the kernel resolves again;
//   - where a file is expected it must be a regular file (opened non-blocking, so a FIFO never hangs), where
//     a directory is expected a directory; a symbolic link or anything else there is an InvalidInput error
//     naming the path, and nothing is read or changed through it;
//   - modes and owners are set on opened descriptors; a tree changes owner entry by entry, links themselves;
//   - files are written whole through a temporary sibling in the opened directory, renamed into place;
//   - removals unlink in the opened parent and never follow a link;
//   - a file that has more than one name (a hard link the account may have made to a file it cannot reach
//     otherwise) is never read, handed over or given a mode: InvalidInput naming it;
//   - a tree is walked without recursion, one open directory per level, at most kMaxTreeDepth levels deep,
//     so no tree the account builds exhausts the stack, the memory or the descriptors; a removal still goes
//     to any depth (remove_at).
// `rel` is relative to `base` and never climbs out of it ("..", absolute: InvalidInput). An empty `rel`
// names the base itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/atomic_file.h"
#include "common/io_error.h"
#include "common/unique_fd.h"

namespace orvik::confined {

// The most a logs answer holds: all of a log larger than this, or last lines that together are larger,
// are refused (the program never holds more of a log than this).
inline constexpr std::size_t kLogAnswerCap = std::size_t{16} << 20;

// How far below its top a walk goes: directories down to this many levels below the top are entered, one
// below them never is (an error naming it). A walk holds one open directory per level it stands in, so this
// also bounds its descriptors and memory.
inline constexpr std::size_t kMaxTreeDepth = 128;

// Whether a walk from a top reaches an entry `depth` levels below it (1 for the top's own entries): a
// directory down to kMaxTreeDepth, anything else in a directory it enters. Whatever this program places below
// a top that it walks later (unpacked archives) is held to this, so it can be removed again.
constexpr bool reached_by_walk(std::size_t depth, bool directory) {
  return depth <= kMaxTreeDepth + (directory ? 0 : 1);
}

// Who owns what is written or handed over.
enum class Owner {
  Service,  // this program (the file keeps the owner it is created with)
  Account,  // the service account when we are root (platform::account); ourselves otherwise
};

// Which parts of a directory change owner.
enum class Reach { Itself, Tree };

// The directory `rel` below `base`. With `create`, missing directories are made (0755, owned by this
// program) on the way.
Result<UniqueFd> open_dir(const std::filesystem::path& base, const std::filesystem::path& rel, bool create = false);
// open_dir with `create`, for the directories alone.
Status make_dirs(const std::filesystem::path& base, const std::filesystem::path& rel);
// The regular file `rel` below `base`, opened read-only and non-blocking. A missing file is the system's
// NotFound error unchanged.
Result<UniqueFd> open_file(const std::filesystem::path& base, const std::filesystem::path& rel);

// A file the account writes and the service reads one value from (a password, a pid): a few lines. A larger
// one is refused, never read whole or kept.
inline constexpr std::size_t kAccountValueFileCap = 4096;

// The whole regular file, at most `cap` bytes (else InvalidData "larger than <cap> bytes").
Result<std::string> read_file(const std::filesystem::path& base, const std::filesystem::path& rel,
                              std::size_t cap = kFileReadCap);

// The whole file as UTF-8 text, as file_system::read_file_or_err reads a file (and logs its failure).
Result<std::string> read_text(const std::filesystem::path& base, const std::filesystem::path& rel,
                              std::size_t cap = kFileReadCap);

// The last `lines` lines of a regular log file as file_system::last_n_lines gives them of its whole text
// (0: all of it), read backwards from its end: the program holds at most `cap` bytes of it. All of a file
// larger than `cap`, or last lines larger than `cap`, is InvalidData naming the path; so is text that is not
// UTF-8 ("stream did not contain valid UTF-8"). A failure is logged at error "Error reading file <path>".
Result<std::string> read_last_lines(const std::filesystem::path& base, const std::filesystem::path& rel,
                                    std::uint64_t lines, std::size_t cap = kLogAnswerCap);
// The same on an open regular file, as bytes (no text check, nothing logged); `shown` names it in errors.
Result<std::string> last_lines(const UniqueFd& file, const std::filesystem::path& shown, std::uint64_t lines,
                               std::size_t cap);

// Writes `content` to a temporary sibling in the opened parent directory, sets `mode` and the owner on its
// descriptor, flushes it and renames it over `rel` (a link there is replaced, never written through).
Status write_file(const std::filesystem::path& base, const std::filesystem::path& rel, std::string_view content,
                  mode_t mode, Owner owner = Owner::Service);

// Copies the program's own regular file `src` (streamed, its permission bits kept) to `rel` below `base`
// as write_file writes.
Status copy_file(const std::filesystem::path& src, const std::filesystem::path& base,
                 const std::filesystem::path& rel);

// Removes the file (or link) `rel` when it is there; a directory there is an error.
Status remove_file(const std::filesystem::path& base, const std::filesystem::path& rel);
// Removes `rel` with everything below it when it is there, as remove_at does. An empty `rel` removes the base
// itself from its parent.
Status remove_tree(const std::filesystem::path& base, const std::filesystem::path& rel = {});

// Gives `rel` (with Reach::Tree also everything below it, links themselves) to `owner`'s account, then sets
// `mode` on `rel` itself when it is not 0. Only a directory or a regular file is handed over. Nothing changes
// owner when we are not root.
Status give_to(Owner owner, const std::filesystem::path& base, const std::filesystem::path& rel,
               Reach reach = Reach::Itself, mode_t mode = 0);

// Copies the directory tree `src` (the program's own files) into `rel` below `base`: directories are made,
// files replace what is there by rename, links are copied as links; nothing is written through a link
// that stands in the destination.
Status copy_tree(const std::filesystem::path& src, const std::filesystem::path& base,
                 const std::filesystem::path& rel);

// One entry met by walk_tree.
struct TreeEntry {
  int dir;                             // the opened directory that listed it
  const std::string& name;             // its name there
  const struct stat& st;               // as it was when met, a link not followed
  const std::filesystem::path& shown;  // how errors name it
  std::size_t depth;                   // 1 for the entries of the walk's top

  // A directory here lies below what a walk enters: entering it is an error.
  bool too_deep() const { return !reached_by_walk(depth, true); }
};

enum class Step { Enter, Pass };

struct TreeVisitor {
  // Each entry below the top, "." and ".." left out. A directory is entered (opened without following a
  // link, then its entries visited) when this answers Step::Enter; anything else is never entered.
  std::function<Result<Step>(const TreeEntry&)> visit;
  // A directory entered, on its opened descriptor, before its entries (optional).
  std::function<Status(const TreeEntry&, int fd)> entered;
  // A directory entered, after its entries; its descriptor is closed by then (optional).
  std::function<Status(const TreeEntry&)> left;
};

// Visits the tree below the opened directory `top` (shown as `shown`; `top` itself is neither moved nor
// closed) depth first, without recursion. An entry that vanishes before it is visited is skipped; a
// directory replaced by something else before it is entered is visited again as what it is now. The first
// error of a visitor, of a listing or of kMaxTreeDepth ends the walk.
Status walk_tree(int top, const std::filesystem::path& shown, const TreeVisitor& visitor);

// Removes `name` in the opened directory `dir` with everything below it, each entry relative to the
// directory that listed it; a link or file is unlinked itself, never followed. Any depth: a directory below
// what a walk enters is first moved up to a fresh name directly below `name`, and a later pass removes it from
// there, so the descriptors and memory stay those of one walk. Another process renaming, swapping or adding
// entries meanwhile only brings more passes: the removal goes on while a pass removes or moves anything, and
// fails (naming the entry that stays) when an entry cannot be removed or a pass changes nothing. A missing
// `name` is no error.
Status remove_at(int dir, const std::string& name, const std::filesystem::path& shown);

}  // namespace orvik::confined
