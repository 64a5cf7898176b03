/*
 * Judges configuration values by kind. A value first meets a length bound, then a ban on control
 * characters, then its kind's form. A host must be an IPv4 or IPv6 literal or a DNS-style name,
 * and a bound host is also asked of the machine. check_values walks the texts and then the ports,
 * stops at the first refusal, and judges an unchanged BoundHost only as a Host.
 */
#include "component/values.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <limits>

#include "common/text.h"
#include "net/bind_check.h"

namespace orvik::component {

namespace {

bool is_ip_address(const std::string& host) {
  // An in6_addr is large enough for either family, so one buffer serves both parses; inet_pton
  // returns 1 only for a complete, valid address.
  in6_addr buffer{};
  return ::inet_pton(AF_INET, host.c_str(), &buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

bool is_host_label(std::string_view label) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  // Example: "-a" and a 64-byte label are refused, and so is an empty label, as in "a..b" or the
  // trailing one in "a.".
  return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         std::all_of(label.begin(), label.end(), allowed);
}

bool is_host_name(std::string_view name) {
  if (name.size() > kMaxHostBytes) return false;
  std::string_view last;
  for (std::size_t begin = 0;;) {
    const std::size_t dot = name.find('.', begin);
    last = name.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    if (!is_host_label(last)) return false;
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  // The last label must not be all digits. This refuses "127.1" as a name, and AF_INET inet_pton
  // takes only the four-part dotted form, so it fails as an address too.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string host_problem(std::string_view value) {
  if (value.empty()) return "is empty";
  if (value.find(' ') != std::string_view::npos) return "holds a blank";
  if (value.find('#') != std::string_view::npos) return "holds a '#'";
  // The blank and the '#' are tested first so that their messages name the exact character, though
  // either would also fail the address and name checks.
  if (!is_ip_address(std::string(value)) && !is_host_name(value))
    return "is neither an IPv4 or IPv6 address (written without brackets) nor a host name";
  return "";
}

}  // namespace

std::size_t max_bytes(ValueKind kind) {
  switch (kind) {
    case ValueKind::Secret:
      return kMaxSecretBytes;
    case ValueKind::Host:
    case ValueKind::BoundHost:
      return kMaxHostBytes;
    case ValueKind::Name:
      return kMaxNameBytes;
    case ValueKind::Text:
      // Nothing reads it, so no length of it harms anything: the file's own cap bounds it.
      return std::numeric_limits<std::size_t>::max();
  }
  return 0;
}

std::string value_problem(ValueKind kind, std::string_view value) {
  // The length is tested before any parse, so an oversized host is refused by its bound alone;
  // Text's bound is the size_t maximum and never trips.
  if (value.size() > max_bytes(kind)) return "is longer than " + std::to_string(max_bytes(kind)) + " bytes";
  if (text::has_control_character(value)) return "holds a control character";
  switch (kind) {
    case ValueKind::Secret:
    case ValueKind::Text:
      return "";
    case ValueKind::Host:
      return host_problem(value);
    case ValueKind::BoundHost:
      if (std::string why = host_problem(value); !why.empty()) return why;
      if (std::string why = net::bind_problem(std::string(value)); !why.empty()) return "cannot be bound here: " + why;
      return "";
    case ValueKind::Name:
      return value.empty() ? "is empty" : "";
  }
  return "";
}

Status check_values(std::string_view prefix, std::initializer_list<TextValue> texts,
                    std::initializer_list<PortValue> ports) {
  const auto refuse = [&](std::string_view field, const std::string& why) {
    return IoError(IoErrorKind::InvalidInput, std::string(prefix) + std::string(field) + " " + why);
  };
  for (const TextValue& v : texts) {
    const bool kept = v.before != nullptr && *v.before == v.value;
    const ValueKind kind = kept && v.kind == ValueKind::BoundHost ? ValueKind::Host : v.kind;
    if (std::string why = value_problem(kind, v.value); !why.empty()) return refuse(v.field, why);
  }
  // Ports are checked only after every text passes, so a refused text is reported even when a port
  // is out of range too.
  for (const PortValue& p : ports)
    if (!text::port_in_range(p.value)) return refuse(p.field, std::to_string(p.value) + " is out of range (1-65535)");
  return Ok();
}

}  // namespace orvik::component
