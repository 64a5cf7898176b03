/*
 * Encodes messages as one netstring that wraps one netstring per part, and parses them back from
 * bytes a Reader has buffered. `take` reads a single netstring and reports it whole, short or bad.
 * `Reader::next` applies it first to the outer frame, bounded by the cap, then to each inner part,
 * bounded by the frame's size. Error kinds map to and from their wire names through one shared
 * table.
 */
#include "postgresql/exchange_wire.h"

#include <charconv>

namespace orvik::postgresql::wire {

namespace {

// For example, "ab" becomes "2:ab," and an empty part becomes "0:,".
void put(std::string& out, std::string_view bytes) {
  out += std::to_string(bytes.size());
  out += ':';
  out.append(bytes);
  out += ',';
}

enum class Parsed { Whole, Short, Bad };

// One netstring at `at` of `text`; its bytes in `value` and `at` moved past it when whole. Lengths past `cap`
// are bad whether or not their bytes have come.
Parsed take(std::string_view text, std::size_t& at, std::size_t cap, std::string_view& value) {
  const std::size_t colon = text.find(':', at);
  const std::size_t digits_end = colon == std::string_view::npos ? text.size() : colon;
  // More than ten characters before the colon is bad even before the colon has come, so a run of
  // digits cannot grow without bound.
  if (digits_end - at > 10) return Parsed::Bad;
  if (colon == std::string_view::npos) {
    for (std::size_t i = at; i < text.size(); ++i)
      if (text[i] < '0' || text[i] > '9') return Parsed::Bad;
    return Parsed::Short;
  }
  std::size_t length = 0;
  const char* first = text.data() + at;
  const char* last = text.data() + colon;
  auto [end, ec] = std::from_chars(first, last, length);
  // An empty length, a non-digit, an overflow or a leading zero such as "01" is bad; a lone "0" is
  // allowed.
  if (first == last || ec != std::errc() || end != last || (last - first > 1 && *first == '0')) return Parsed::Bad;
  if (length > cap) return Parsed::Bad;
  // The length's bytes and the closing comma must all be present; "3:abc" lacks the comma and is
  // Short.
  if (text.size() - colon - 1 < length + 1) return Parsed::Short;
  if (text[colon + 1 + length] != ',') return Parsed::Bad;
  value = text.substr(colon + 1, length);
  // For "3:abc," read from 0, the colon is at 1 and `at` becomes 6.
  at = colon + 2 + length;
  return Parsed::Whole;
}

constexpr std::pair<IoErrorKind, std::string_view> kKinds[] = {
    {IoErrorKind::NotConnected, "not-connected"}, {IoErrorKind::InvalidData, "invalid-data"},
    {IoErrorKind::InvalidInput, "invalid-input"}, {IoErrorKind::TimedOut, "timed-out"},
    {IoErrorKind::Other, "other"},
};

}  // namespace

std::string encode(const Message& message) {
  std::string inner;
  for (const std::string& part : message) put(inner, part);
  std::string out;
  put(out, inner);
  return out;
}

Result<std::optional<Message>> Reader::next() {
  auto bad = [] { return IoError(IoErrorKind::InvalidData, "a malformed or oversized message"); };
  std::size_t at = 0;
  std::string_view whole;
  switch (take(buffer_, at, cap_, whole)) {
    case Parsed::Short:
      return std::optional<Message>();
    case Parsed::Bad:
      return bad();
    case Parsed::Whole:
      break;
  }
  Message message;
  for (std::size_t inner = 0; inner < whole.size();) {
    std::string_view part;
    // An inner part that is not whole means the frame itself is malformed.
    if (take(whole, inner, whole.size(), part) != Parsed::Whole) return bad();
    message.emplace_back(part);
  }
  // An empty frame "0:," has no verb and is refused.
  if (message.empty()) return bad();
  // Only this message's bytes are dropped; bytes of a following message stay buffered.
  buffer_.erase(0, at);
  return std::optional<Message>(std::move(message));
}

std::string_view kind_name(IoErrorKind kind) {
  for (const auto& [k, name] : kKinds)
    if (k == kind) return name;
  // A kind missing from the table is spelled "other".
  return "other";
}

std::optional<IoErrorKind> kind_from_name(std::string_view name) {
  for (const auto& [k, n] : kKinds)
    if (n == name) return k;
  return std::nullopt;
}

}  // namespace orvik::postgresql::wire
