// The replacement of one installed file of the client's bundle: never by writing into it, so that a program
// running from it keeps its image.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/io_error.h"

namespace orvik::selfupdate {

// A copy of `source` made at `copy`, where nothing may be yet: a regular file with the source's content and
// permission bits (setuid and setgid dropped), flushed to disk; a link as a link. Anything but a regular file
// or a link is InvalidData. Nothing is left at `copy` on failure.
Status copy_to_new(const std::filesystem::path& source, const std::filesystem::path& copy);

// Replaces `target` by a copy of `source` without ever writing into the file at `target` (a running program
// there keeps its image): copy_to_new to a temporary sibling ".<name>.new-<pid>-<n>", renamed over it. The
// temporary file is gone on failure; only a killed run leaves it.
Status replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether a file name is such a temporary sibling of `target`.
bool is_replacement_sibling(std::string_view name, const std::filesystem::path& target);

}  // namespace orvik::selfupdate
