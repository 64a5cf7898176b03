/*
 * Small text helpers shared by messages and checks: placeholder substitution, whitespace trimming,
 * ASCII case mapping, a loopback-host test, replacement of invalid UTF-8, a quiet existence test
 * and a decimal range check that words its complaint. They share no state; the case helpers change
 * only ASCII letters and leave every other byte as it is.
 */
#include "common/text.h"

#include <charconv>

#include <system_error>

namespace orvik::text {

// At each position the first table entry whose pattern matches wins, so with {"%a","x"} before
// {"%ab","y"} the text "%ab" gives "xb"; replaced values are not scanned again.
std::string replace_placeholders(std::string_view text, const std::vector<Replacement>& table) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const Replacement* hit = nullptr;
    for (const auto& r : table) {
      // An empty pattern would match without advancing and loop forever, so it is skipped; near
      // the end, compare sees a shorter tail and does not match.
      if (!r.pattern.empty() && text.compare(i, r.pattern.size(), r.pattern) == 0) {
        hit = &r;
        break;
      }
    }
    if (hit) {
      out += hit->value;
      i += hit->pattern.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool has_control_character(std::string_view text) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes 0 to 31 and DEL only; bytes of 128 and above count as text, so UTF-8 passes.
    if (c < 32 || c == 127) return true;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\v\f\r";
  const size_t begin = text.find_first_not_of(kWhite);
  if (begin == std::string_view::npos) return {};
  // The result is a view into the caller's text and lives only as long as it; empty or all-white
  // text gives an empty view.
  return text.substr(begin, text.find_last_not_of(kWhite) - begin + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool starts_with_nocase(std::string_view text, std::string_view lower_prefix) {
  // Only the text side is lowered, so lower_prefix must already be lowercase.
  return text.size() >= lower_prefix.size() && ascii_lower(text.substr(0, lower_prefix.size())) == lower_prefix;
}

bool is_loopback_host(std::string_view host) {
  const std::string lower = ascii_lower(host);
  if (lower == "localhost" || lower == "::1") return true;
  std::string_view rest = lower;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = rest.find('.');
    const std::string_view octet = rest.substr(0, dot);
    if (octet.empty() || octet.size() > 3 || octet.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    const int value = std::stoi(std::string(octet));
    if (value > 255 || (part == 0 && value != 127)) return false;
    // The fourth octet must end the text: "127.0.0.1.5" is false.
    if (part == 3) return dot == std::string_view::npos;
    if (dot == std::string_view::npos) return false;
    rest = rest.substr(dot + 1);
  }
  return false;
}

std::string lossy_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // U+FFFD in UTF-8.
  const char* replacement = "\xEF\xBF\xBD";
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      out += s[i++];
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    // A sequence cut short by the end of the text is invalid.
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
      if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += replacement;
      // Only the lead byte is replaced and scanning resumes after it, so "\xE2\x82" at the end
      // becomes two U+FFFD, one per byte.
      ++i;
    }
  }
  return out;
}

bool exists_quiet(const std::filesystem::path& path) {
  std::error_code ec;
  // An error while checking, such as a parent that cannot be searched, reads as false instead of
  // throwing.
  return std::filesystem::exists(path, ec) && !ec;
}

// Empty result means the text is a plain decimal in 0..max: "" gives the empty-string text, "+5"
// and "12a" give invalid digit, "-5" gives "-5 is not in 0 to <max>".
std::string decimal_problem(const std::string& text, std::uint64_t max) {
  const std::string range = "0 to " + std::to_string(max);
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return "invalid digit found in string";
  std::uint64_t value = 0;
  // Values past the 64-bit range set result_out_of_range and are worded like any value above max.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (negative || ec == std::errc::result_out_of_range || value > max) return text + " is not in " + range;
  return "";
}

}  // namespace orvik::text
