// Directories that no other account can change: the rule for any place whose files this program trusts
// (a configuration it switches to, a template it merges).
#pragma once

#include <filesystem>

#include "common/io_error.h"

namespace orvik {

// Whether only root and this program's user can change what the absolute path `path` names. The path is
// resolved as given, one name at a time: each link followed (at most 40), ".." back to the directory it
// came from. Every directory it passes through, from "/" to where it leads, must be owned by root or by us
// and not be writable by group or others (a sticky directory such as /tmp is writable by others: another
// account may make entries there). A link standing in such a directory could only have been made by root
// or us. Else InvalidInput naming the first directory that fails; where it leads must be a directory.
Status only_ours_can_change(const std::filesystem::path& path);

}  // namespace orvik
