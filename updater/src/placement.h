// Puts a bundle's payload into the installation as one change: the installation is wholly old or wholly new.
//
// plan_placements checks every destination before anything is written. stage copies each new file (or new
// directory, whole) to a temporary sibling of its target, ".staged-<part>-<n>" for the journal's n-th target.
// swap then, target by target, keeps the old file (a hard link ".kept-<part>-<n>", or an empty mark
// ".added-<part>-<n>" where nothing was) and renames the staged one over it; when a step fails, every target
// is put back. commit drops what was kept. The siblings' names do not grow with the target's.
//
// A journal in the installation's tmp names the targets and the part of their siblings' names from before the
// first sibling is written until the kept files are gone, so that a run killed at any point is finished by
// the next one (recover): before commit it puts the old files back and removes the staged ones, after it
// removes the kept ones.
#pragma once

#include <linux/limits.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/io_error.h"
#include "package_manager/unpack.h"

namespace orvik::updater {

// Below the installation directory.
inline constexpr const char* kJournalPath = "tmp/orvik-bus-cli.update.journal";

// The most a journal holds: its state, its part and a target per entry an unpacked bundle can have, none longer
// than a path (none can be: its place in the installation would be longer). Whatever was written is read
// back; a larger one is never written.
inline constexpr std::size_t kJournalCap = archive::Limits{}.entries * PATH_MAX + 64;

// Relative paths held as a tree of names, each name of a directory once: the most targets a bundle can have,
// each as long as a path can be, take memory by their names, not by their whole paths.
class PathTree {
 public:
  using Id = std::uint32_t;
  static constexpr Id kTop = 0;  // the empty path

  PathTree();
  PathTree(PathTree&&) = default;
  PathTree& operator=(PathTree&&) = default;

  // `name` in the directory `parent`, added when new.
  Id child(Id parent, std::string_view name);
  // Each name of `relative` in turn below the top.
  Id add(const std::filesystem::path& relative);
  std::filesystem::path path(Id id) const;

 private:
  struct Node {
    Id parent;
    std::string name;
  };
  struct Key {
    Id parent;
    std::string_view name;  // the node's own name: a deque never moves its elements
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  std::deque<Node> nodes_;
  std::unordered_map<Key, Id, KeyHash> index_;
};

// One payload entry with what is at its place in the installation: a regular file it replaces, or nothing
// (then the entry, a file, a link or a whole directory, is added).
struct Placement {
  PathTree::Id relative;  // below the payload root and the installation alike
  bool replaces = false;
};

struct Plan {
  PathTree paths;
  std::vector<Placement> placements;
};

// The payload's entries in path order, directories that exist in the installation entered rather than placed.
// Refused, InvalidData "cannot place the bundle's <file|directory> <relative>: <install path> is a <what>":
// a link anywhere (nothing is written through one, nor replaced), a directory where the bundle has a file, a
// file where it has a directory, or anything but a file or directory.
Result<Plan> plan_placements(const std::filesystem::path& payload_root, const std::filesystem::path& install);

// The journal: whether the change was committed, the part of its siblings' names, its targets. It is written
// and read a target at a time, never held whole.
struct Journal {
  bool committed = false;
  std::string part;
  PathTree paths;
  std::vector<PathTree::Id> targets;  // relative to the installation, in the order placed
};

class PayloadChange {
 public:
  // Writes the journal, then stages every placement. On failure the staged copies and the journal are gone.
  // A journal that would pass kJournalCap is InvalidData "update journal <path> would hold more than <n> bytes",
  // before anything is written.
  static Result<PayloadChange> stage(const std::filesystem::path& payload_root, const std::filesystem::path& install,
                                     Plan plan);

  // Renames every staged entry over its target, keeping the old ones. On failure everything is put back (the
  // journal goes too) and the error is the step's; when putting back fails as well, that error is returned
  // and the journal stays for the next run.
  Status swap();

  // Marks the journal committed, removes the kept files and then the journal.
  Status commit();

 private:
  PayloadChange(std::filesystem::path install, Journal journal, std::vector<Placement> placements);
  std::filesystem::path install_;
  Journal journal_;
  std::vector<Placement> placements_;
};

// Finishes the change of a run that ended without doing so, when its journal is there: before its commit the
// old files are put back and staged ones removed, after it the kept ones removed; then the journal goes.
// No journal: nothing to do. A journal that cannot be read is InvalidData "update journal <path>: <why>".
// The siblings of an earlier updater's journal (".<name>.staged-<part>" and so on) are found too.
Status recover(const std::filesystem::path& install);

}  // namespace orvik::updater
