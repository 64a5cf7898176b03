#include "component/values.h"

#include "common/text.h"

namespace orvik::component {

std::string value_problem(ValueKind kind, std::string_view value) {
  if (text::has_control_character(value)) return "holds a control character";
  switch (kind) {
    case ValueKind::Secret:
      return "";
    case ValueKind::Host:
      if (value.empty()) return "is empty";
      if (value.find(' ') != std::string_view::npos) return "holds a blank";
      if (value.find('#') != std::string_view::npos) return "holds a '#'";
      return "";
    case ValueKind::Name:
      if (value.empty()) return "is empty";
      if (value.size() > kMaxNameBytes) return "is longer than " + std::to_string(kMaxNameBytes) + " bytes";
      return "";
  }
  return "";
}

Status check_values(std::string_view prefix, std::initializer_list<TextValue> texts,
                    std::initializer_list<PortValue> ports) {
  const auto refuse = [&](std::string_view field, const std::string& why) {
    return IoError(IoErrorKind::InvalidInput, std::string(prefix) + std::string(field) + " " + why);
  };
  for (const TextValue& v : texts)
    if (std::string why = value_problem(v.kind, v.value); !why.empty()) return refuse(v.field, why);
  for (const PortValue& p : ports)
    if (!text::port_in_range(p.value)) return refuse(p.field, std::to_string(p.value) + " is out of range (1-65535)");
  return Ok();
}

}  // namespace orvik::component
