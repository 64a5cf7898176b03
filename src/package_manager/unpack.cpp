#include "package_manager/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/atomic_file.h"
#include "common/dir_entries.h"
#include "common/path_text.h"
#include "common/unique_fd.h"
#include "utils/confined.h"
#include "utils/file_system.h"

namespace orvik::archive {
namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBlock = 32 * 1024;
// Setuid and setgid never survive unpacking, nor write access for group and others: whoever else could write
// an unpacked program could run code as whoever runs it.
constexpr mode_t kPermMask = 01755;

using Components = std::vector<std::string>;

std::string join(const Components& c, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < c.size(); ++i) {
    if (i) out += '/';
    out += c[i];
  }
  return out;
}

bool is_drive(std::string_view comp) {
  if (comp.size() < 2 || comp[1] != ':') return false;
  const char letter = comp[0];  // an ASCII letter, whatever the locale says
  return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
}

std::vector<std::string_view> split(std::string_view name, bool backslash_too) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || (backslash_too && name[i] == '\\')) {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// ZIP: absolute names, drives and ".." above the top skip the entry; "a/../b" stays inside.
std::optional<Components> zip_enclosed(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  auto parts = split(name, true);
  if (is_drive(parts.front())) return std::nullopt;
  Components out;
  for (auto p : parts) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.emplace_back(p);
  }
  return out;
}

// tar: leading root, drive and "." components are dropped; any ".." skips the entry.
std::optional<Components> tar_enclosed(std::string_view name) {
  auto parts = split(name, false);
  Components out;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto p = parts[i];
    if (p.empty() || p == ".") continue;
    if (out.empty() && is_drive(p)) continue;
    if (p == "..") return std::nullopt;
    out.emplace_back(p);
  }
  return out;
}

IoError errno_error(int err, const std::string& what, const fs::path& path) {
  return IoError::from_errno(err, what + " " + quoted_form(path));
}

// What an archive may still unpack to: every entry read, and what every entry placed takes on disk, charged
// before it is written: whole blocks for a file's size (holes included), a link's text or a hard link's target,
// and a block for anything however small, a directory made (named or implied by a path) too.
class Budget {
 public:
  Budget(const Limits& limits, const fs::path& archive, std::uint64_t archive_size)
      : limits_(limits), archive_(archive) {
    const std::uint64_t expanded = archive_size > limits.total_bytes / std::max<std::uint64_t>(limits.expansion, 1)
                                       ? limits.total_bytes
                                       : archive_size * limits.expansion;
    bytes_left_ = std::min(limits.total_bytes, std::max(limits.expansion_floor, expanded));
    bytes_allowed_ = bytes_left_;
  }

  Status entry() {
    if (++entries_ > limits_.entries)
      return IoError(IoErrorKind::InvalidData, "archive " + quoted_form(archive_) + " holds more than " +
                                                   std::to_string(limits_.entries) + " entries");
    return Ok();
  }

  const Limits& limits() const { return limits_; }

  // What `size` bytes take on disk: whole blocks, and at least one (an empty file or a link takes its inode
  // and more, and a one-byte file a whole block).
  static std::uint64_t on_disk(std::uint64_t size) {
    return size <= kBlock ? kBlock : (size + kBlock - 1) / kBlock * kBlock;
  }

  // One entry placed at once: a link of `size` bytes of text, a hard link to a file of `size` bytes.
  Status placed(std::uint64_t size) { return bytes(on_disk(size)); }

  // A file placed as it grows: `charged` is what it has been charged so far (0 before its first call).
  Status grown(std::uint64_t& charged, std::uint64_t size) {
    const std::uint64_t now = on_disk(size);
    if (now <= charged) return Ok();
    ORVIK_TRY(bytes(now - charged));
    charged = now;
    return Ok();
  }

  // A directory takes a block however empty it is; one that no entry names counts as an entry too.
  Status directory(bool implied) {
    if (implied) ORVIK_TRY(entry());
    return placed(0);
  }

 private:
  static constexpr std::uint64_t kBlock = 4096;

  Status bytes(std::uint64_t n) {
    if (n > bytes_left_)
      return IoError(IoErrorKind::InvalidData, "archive " + quoted_form(archive_) + " unpacks to more than " +
                                                   std::to_string(bytes_allowed_) + " bytes");
    bytes_left_ -= n;
    return Ok();
  }

  const Limits& limits_;
  fs::path archive_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_left_ = 0, bytes_allowed_ = 0;
};

// What a directory entry sets once everything below it is in place: its time, and a mode without full
// access for its owner (until then it has that access, so it never blocks its own entries).
struct DirFinish {
  mode_t mode;
  std::optional<struct timespec> mtime;
};

// Writes entries below one directory descriptor, never through a symbolic link.
class TreeWriter {
 public:
  TreeWriter(int root_fd, fs::path dest, Budget& budget) : root_(root_fd), dest_(std::move(dest)), budget_(budget) {}

  // The directory made of the first `count` components (creating missing ones when `create`), open until the
  // next call. The directories of the entry before stay open and are reused, so placing a tree opens each
  // of its directories about once, however deep it is.
  Result<int> open_dir(const Components& comps, size_t count, bool create) {
    size_t keep = 0;
    while (keep < open_.size() && keep < count && open_[keep].name == comps[keep]) ++keep;
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(keep), open_.end());
    for (size_t i = keep; i < count; ++i) {
      const int cur = i == 0 ? root_ : open_.back().fd.get();
      const char* name = comps[i].c_str();
      int fd = ::openat(cur, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      bool made = false;
      if (fd < 0 && errno == ENOENT && create) {
        ORVIK_TRY(budget_.directory(true));
        if (::mkdirat(cur, name, 0700) != 0 && errno != EEXIST) {
          return errno_error(errno, "cannot create directory", dest_ / join(comps, i + 1));
        }
        made = true;
        fd = ::openat(cur, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        int err = errno;
        struct stat st {};
        if (::fstatat(cur, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return outside_destination(dest_);
        }
        return errno_error(err, "cannot open directory", dest_ / join(comps, i + 1));
      }
      open_.push_back({comps[i], UniqueFd(fd)});
      if (made && ::fchmod(fd, 0755) != 0) return errno_error(errno, "cannot set mode of", dest_ / join(comps, i + 1));
    }
    return count == 0 ? root_ : open_[count - 1].fd.get();
  }

  // Removes whatever non-directory sits at the name, so a new entry replaces it.
  static int clear_slot(int dirfd, const char* name) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return ::unlinkat(dirfd, name, 0) == 0 ? 0 : errno;
  }

  Status directory(const Components& comps, mode_t mode, std::optional<struct timespec> mtime) {
    if (comps.empty()) return Ok();
    auto parent = open_dir(comps, comps.size() - 1, true);
    if (!parent.ok()) return parent.error();
    const char* name = comps.back().c_str();
    const fs::path shown = dest_ / join(comps, comps.size());
    struct stat st {};
    if (::fstatat(*parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(*parent, name, 0) != 0) return errno_error(errno, "cannot replace", shown);
        st.st_mode = 0;
      }
    }
    if (!S_ISDIR(st.st_mode)) {
      ORVIK_TRY(budget_.directory(false));
      if (::mkdirat(*parent, name, 0700) != 0 && errno != EEXIST)
        return errno_error(errno, "cannot create directory", shown);
    }
    UniqueFd dir(::openat(*parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0) return errno_error(errno, "cannot open directory", shown);
    mode &= kPermMask;
    if (::fchmod(dir.get(), mode | S_IRWXU) != 0) return errno_error(errno, "cannot set mode of", shown);
    if (mtime || (mode & S_IRWXU) != S_IRWXU) {
      finishing_[st.st_ino] = {mode, mtime};
    } else {
      finishing_.erase(st.st_ino);
    }
    return Ok();
  }

  // Creates (or truncates) a regular file and returns its descriptor.
  Result<UniqueFd> file(const Components& comps) {
    auto parent = open_dir(comps, comps.size() - 1, true);
    if (!parent.ok()) return parent.error();
    const char* name = comps.back().c_str();
    fs::path shown = dest_ / join(comps, comps.size());
    if (int err = clear_slot(*parent, name); err != 0) return errno_error(err, "cannot create file", shown);
    int fd = ::openat(*parent, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno_error(errno, "cannot create file", shown);
    return UniqueFd(fd);
  }

  // The target's text is what the link places: charged like a file's bytes.
  Status symlink(const Components& comps, const std::string& target, std::optional<struct timespec> mtime) {
    ORVIK_TRY(link_placed_inside(comps, target));
    ORVIK_TRY(budget_.placed(target.size()));
    auto parent = open_dir(comps, comps.size() - 1, true);
    if (!parent.ok()) return parent.error();
    const char* name = comps.back().c_str();
    fs::path shown = dest_ / join(comps, comps.size());
    if (int err = clear_slot(*parent, name); err != 0) return errno_error(err, "cannot create link", shown);
    if (::symlinkat(target.c_str(), *parent, name) != 0) return errno_error(errno, "cannot create link", shown);
    if (mtime) {
      struct timespec times[2] = {{0, UTIME_OMIT}, *mtime};
      ::utimensat(*parent, name, times, AT_SYMLINK_NOFOLLOW);
    }
    return Ok();
  }

  // A link places its target's bytes once more as far as the limits go: charged like a copy. A second name of
  // a symbolic link is that link placed again, its text read from the new place.
  Status hardlink(const Components& comps, const Components& target) {
    if (target.empty()) return outside_destination(dest_);
    auto src_dir = open_dir(target, target.size() - 1, false);
    if (!src_dir.ok()) return src_dir.error();
    UniqueFd src_parent(::fcntl(*src_dir, F_DUPFD_CLOEXEC, 0));
    if (!src_parent.valid())
      return errno_error(errno, "cannot open directory", dest_ / join(target, target.size() - 1));
    struct stat src {};
    if (::fstatat(src_parent.get(), target.back().c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0)
      return errno_error(errno, "cannot create link to", dest_ / join(target, target.size()));
    if (S_ISLNK(src.st_mode)) {
      std::string text(static_cast<std::size_t>(src.st_size), '\0');
      const ssize_t n = ::readlinkat(src_parent.get(), target.back().c_str(), text.data(), text.size());
      if (n != src.st_size)
        return errno_error(n < 0 ? errno : EIO, "cannot read link", dest_ / join(target, target.size()));
      ORVIK_TRY(link_placed_inside(comps, text));
    }
    ORVIK_TRY(budget_.placed(static_cast<std::uint64_t>(src.st_size)));
    auto parent = open_dir(comps, comps.size() - 1, true);
    if (!parent.ok()) return parent.error();
    const char* name = comps.back().c_str();
    fs::path shown = dest_ / join(comps, comps.size());
    if (int err = clear_slot(*parent, name); err != 0) return errno_error(err, "cannot create link", shown);
    if (::linkat(src_parent.get(), target.back().c_str(), *parent, name, 0) != 0) {
      return errno_error(errno, "cannot create link", shown);
    }
    return Ok();
  }

  // Directory times and modes without owner access last, each once everything below it is done. The tree
  // holds nothing deeper than a walk reaches (the entries were held to it).
  Status finish() {
    open_.clear();
    if (finishing_.empty()) return Ok();
    confined::TreeVisitor apply;
    apply.visit = [](const confined::TreeEntry& e) -> Result<confined::Step> {
      return S_ISDIR(e.st.st_mode) ? confined::Step::Enter : confined::Step::Pass;
    };
    apply.left = [this](const confined::TreeEntry& e) -> Status {
      auto it = finishing_.find(e.st.st_ino);
      if (it == finishing_.end()) return Ok();
      const char* name = e.name.c_str();
      if (it->second.mtime) {
        struct timespec times[2] = {{0, UTIME_OMIT}, *it->second.mtime};
        ::utimensat(e.dir, name, times, AT_SYMLINK_NOFOLLOW);
      }
      if ((it->second.mode & S_IRWXU) != S_IRWXU && ::fchmodat(e.dir, name, it->second.mode, 0) != 0)
        return errno_error(errno, "cannot set mode of", e.shown);
      return Ok();
    };
    return confined::walk_tree(root_, dest_, apply);
  }

 private:
  // A link at `comps` whose text is `target` points inside the destination, or nothing of the archive stays.
  Status link_placed_inside(const Components& comps, std::string_view target) const {
    if (!link_target_inside(target, comps.size() - 1)) return outside_destination(dest_);
    return Ok();
  }

  struct OpenDir {
    std::string name;
    UniqueFd fd;
  };
  int root_;
  fs::path dest_;
  Budget& budget_;
  std::vector<OpenDir> open_;  // the directories of the last entry, from the top down
  std::unordered_map<ino_t, DirFinish> finishing_;  // by inode: the tree is new, every directory in it ours
};

// An entry that a walk of the destination would not reach: whatever is unpacked must be removable again.
IoError too_deep(const fs::path& archive, const std::string& name) {
  return IoError(IoErrorKind::InvalidData, "archive " + quoted_form(archive) + " holds " + quoted_text(name) +
                                               ", which lies more than " + std::to_string(confined::kMaxTreeDepth) +
                                               " directories below where it unpacks");
}

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// What the central directory of a ZIP file says of each entry's name, in local-header order (the order
// libarchive's seekable reader returns entries). libarchive cuts names at a NUL byte, so those entries are
// recognised here. A name is kept as a digest only: an archive of the most entries, each with a name as long
// as a path, must not be held whole.
struct RawZipName {
  uint64_t offset;
  std::size_t digest;  // of the name up to a NUL byte, backslashes as slashes
  bool holds_nul;
};

std::size_t name_digest(const std::string& name) { return std::hash<std::string>()(slashes(name)); }

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

bool read_at(int fd, uint64_t off, void* buf, size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd, out, len, static_cast<off_t>(off));
    if (n <= 0) return false;
    out += n;
    off += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::vector<RawZipName>> zip_raw_names(int fd, std::uint64_t max_entries) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t tail_len = std::min<uint64_t>(size, 65535 + 22);
  std::vector<unsigned char> tail(tail_len);
  if (!read_at(fd, size - tail_len, tail.data(), tail_len)) return std::nullopt;
  std::optional<uint64_t> eocd;
  for (uint64_t i = tail_len - 22 + 1; i-- > 0;) {
    if (le32(&tail[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return std::nullopt;
  const unsigned char* e = &tail[*eocd];
  uint64_t entries = le16(e + 10), cd_size = le32(e + 12), cd_offset = le32(e + 16);
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    uint64_t eocd_abs = size - tail_len + *eocd;
    if (eocd_abs < 20) return std::nullopt;
    unsigned char loc[20];
    if (!read_at(fd, eocd_abs - 20, loc, 20) || le32(loc) != 0x07064b50) return std::nullopt;
    unsigned char z[56];
    if (!read_at(fd, le64(loc + 8), z, 56) || le32(z) != 0x06064b50) return std::nullopt;
    entries = le64(z + 32);
    cd_size = le64(z + 40);
    cd_offset = le64(z + 48);
  }
  // More entries than the limits let through end the unpacking anyway.
  if (cd_offset + cd_size > size || entries > max_entries + 1) return std::nullopt;
  std::vector<RawZipName> out;
  std::vector<unsigned char> header(46), fields;
  uint64_t pos = cd_offset;
  for (uint64_t i = 0; i < entries; ++i) {
    if (pos + 46 > cd_offset + cd_size || !read_at(fd, pos, header.data(), 46) || le32(header.data()) != 0x02014b50)
      return std::nullopt;
    const unsigned char* h = header.data();
    size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    if (pos + 46 + name_len + extra_len + comment_len > cd_offset + cd_size) return std::nullopt;
    fields.resize(name_len + extra_len);
    if (!read_at(fd, pos + 46, fields.data(), fields.size())) return std::nullopt;
    uint64_t offset = le32(h + 42);
    if (offset == 0xFFFFFFFF) {
      // ZIP64 extra field: sizes come first when they overflow too.
      const unsigned char* x = fields.data() + name_len;
      size_t xp = 0;
      while (xp + 4 <= extra_len) {
        uint16_t id = le16(x + xp), len = le16(x + xp + 2);
        if (xp + 4 + len > extra_len) break;
        if (id == 0x0001) {
          size_t skip = (le32(h + 24) == 0xFFFFFFFF ? 8 : 0) + (le32(h + 20) == 0xFFFFFFFF ? 8 : 0);
          if (skip + 8 <= len) offset = le64(x + xp + 4 + skip);
          break;
        }
        xp += 4 + len;
      }
    }
    const std::string stored(reinterpret_cast<const char*>(fields.data()), name_len);
    const size_t nul = stored.find('\0');
    out.push_back({offset, name_digest(stored.substr(0, nul)), nul != std::string::npos});
    pos += 46 + name_len + extra_len + comment_len;
  }
  std::stable_sort(out.begin(), out.end(), [](const RawZipName& a, const RawZipName& b) { return a.offset < b.offset; });
  return out;
}

// The libarchive read handle of one archive.
class Reader {
 public:
  Reader() : a_(::archive_read_new()) {}
  ~Reader() {
    if (a_) ::archive_read_free(a_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ::archive* get() { return a_; }
  std::string error_text() {
    const char* s = ::archive_error_string(a_);
    return s ? s : "unknown archive error";
  }

 private:
  ::archive* a_;
};

IoError reader_error(Format format, const std::string& text) {
  if (format == Format::Zip) return IoError(IoErrorKind::Other, "invalid Zip archive: " + text);
  return IoError(IoErrorKind::InvalidData, text);
}

// The entry's data at its offsets, the file then made `declared` bytes long (the size the entry states, when it
// states one): a sparse entry may end in a hole that no data block reaches.
Status write_file_data(::archive* a, int fd, const fs::path& shown, Format format, std::optional<off_t> declared,
                       Budget& budget) {
  const void* buf = nullptr;
  size_t len = 0;
  la_int64_t offset = 0;
  off_t end = 0;
  std::uint64_t charged = 0;
  ORVIK_TRY(budget.grown(charged, 0));  // however empty, a file takes its block
  for (;;) {
    int r = ::archive_read_data_block(a, &buf, &len, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* s = ::archive_error_string(a);
      return reader_error(format, s ? s : "cannot decompress entry");
    }
    const char* p = static_cast<const char*>(buf);
    off_t at = static_cast<off_t>(offset);
    // The file grows to the block's end: a hole before the block counts like data.
    ORVIK_TRY(budget.grown(charged, static_cast<std::uint64_t>(at) + len));
    while (len > 0) {
      ssize_t n = ::pwrite(fd, p, len, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_error(errno, "cannot write", shown);
      }
      p += n;
      at += n;
      len -= static_cast<size_t>(n);
    }
    end = std::max(end, at);
  }
  if (declared && *declared > end) {
    ORVIK_TRY(budget.grown(charged, static_cast<std::uint64_t>(*declared)));
    end = *declared;
  }
  if (::ftruncate(fd, end) != 0) return errno_error(errno, "cannot write", shown);
  return Ok();
}

Status unpack_entries(int archive_fd, const fs::path& archive_path, int tree_fd, const fs::path& dest, Format format,
                      Budget& budget) {
  Reader reader;
  ::archive* a = reader.get();
  if (format == Format::Zip) {
    ::archive_read_support_format_zip_seekable(a);
  } else {
    ::archive_read_support_filter_gzip(a);
    ::archive_read_support_format_tar(a);
    ::archive_read_support_format_gnutar(a);
  }
  if (::archive_read_open_fd(a, archive_fd, kReadBlock) != ARCHIVE_OK) return reader_error(format, reader.error_text());

  std::optional<std::vector<RawZipName>> raw;
  if (format == Format::Zip) raw = zip_raw_names(archive_fd, budget.limits().entries);
  size_t index = 0;

  TreeWriter writer(tree_fd, dest, budget);
  archive_entry* entry = nullptr;
  for (;;) {
    int r = ::archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return reader_error(format, reader.error_text());
    ORVIK_TRY(budget.entry());
    size_t my_index = index++;
    const char* cname = ::archive_entry_pathname(entry);
    if (cname == nullptr) cname = ::archive_entry_pathname_utf8(entry);
    if (cname == nullptr) continue;
    std::string name = cname;

    std::optional<Components> comps;
    auto type = ::archive_entry_filetype(entry);
    if (format == Format::Zip) {
      if (raw && my_index < raw->size()) {
        const RawZipName& stored = (*raw)[my_index];
        if (stored.digest != name_digest(name)) {
          raw.reset();  // the orders differ; fall back to libarchive's names
        } else if (stored.holds_nul) {
          continue;  // stored name holds a NUL
        }
      }
      comps = zip_enclosed(name);
      if (!name.empty() && (name.back() == '/' || name.back() == '\\')) type = AE_IFDIR;
    } else {
      comps = tar_enclosed(name);
    }
    if (!comps) continue;
    const char* hard = ::archive_entry_hardlink(entry);
    const bool hard_link = hard != nullptr && format == Format::TarGzip;
    if (!confined::reached_by_walk(comps->size(), !hard_link && type == AE_IFDIR)) return too_deep(archive_path, name);

    std::optional<struct timespec> mtime;
    if (format == Format::TarGzip && ::archive_entry_mtime_is_set(entry)) {
      mtime = timespec{::archive_entry_mtime(entry), ::archive_entry_mtime_nsec(entry)};
    }
    mode_t perm = ::archive_entry_perm(entry) & kPermMask;
    fs::path shown = dest / join(*comps, comps->size());

    if (hard_link) {
      if (comps->empty()) continue;
      auto target = tar_enclosed(hard);
      if (!target) return outside_destination(dest);
      ORVIK_TRY(writer.hardlink(*comps, *target));
      continue;
    }

    switch (type) {
      case AE_IFDIR:
        ORVIK_TRY(writer.directory(*comps, perm ? perm : 0755, mtime));
        break;
      case AE_IFLNK: {
        if (comps->empty()) continue;
        const char* target = ::archive_entry_symlink(entry);
        ORVIK_TRY(writer.symlink(*comps, target ? target : "", mtime));
        break;
      }
      case AE_IFREG:
      case 0: {
        if (comps->empty()) continue;
        auto fd = writer.file(*comps);
        if (!fd.ok()) return fd.error();
        std::optional<off_t> declared;
        if (::archive_entry_size_is_set(entry)) declared = static_cast<off_t>(::archive_entry_size(entry));
        ORVIK_TRY(write_file_data(a, fd->get(), shown, format, declared, budget));
        if (::fchmod(fd->get(), perm ? perm : 0644) != 0) return errno_error(errno, "cannot set mode of", shown);
        if (mtime) {
          struct timespec times[2] = {{0, UTIME_OMIT}, *mtime};
          ::futimens(fd->get(), times);
        }
        if (int err = fd->close_checked(); err != 0) return errno_error(err, "cannot write", shown);
        break;
      }
      default:
        break;  // device files, fifos and sockets are never created
    }
  }
  return writer.finish();
}

// ---- an existing destination: every entry placed, or none ----
//
// The tree unpacked beside the destination, S = ".<dest>.unpack-P", goes into the destination D as one change,
// with D locked (flock) so that two unpacks into one destination take turns:
//   - check: where D has a directory, S has one too (else nothing is changed);
//   - place, entry by entry in name order: an entry D lacks is added (first a mark in A = ".<dest>.added-P",
//     then renamed in); a non-directory of D that S replaces is kept in K = ".<dest>.kept-P" (a hard link, so
//     the name never goes missing, or moved there when a directory replaces it), then S's entry is renamed in;
//     directories both have are entered;
//   - commit: S goes (the removal of its top decides), then K and A.
// K and A hold the entries at their paths below D. A failure puts back what K and A name (put_back) before
// it is returned. A run killed on the way leaves S, K and A: the next unpack into D finds them once it holds
// the lock, puts everything back while S is there (the change was not committed) and removes them.

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool present_at(int dir, const std::string& name, struct stat* st = nullptr) {
  struct stat own {};
  return dir >= 0 && ::fstatat(dir, name.c_str(), st ? st : &own, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::vector<std::string>> sorted_entries(int dir) {
  auto names = dir_entries(dir);
  if (names.ok()) std::sort(names->begin(), names->end());
  return names;
}

// A directory of K or A below its top, made when it is first needed.
class SetDir {
 public:
  SetDir(int top, fs::path shown) : top_(top), shown_(std::move(shown)) {}
  SetDir(SetDir& parent, const std::string& name) : parent_(&parent), name_(name), shown_(parent.shown_ / name) {}

  Result<int> get() {
    if (parent_ == nullptr) return top_;
    if (fd_.valid()) return fd_.get();
    auto above = parent_->get();
    if (!above.ok()) return above.error();
    if (::mkdirat(*above, name_.c_str(), 0700) != 0 && errno != EEXIST)
      return errno_error(errno, "cannot create directory", shown_);
    fd_ = UniqueFd(::openat(*above, name_.c_str(), kDirFlags));
    if (!fd_.valid()) return errno_error(errno, "cannot open directory", shown_);
    return fd_.get();
  }

 private:
  SetDir* parent_ = nullptr;
  std::string name_;
  int top_ = -1;
  UniqueFd fd_;
  fs::path shown_;
};

enum class Pass { Check, Place };

// One level of the placement: S's directory `src` into D's `dst`, K's and A's directories for this level.
Status place_level(Pass pass, int src, int dst, const fs::path& shown, SetDir& kept, SetDir& added) {
  auto names = sorted_entries(src);
  if (!names.ok()) return names.error();
  for (const std::string& n : *names) {
    const char* name = n.c_str();
    struct stat s {}, t {};
    if (!present_at(src, n, &s)) return errno_error(errno, "cannot read", shown / n);
    const bool exists = present_at(dst, n, &t);
    if (exists && S_ISDIR(s.st_mode) && S_ISDIR(t.st_mode)) {
      UniqueFd sub_src(::openat(src, name, kDirFlags)), sub_dst(::openat(dst, name, kDirFlags));
      if (!sub_src.valid() || !sub_dst.valid()) return errno_error(errno, "cannot open directory", shown / n);
      SetDir sub_kept(kept, n), sub_added(added, n);
      ORVIK_TRY(place_level(pass, sub_src.get(), sub_dst.get(), shown / n, sub_kept, sub_added));
      continue;
    }
    if (exists && S_ISDIR(t.st_mode)) return errno_error(EISDIR, "cannot replace directory", shown / n);
    if (pass == Pass::Check) continue;
    if (!exists) {
      auto marks = added.get();
      if (!marks.ok()) return marks.error();
      UniqueFd mark(::openat(*marks, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!mark.valid()) return errno_error(errno, "cannot note the addition of", shown / n);
    } else {
      auto keep = kept.get();
      if (!keep.ok()) return keep.error();
      // A directory cannot be renamed over a file: the file is moved aside, not linked.
      const int moved = S_ISDIR(s.st_mode) ? ::renameat(dst, name, *keep, name) : ::linkat(dst, name, *keep, name, 0);
      if (moved != 0) return errno_error(errno, "cannot keep", shown / n);
    }
    const unsigned flags = exists && !S_ISDIR(s.st_mode) ? 0 : RENAME_NOREPLACE;
    if (Status placed = rename_and_flush(src, n, dst, n, shown / n, flags); !placed.ok())
      return errno_error(placed.error().os_code, "cannot move into place", shown / n);
  }
  return Ok();
}

// Undoes what K (`marks` false) or A (`marks` true) records at one level: `set` is its directory there, `dst`
// and `src` D's and S's (-1 where S has nothing). An entry S still holds was never placed.
Status put_back_level(bool marks, int set, int dst, int src, const fs::path& shown, std::size_t depth) {
  if (depth > confined::kMaxTreeDepth + 1) return errno_error(ELOOP, "cannot put back", shown);
  auto names = dir_entries(set);
  if (!names.ok()) return names.error();
  for (const std::string& n : *names) {
    const char* name = n.c_str();
    struct stat st {}, t {};
    if (!present_at(set, n, &st)) return errno_error(errno, "cannot read", shown / n);
    if (S_ISDIR(st.st_mode)) {  // only a path: what was kept or added lies below it
      UniqueFd sub_set(::openat(set, name, kDirFlags)), sub_dst(::openat(dst, name, kDirFlags));
      if (!sub_set.valid() || !sub_dst.valid()) return errno_error(errno, "cannot open directory", shown / n);
      UniqueFd sub_src(src >= 0 ? ::openat(src, name, kDirFlags) : -1);
      ORVIK_TRY(put_back_level(marks, sub_set.get(), sub_dst.get(), sub_src.get(), shown / n, depth + 1));
      if (::unlinkat(set, name, AT_REMOVEDIR) != 0) return errno_error(errno, "cannot remove", shown / n);
      continue;
    }
    const bool placed = !present_at(src, n);
    const bool there = present_at(dst, n, &t);
    if (marks) {
      if (placed) ORVIK_TRY(confined::remove_at(dst, n, shown / n));
      if (::unlinkat(set, name, 0) != 0) return errno_error(errno, "cannot remove", shown / n);
    } else if (!placed && there) {
      if (::unlinkat(set, name, 0) != 0) return errno_error(errno, "cannot remove", shown / n);  // a second name
    } else {
      if (placed && there && S_ISDIR(t.st_mode)) ORVIK_TRY(confined::remove_at(dst, n, shown / n));
      if (Status back = rename_and_flush(set, n, dst, n, shown / n); !back.ok())
        return errno_error(back.error().os_code, "cannot put back", shown / n);
    }
  }
  return Ok();
}

// The siblings of one change into `dest`, by the random part they share.
struct ChangeSet {
  std::string staged, kept, added;  // names in the destination's parent
  ChangeSet(const fs::path& dest, std::string_view part)
      : staged(temp_sibling(dest, TempSibling::Unpack, part).filename()),
        kept(temp_sibling(dest, TempSibling::Kept, part).filename()),
        added(temp_sibling(dest, TempSibling::Added, part).filename()) {}
};

// D as it was before the change: what K and A record is put back while S is there; then K and A go.
Status put_back(int parent, int dst, const fs::path& dest, const ChangeSet& set) {
  const fs::path shown_parent = dest.parent_path();
  UniqueFd src(::openat(parent, set.staged.c_str(), kDirFlags));
  if (src.valid()) {
    for (const auto& [name, marks] : {std::pair{&set.added, true}, std::pair{&set.kept, false}}) {
      UniqueFd dir(::openat(parent, name->c_str(), kDirFlags));
      if (!dir.valid() && errno == ENOENT) continue;
      if (!dir.valid()) return errno_error(errno, "cannot open directory", shown_parent / *name);
      ORVIK_TRY(put_back_level(marks, dir.get(), dst, src.get(), dest, 1));
    }
  }
  ORVIK_TRY(confined::remove_at(parent, set.added, shown_parent / set.added));
  return confined::remove_at(parent, set.kept, shown_parent / set.kept);
}

// Locks the existing destination for the rest of the unpack (the lock goes with `lock`) and finishes what
// runs killed on their way into it left beside it: a change not committed is put back, and their siblings go.
// The siblings of `own_part` are this run's own. An unpack into one existing destination holds its lock from
// before it stages until it is done, so none of those it finds runs still.
Status lock_destination(int parent, const fs::path& dest, UniqueFd& lock, std::string_view own_part) {
  lock = UniqueFd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.valid()) return errno_error(errno, "cannot open directory", dest);
  if (::flock(lock.get(), LOCK_EX) != 0) return errno_error(errno, "cannot lock", dest);
  auto names = dir_entries(parent);
  if (!names.ok()) return names.error();
  std::set<std::string> parts;
  for (const std::string& n : *names)
    for (TempSibling kind : {TempSibling::Unpack, TempSibling::Kept, TempSibling::Added})
      if (is_temp_sibling_of(n, dest, kind) && n.substr(n.size() - 6) != own_part) parts.insert(n.substr(n.size() - 6));
  for (const std::string& part : parts) {
    const ChangeSet set(dest, part);
    ORVIK_TRY(put_back(parent, lock.get(), dest, set));
    ORVIK_TRY(confined::remove_at(parent, set.staged, dest.parent_path() / set.staged));
  }
  return Ok();
}

// Places the unpacked tree `staged` (a name in the opened `parent`) into the existing destination, opened
// and locked as `dst`. On a failure whose entries could not all be put back, `keep_staged` is set: the next
// unpack into the destination needs the tree to finish putting them back.
Status place_into_existing(int parent, const std::string& staged, const fs::path& dest, int dst, bool& keep_staged) {
  UniqueFd src(::openat(parent, staged.c_str(), kDirFlags));
  if (!src.valid()) return errno_error(errno, "cannot open directory", dest.parent_path() / staged);
  {
    SetDir none(-1, {});
    ORVIK_TRY(place_level(Pass::Check, src.get(), dst, dest, none, none));
  }
  const ChangeSet set(dest, staged.substr(staged.size() - 6));
  const fs::path shown_parent = dest.parent_path();
  // The files are on disk before their names are: a power cut after a rename never leaves an empty file.
  ORVIK_TRY(file_system::flush_tree(shown_parent / staged));
  Status placed = Ok();
  UniqueFd kept, added;
  for (const auto& [name, fd] : {std::pair{&set.kept, &kept}, std::pair{&set.added, &added}}) {
    if (!placed.ok()) break;
    if (::mkdirat(parent, name->c_str(), 0700) == 0) *fd = UniqueFd(::openat(parent, name->c_str(), kDirFlags));
    if (!fd->valid()) placed = errno_error(errno, "cannot create directory", shown_parent / *name);
  }
  if (placed.ok()) {
    SetDir k(kept.get(), shown_parent / set.kept), a(added.get(), shown_parent / set.added);
    placed = place_level(Pass::Place, src.get(), dst, dest, k, a);
  }
  if (!placed.ok()) {
    if (Status back = put_back(parent, dst, dest, set); !back.ok()) {
      keep_staged = true;
      return IoError(placed.error().kind, placed.error().message +
                                              "; what it replaced could not all be put back: " + back.error().message,
                     placed.error().os_code);
    }
    return placed;
  }
  // The commit: without S, what K and A hold is only removed.
  ORVIK_TRY(confined::remove_at(parent, staged, shown_parent / staged));
  ORVIK_TRY(confined::remove_at(parent, set.added, shown_parent / set.added));
  return confined::remove_at(parent, set.kept, shown_parent / set.kept);
}

fs::path tidy_dest(const fs::path& dest) {
  fs::path p = dest;
  auto name = p.filename();
  if (name.empty() || name == "." || name == "..") {
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(p, ec);
    if (!ec) p = canon;
  }
  return p;
}

}  // namespace

bool link_target_inside(std::string_view target, std::size_t parent_depth) {
  if (target.empty() || target.front() == '/') return false;
  size_t ups = 0;
  bool seen_normal = false;
  for (auto p : split(target, false)) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (seen_normal) return false;
      ++ups;
      continue;
    }
    seen_normal = true;
  }
  return ups <= parent_depth;
}

IoError outside_destination(const fs::path& dest) {
  return IoError(IoErrorKind::Other, "trying to unpack outside of destination path: " + plain_form(dest));
}

Status unpack(const fs::path& archive_path, const fs::path& dest_in, Format format, const Limits& limits) {
  UniqueFd archive_fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive_fd.valid()) return IoError::from_errno(errno);
  struct stat archive_st {};
  if (::fstat(archive_fd.get(), &archive_st) != 0) return IoError::from_errno(errno);
  Budget budget(limits, archive_path, static_cast<std::uint64_t>(archive_st.st_size));

  if (format == Format::TarGzip) {
    unsigned char magic[2] = {0, 0};
    ssize_t n = ::pread(archive_fd.get(), magic, 2, 0);
    if (n < 0) return IoError::from_errno(errno);
    if (n < 2 || magic[0] != 0x1f || magic[1] != 0x8b) return IoError(IoErrorKind::InvalidInput, "invalid gzip header");
  }

  fs::path dest = tidy_dest(dest_in);
  fs::path parent = dest.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return IoError(io_error_kind_from_errno(ec.value()), "cannot create directory " + quoted_form(parent) + ": " + ec.message(), ec.value());

  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return errno_error(errno, "cannot open directory", parent);
  UniqueFd dest_lock;  // an existing destination's, held until the end
  struct stat dest_st {};
  if (::stat(dest.c_str(), &dest_st) == 0 && S_ISDIR(dest_st.st_mode))
    ORVIK_TRY(lock_destination(parent_fd.get(), dest, dest_lock, ""));
  std::string templ = temp_sibling_template(parent / dest.filename(), TempSibling::Unpack);
  if (::mkdtemp(templ.data()) == nullptr) return errno_error(errno, "cannot create directory in", parent);
  fs::path tree(templ);
  // Removed by descriptors: its paths may be longer than a path the system takes.
  struct Cleanup {
    int parent;
    std::string name;
    fs::path shown;
    ~Cleanup() {
      if (!name.empty()) (void)confined::remove_at(parent, name, shown);
    }
  } cleanup{parent_fd.get(), tree.filename().string(), tree};

  {
    UniqueFd tree_fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tree_fd.valid()) return errno_error(errno, "cannot open directory", tree);
    ORVIK_TRY(unpack_entries(archive_fd.get(), archive_path, tree_fd.get(), dest, format, budget));
    ::fchmod(tree_fd.get(), 0755);
  }

  // A missing destination gets the whole tree at once; an existing one has the entries moved in.
  const Status moved = rename_and_flush(parent_fd.get(), tree.filename(), parent_fd.get(), dest.filename(), dest);
  if (moved.ok()) {
    cleanup.name.clear();
    return Ok();
  }
  const int err = moved.error().os_code;
  if (err != ENOTEMPTY && err != EEXIST && err != ENOTDIR && err != EISDIR) return errno_error(err, "cannot move into place", dest);
  const std::string& staged = cleanup.name;
  if (!dest_lock.valid()) ORVIK_TRY(lock_destination(parent_fd.get(), dest, dest_lock, staged.substr(staged.size() - 6)));
  bool keep_staged = false;
  Status placed = place_into_existing(parent_fd.get(), staged, dest, dest_lock.get(), keep_staged);
  if (placed.ok() || keep_staged) cleanup.name.clear();  // gone with the commit, or needed later
  return placed;
}

}  // namespace orvik::archive
