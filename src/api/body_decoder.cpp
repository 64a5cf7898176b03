/*
 * Picks a streaming decompressor from a Content-Encoding name and runs each body piece through it
 * into one string, whose size is capped by the shared Limited::append. decoder_for looks up the
 * trimmed, lower-cased name in kCodings and falls back to Identity, which copies the bytes
 * through. Callers feed the pieces in order and then call finish once, which checks that the coded
 * stream actually ended.
 */
#include "api/body_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>

#include "common/text.h"

namespace orvik::api {
namespace {

using Result = BodyDecoder::Result;

// Every decoder appends through one bound.
class Limited : public BodyDecoder {
 protected:
  explicit Limited(std::size_t limit) : limit_(limit) {}
  // Checks before copying, so `out` never exceeds the limit and a chunk that would overflow adds
  // nothing. With a limit of 100, 90 bytes held and 20 offered, the result is Overflow and `out`
  // stays at 90 bytes.
  Result append(std::string& out, const void* data, std::size_t size) const {
    if (out.size() + size > limit_) return Result::Overflow;
    out.append(static_cast<const char*>(data), size);
    return Result::Ok;
  }

 private:
  std::size_t limit_;
};

class Identity final : public Limited {
 public:
  explicit Identity(std::size_t limit) : Limited(limit) {}
  Result feed(const char* data, std::size_t size, std::string& out) override { return append(out, data, size); }
  Result finish() override { return Result::Ok; }
};

// gzip and deflate (zlib format); the header tells which. Several gzip members follow each other.
class Zlib final : public Limited {
 public:
  // Window bits of 15 plus 32 make zlib detect a gzip or zlib header by itself. If init fails, ok_
  // stays false and every feed returns Corrupt.
  explicit Zlib(std::size_t limit) : Limited(limit) { ok_ = inflateInit2(&z_, 15 + 32) == Z_OK; }
  ~Zlib() override {
    if (ok_) inflateEnd(&z_);
  }
  Zlib(const Zlib&) = delete;
  Zlib& operator=(const Zlib&) = delete;

  Result feed(const char* data, std::size_t size, std::string& out) override {
    if (!ok_) return Result::Corrupt;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(size);
    std::array<char, 4096> buf;
    while (z_.avail_in > 0) {
      if (ended_) {
        // Another member begins after the one that ended.
        if (inflateReset(&z_) != Z_OK) return Result::Corrupt;
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(buf.size());
      // Each pass drains into a 4096-byte buffer. Z_BUF_ERROR only means no progress was possible,
      // so it ends the loop when nothing came out rather than failing.
      int r = inflate(&z_, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return Result::Corrupt;
      std::size_t produced = buf.size() - z_.avail_out;
      if (append(out, buf.data(), produced) != Result::Ok) return Result::Overflow;
      if (r == Z_STREAM_END) ended_ = true;
      if (r == Z_BUF_ERROR && produced == 0) break;
    }
    return Result::Ok;
  }
  // Returns Ok only if the last member reached its end, so a body cut off mid-stream is Corrupt.
  Result finish() override { return ended_ ? Result::Ok : Result::Corrupt; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

class Brotli final : public Limited {
 public:
  explicit Brotli(std::size_t limit) : Limited(limit), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~Brotli() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }
  Brotli(const Brotli&) = delete;
  Brotli& operator=(const Brotli&) = delete;

  Result feed(const char* data, std::size_t size, std::string& out) override {
    if (!state_) return Result::Corrupt;
    auto in = reinterpret_cast<const std::uint8_t*>(data);
    std::size_t in_left = size;
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      std::uint8_t* next_out = buf.data();
      std::size_t out_left = buf.size();
      // When the output buffer fills, the loop repeats with a fresh one. When the decoder needs
      // more input, feed returns Ok and waits for the next call.
      last_ = BrotliDecoderDecompressStream(state_, &in_left, &in, &out_left, &next_out, nullptr);
      if (last_ == BROTLI_DECODER_RESULT_ERROR) return Result::Corrupt;
      if (append(out, buf.data(), buf.size() - out_left) != Result::Ok) return Result::Overflow;
      // Bytes left over after the stream has ended do not belong to this coding, so they make the
      // body Corrupt.
      if (last_ == BROTLI_DECODER_RESULT_SUCCESS) return in_left == 0 ? Result::Ok : Result::Corrupt;
      if (last_ == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Result::Ok;
    }
  }
  // last_ starts as needs-more-input, so a stream that never reached success is Corrupt.
  Result finish() override { return last_ == BROTLI_DECODER_RESULT_SUCCESS ? Result::Ok : Result::Corrupt; }

 private:
  BrotliDecoderState* state_;
  BrotliDecoderResult last_ = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
};

class Zstd final : public Limited {
 public:
  // Caps the window at 2^23 bytes; a frame that needs more makes decompression fail, and feed then
  // reports Corrupt.
  explicit Zstd(std::size_t limit) : Limited(limit), ctx_(ZSTD_createDCtx()) {
    // A frame may ask for a large window; a small body never needs one.
    if (ctx_) ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, 23);
  }
  ~Zstd() override { ZSTD_freeDCtx(ctx_); }
  Zstd(const Zstd&) = delete;
  Zstd& operator=(const Zstd&) = delete;

  Result feed(const char* data, std::size_t size, std::string& out) override {
    if (!ctx_) return Result::Corrupt;
    ZSTD_inBuffer in{data, size, 0};
    std::array<char, 4096> buf;
    while (in.pos < in.size) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      std::size_t r = ZSTD_decompressStream(ctx_, &o, &in);
      if (ZSTD_isError(r)) return Result::Corrupt;
      if (append(out, buf.data(), o.pos) != Result::Ok) return Result::Overflow;
      // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed, so last_
      // records whether the input so far ends on a frame boundary.
      last_ = r;
      // No output, an unfinished frame and all input used means it is waiting for more input, so
      // the loop stops instead of spinning.
      if (o.pos == 0 && r != 0 && in.pos == in.size) break;
    }
    return Result::Ok;
  }
  // The last frame ended where the body ended.
  Result finish() override { return last_ == 0 ? Result::Ok : Result::Corrupt; }

 private:
  ZSTD_DCtx* ctx_;
  // Starts nonzero so that finish reports Corrupt when no frame was completed.
  std::size_t last_ = 1;
};

struct Coding {
  std::string_view name;
  // One factory per coding, so each body gets its own fresh decoder state.
  std::unique_ptr<BodyDecoder> (*make)(std::size_t limit);
};

template <typename D>
std::unique_ptr<BodyDecoder> make(std::size_t limit) {
  return std::make_unique<D>(limit);
}

constexpr std::array<Coding, 5> kCodings{{
    {"gzip", &make<Zlib>},
    {"x-gzip", &make<Zlib>},
    {"deflate", &make<Zlib>},
    {"br", &make<Brotli>},
    {"zstd", &make<Zstd>},
}};

}  // namespace

// Matching is exact after trimming and lowering: " GZip " gives Zlib, but a list such as "gzip,
// br" or an unknown name gets Identity and passes through undecoded.
std::unique_ptr<BodyDecoder> decoder_for(std::string_view content_encoding, std::size_t limit) {
  const std::string name = text::ascii_lower(text::trim(content_encoding));
  for (const Coding& c : kCodings)
    if (c.name == name) return c.make(limit);
  return make<Identity>(limit);
}

}  // namespace orvik::api
