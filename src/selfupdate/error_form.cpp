/*
 * Formats IoErrors for the client's and the updater's output, and writes text to standard output,
 * where a short write or a failed flush becomes an error.
 */
#include "selfupdate/error_form.h"

#include <cerrno>
#include <cstdio>

#include "common/path_text.h"

namespace orvik::selfupdate {

std::string debug_form(const IoError& error) {
  std::string out = std::string("Kind(") + io_error_kind_name(error.kind) + ")";
  // A zero system code means there is none, so it is left out.
  if (error.os_code != 0) out += " code " + std::to_string(error.os_code);
  return out + ": " + quoted_text(error.message);
}

IoError about_file(IoError error, std::string_view action, const std::filesystem::path& file) {
  error.message = std::string(action) + " " + quoted_form(file) + ": " + error.message;
  return error;
}

std::string error_line(const IoError& error) { return "Error: " + debug_form(error); }

Status write_standard_output(std::string_view text) {
  // Both the full write count and the flush must succeed; errno left by the failing call becomes
  // the error.
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return Ok();
  return IoError::from_errno(errno, "cannot write to standard output");
}

}  // namespace orvik::selfupdate
