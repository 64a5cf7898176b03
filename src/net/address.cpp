// The address rule of the HTTP client (see http_client.h).
#include "common/text.h"
#include "net/http_client.h"

namespace orvik::net {

bool is_loopback_host(std::string_view host) {
  // url_host keeps the brackets of an IPv6 address.
  if (!host.empty() && host.front() == '[') return host == "[::1]";
  return text::is_loopback_host(host);
}

std::string url_host(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Userinfo before the last '@' is not part of the host.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(authority.substr(0, close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::optional<std::string> address_fault(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return "the address contains white space or a control character";
  }
  bool https = text::starts_with_nocase(url, "https://");
  bool http = text::starts_with_nocase(url, "http://");
  if (!https && !http) return "the address must begin with https://";
  std::string host = url_host(url);
  if (host.empty()) return "the address has no host";
  if (http && !is_loopback_host(host)) return "plain http is accepted only for loopback hosts; use https";
  return std::nullopt;
}

Status check_address(std::string_view url, std::string_view what) {
  if (auto why = address_fault(url)) return IoError(IoErrorKind::InvalidInput, std::string(what) + ": " + *why);
  return Ok();
}

namespace {

void form_encode(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool kept = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (kept) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  const size_t hash = url.find('#');
  std::string_view before = url.substr(0, hash);
  std::string out(before);
  const size_t question = before.find('?');
  bool first = question == std::string_view::npos || question + 1 == before.size();
  if (question == std::string_view::npos) out += '?';
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    form_encode(name, out);
    out += '=';
    form_encode(value, out);
  }
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

}  // namespace orvik::net
