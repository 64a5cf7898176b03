// The platform directory's state files, as the platform layer's modules share them (not part of its
// interface): one lock for read-modify-write, JSON reading and atomic writing.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/io_error.h"
#include "platform/fd.h"

namespace orvik::platform::detail {

// Exclusive lock on <platform dir>/.lock for read-modify-write of the state files; released when the
// object ends (closing the descriptor releases the flock).
class DirLock {
 public:
  static Result<DirLock> acquire();

 private:
  explicit DirLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// NotFound when missing; InvalidData (with the path and byte offset, never the content) when corrupt.
Result<nlohmann::json> read_json(const std::filesystem::path& path);
Status write_json(const std::filesystem::path& path, const nlohmann::json& value);

// "2024-01-31T12:00:00Z"
std::string now_utc_text();

}  // namespace orvik::platform::detail
