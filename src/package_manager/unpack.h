// Archive unpacking shared by the package manager, the client and the updater.
// Archives are read with libarchive from a seekable file; our code writes the entries: everything lands inside
// the destination, a link points inside it from every place it is given (a hard link's second name of a link
// included, its text read from there), no device files or fifos, modes applied without setuid/setgid
// and without write access for group and others; a file is as long as its entry says (a sparse one too).
// The archive is unpacked into a temporary sibling of the destination and moved into place afterwards, so a
// failure never leaves a half-filled destination; every rename into place is flushed with its directories
// (rename_and_flush), and files placed into an existing destination are flushed before their renames. An
// existing destination keeps what the archive does not name and takes every entry of the archive or none:
// where it has a directory and the archive has not, the unpacking is refused before anything changes ("cannot
// replace directory <path>"); an entry that cannot be placed ends it with the entries replaced put back and
// those added removed (the error names the entry).
// The entries it replaces are kept beside the destination until all are in place, so a run killed midway
// leaves them there: the next unpack into that destination puts them back before it begins. Unpacks into
// one existing destination take turns.
// Every archive is held to the same limits (component packages, the dispatcher package, the self-update
// bundle): one that would pass them ends with InvalidData before more than the limit is written. Whatever is
// placed counts as the blocks it takes on disk, at least one of 4096 bytes: a file by its size, a link by its
// text, a hard link by its target's size, a directory named or implied by a path (an implied one as an entry
// too). No entry lies deeper than a walk of the destination reaches
// (confined::reached_by_walk), so everything unpacked can be removed again: InvalidData "archive <path>
// holds <entry>, which lies more than <n> directories below where it unpacks", nothing of it placed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/io_error.h"

namespace orvik::archive {

enum class Format { Zip, TarGzip };

// The packages unpack to at most a few hundred MiB, a few thousand entries and about four times their size.
struct Limits {
  // What every entry placed takes on disk together, in whole blocks and at least one each: holes of sparse
  // files too, and a hard link its target's size again.
  std::uint64_t total_bytes = std::uint64_t{4} << 30;
  std::uint64_t entries = 100'000;                      // entries read, skipped ones included
  // Files together at most this many times the archive's own size, once they pass `expansion_floor`.
  std::uint64_t expansion = 100;
  std::uint64_t expansion_floor = std::uint64_t{16} << 20;
};

// Past a limit: InvalidData "archive <path> unpacks to more than <n> bytes" or "archive <path> holds more than
// <n> entries"; nothing of it stays.
Status unpack(const std::filesystem::path& archive, const std::filesystem::path& dest, Format format,
              const Limits& limits = {});

// The error raised for entries or links that would leave the destination.
IoError outside_destination(const std::filesystem::path& dest);

// Whether a link with the text `target`, standing `parent_depth` directories below the top of a tree, points
// inside that tree: a relative text whose leading ".." climb no higher than the top and that has no ".."
// after a normal component (that ".." could be taken through another link).
bool link_target_inside(std::string_view target, std::size_t parent_depth);

}  // namespace orvik::archive
