// Content-Encoding of control API request bodies: gzip, deflate, br and zstd are decoded piece by piece into
// a bounded text; any other coding (identity included) passes the bytes through unchanged.
//
// The bound is on what a body decodes to, so a small compressed body cannot make the service buffer more
// than the limit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orvik::api {

class BodyDecoder {
 public:
  enum class Result { Ok, Overflow, Corrupt };

  virtual ~BodyDecoder() = default;

  // Appends what `data` decodes to; Overflow as soon as `out` would exceed the limit, Corrupt when the
  // bytes are not of the coding.
  virtual Result feed(const char* data, std::size_t size, std::string& out) = 0;
  // Called once the body has ended: Corrupt when the coded stream had not ended with it.
  virtual Result finish() = 0;
};

// The decoder for a Content-Encoding value (compared without ASCII letter case and surrounding white
// space); `limit` bounds the decoded text.
std::unique_ptr<BodyDecoder> decoder_for(std::string_view content_encoding, std::size_t limit);

}  // namespace orvik::api
