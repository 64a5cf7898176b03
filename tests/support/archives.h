// Archives as the real tools make them, from directories on disk: what package and bundle builders produce,
// and the trees that make an unpacker's accounting show.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik::testing {

// A tar.gz that GNU tar makes of the contents of `dir` (hard links for files with several names, sparse
// members with "--sparse" among `options`): "" when made, else what tar said.
std::string gnu_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dir,
                       const std::vector<std::string>& options = {});

// A file of `size` bytes: `head`, then a hole to its end.
void write_sparse(const std::filesystem::path& path, const std::string& head, off_t size);

// A file of `bytes` zero bytes at `path` and `links` hard links to it beside it (<name>0, <name>1, ...): a
// tiny archive that places `bytes` × (links + 1).
void write_hard_links(const std::filesystem::path& path, std::size_t bytes, int links);

}  // namespace orvik::testing
