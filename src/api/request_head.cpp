/*
 * Checks a parsed request head and reads its fields for the rest of the server. head_refusal first
 * builds a FieldFacts, which walks every field once and records counts and yes/no facts about
 * Host, Origin, Content-Length and Transfer-Encoding. It then applies its checks in a fixed order,
 * so the first one that fails picks the status. value_of, is_json_media_type and target_path are
 * separate readers over one field value or the request target, and none keeps state between calls.
 */
#include "api/request_head.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "common/text.h"

namespace orvik::api {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A target longer than this many bytes gets 414 from head_refusal. The raw target is measured,
// before any percent-decoding.
constexpr std::size_t kTargetLimit = 8192;
// Compared with the name length plus the value length plus 4, which covers the ": " separator and
// the line's CRLF.
constexpr std::size_t kHeaderLineLimit = 8192;

// True only for a non-empty run of ASCII digits, so an empty port or an empty length is refused
// rather than read as zero.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "localhost" or "127.0.0.1", with an optional port in 1-65535.
bool local_authority(std::string_view v) {
  std::string_view host = v;
  if (auto colon = v.rfind(':'); colon != std::string_view::npos) {
    auto port = v.substr(colon + 1);
    int number = 0;
    // Refusing more than five digits before from_chars keeps the number within int, so "0000080"
    // is refused rather than read as 80.
    if (!all_digits(port) || port.size() > 5) return false;
    std::from_chars(port.data(), port.data() + port.size(), number);
    if (!text::port_in_range(number)) return false;
    host = v.substr(0, colon);
  }
  // The name is compared without regard to case, the address byte for byte.
  return beast::iequals(host, "localhost") || host == "127.0.0.1";
}

bool local_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && beast::iequals(origin.substr(0, scheme.size()), scheme))
      return local_authority(origin.substr(scheme.size()));
  }
  return false;
}

// What the checks of a head need from its fields, gathered in one walk over them.
struct FieldFacts {
  bool lines_short = true;
  std::size_t hosts = 0;
  bool hosts_local = true;
  bool origins_local = true;
  // Every Content-Length is one unsigned decimal number (the parser has made sure that they agree).
  bool lengths_plain = true;
  std::size_t codings = 0;
  bool codings_chunked = true;

  explicit FieldFacts(const Request& req) {
    for (const auto& f : req) {
      // The length is judged on the name and the raw value, before the value is trimmed.
      if (f.name_string().size() + f.value().size() + 4 > kHeaderLineLimit) lines_short = false;
      const std::string_view v = text::trim(as_view(f.value()));
      switch (f.name()) {
        case http::field::host:
          ++hosts;
          // Every Host field must be local, and each is counted so that host_allowed can refuse a
          // head that carries two.
          hosts_local = hosts_local && local_authority(v);
          break;
        case http::field::origin: origins_local = origins_local && local_origin(v); break;
        case http::field::content_length: lengths_plain = lengths_plain && all_digits(v); break;
        case http::field::transfer_encoding:
          ++codings;
          // Each coding field is counted, so "chunked" sent in two separate fields fails
          // transfer_coding_plain even though each field says chunked.
          codings_chunked = codings_chunked && beast::iequals(v, "chunked");
          break;
        default: break;
      }
    }
  }

  // A browser that opens a page anywhere still connects to 127.0.0.1: only local names pass.
  bool host_allowed(unsigned version) const { return hosts == 0 ? version == 10 : hosts == 1 && hosts_local; }
  // Plain chunked is the only transfer coding: with any other, the end of the body is unknown.
  bool transfer_coding_plain() const { return codings == 0 || (codings == 1 && codings_chunked); }
};

// The methods HTTP knows; anything else is not a request.
bool known_method(std::string_view m) {
  // Matched byte for byte, so a lower-case "get" is not a known method.
  static constexpr std::array<std::string_view, 10> kMethods{"GET",     "HEAD",  "POST",  "PUT", "DELETE",
                                                             "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

// A token character of HTTP, by the ASCII table whatever the locale.
bool tchar(char c) {
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alnum || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The first failing check decides the answer. A head with an unknown method and a foreign Host
// gets 400, not 403, and an oversized target outranks both the Host check and the length check.
// Versions 10 and 11 are HTTP/1.0 and HTTP/1.1.
int head_refusal(const Request& req) {
  const FieldFacts fields(req);
  if (!known_method(as_view(req.method_string())) || (req.version() != 10 && req.version() != 11) ||
      !fields.lines_short)
    return 400;
  if (req.target().size() > kTargetLimit) return 414;
  if (!fields.host_allowed(req.version()) || !fields.origins_local) return 403;
  if (!fields.lengths_plain) return 400;
  if (!fields.transfer_coding_plain()) return 501;
  return 0;
}

// Only the first field of that name is read. An absent field and a field whose value is all blanks
// both give an empty view.
std::string_view value_of(const Request& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string_view() : text::trim(as_view(it->value()));
}

// Walks type "/" subtype, then any number of ";" name "=" value parameters. A parameter value is a
// token or a quoted string in which a backslash escapes the next byte, and any other byte refuses
// the whole value. A ";" with nothing after it is accepted. Example: "Application/Vnd.Api+JSON;
// charset=utf-8" lowers the subtype to "vnd.api+json" and passes.
bool is_json_media_type(std::string_view v) {
  v = text::trim(v);
  size_t i = 0;
  auto token = [&]() {
    size_t start = i;
    while (i < v.size() && tchar(v[i])) ++i;
    return v.substr(start, i - start);
  };
  if (token().empty()) return false;
  if (i >= v.size() || v[i] != '/') return false;
  ++i;
  auto subtype = text::ascii_lower(token());
  if (subtype.empty()) return false;
  auto skip_ws = [&]() {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  skip_ws();
  while (i < v.size()) {
    if (v[i] != ';') return false;
    ++i;
    skip_ws();
    if (i == v.size()) break;
    if (token().empty()) return false;
    if (i >= v.size() || v[i] != '=') return false;
    ++i;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\') ++i;
        ++i;
      }
      if (i >= v.size()) return false;
      ++i;
    } else if (token().empty()) {
      return false;
    }
    skip_ws();
  }
  if (subtype == "json") return true;
  // The suffix is whatever follows the first '+', so "a+b+json" leaves "b+json" and is refused.
  auto plus = subtype.find('+');
  return plus != std::string::npos && subtype.substr(plus + 1) == "json";
}

std::string target_path(std::string_view target) {
  // Query and fragment are cut at the first '?' or '#' before decoding, so an encoded "%3F" stays
  // part of the path.
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    int hi = -1, lo = -1;
    // A '%' is decoded only when two hex digits follow it inside the target: "%2F" becomes '/',
    // while "%zz" or a '%' in the last two bytes is copied unchanged. A '+' is never turned into a
    // space.
    if (target[i] == '%' && i + 2 < target.size() && (hi = hex_digit(target[i + 1])) >= 0 &&
        (lo = hex_digit(target[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

}  // namespace orvik::api
