#include "selfupdate/error_form.h"

#include "common/path_text.h"

namespace orvik::selfupdate {

std::string debug_form(const IoError& error) {
  std::string out = std::string("Kind(") + io_error_kind_name(error.kind) + ")";
  if (error.os_code != 0) out += " code " + std::to_string(error.os_code);
  return out + ": " + quoted_text(error.message);
}

IoError about_file(IoError error, std::string_view action, const std::filesystem::path& file) {
  error.message = std::string(action) + " " + quoted_form(file) + ": " + error.message;
  return error;
}

std::string error_line(const IoError& error) { return "Error: " + debug_form(error); }

}  // namespace orvik::selfupdate
