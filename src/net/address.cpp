// The address rule of the HTTP client (see http_client.h).
#include <optional>
#include <utility>

#include "common/secret.h"
#include "common/text.h"
#include "net/http_client.h"

namespace orvik::net {

// A bracketed host counts as loopback only when it is exactly "[::1]"; every other form is judged
// by text::is_loopback_host.
bool is_loopback_host(std::string_view host) {
  // url_host keeps the brackets of an IPv6 address.
  if (!host.empty() && host.front() == '[') return host == "[::1]";
  return text::is_loopback_host(host);
}

namespace {

// Where the authority of an absolute address begins (after "://"), and its length; none without a scheme.
std::optional<std::pair<size_t, size_t>> authority_span(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const size_t begin = scheme_end + 3;
  const size_t end = url.find_first_of("/?#", begin);
  return std::make_pair(begin, (end == std::string_view::npos ? url.size() : end) - begin);
}

// The length of the user information with its '@' (everything up to the last '@' of the authority), 0
// without one.
size_t userinfo_length(std::string_view url) {
  auto span = authority_span(url);
  if (!span) return 0;
  // rfind takes the last '@', so a password that contains '@' stays inside the userinfo:
  // "a@b@host" gives 4.
  size_t at = url.substr(span->first, span->second).rfind('@');
  return at == std::string_view::npos ? 0 : at + 1;
}

}  // namespace

std::string shown_url(std::string_view url) {
  std::string out(url);
  if (size_t n = userinfo_length(url)) out.replace(authority_span(url)->first, n - 1, kMask);
  return out;
}

std::string url_host(std::string_view url) {
  auto span = authority_span(url);
  if (!span) return "";
  std::string_view authority = url.substr(span->first, span->second);
  // Userinfo before the last '@' is not part of the host.
  authority.remove_prefix(userinfo_length(url));
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    return std::string(authority.substr(0, close + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

// The checks run in order: any byte up to 0x20 (the space included) or DEL, then the scheme,
// compared without regard to case, then a non-empty host, then http allowed for loopback only. No
// value means the address is accepted.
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

// Letters, digits and *-._ are kept, a space becomes '+', and every other byte becomes %XX in
// uppercase hex: "a b/" becomes "a+b%2F".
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
