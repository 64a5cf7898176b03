// The rules a request head is held to before any route is looked at: well-formed framing, a local Host and
// Origin, plain lengths and codings; and the readers of its fields that the rest of the server shares.
//
// Pure functions over a head the parser has accepted (its field values hold no control characters and no
// surrounding blanks); callable from any thread.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::api {

using Request = boost::beast::http::request<boost::beast::http::buffer_body>;

// A request head larger than this is refused; it bounds what one connection buffers before its body.
inline constexpr std::size_t kHeaderLimit = 16 * 1024;
// A head with more fields than this is refused like one too large: each parsed field costs an allocation of
// its own, so the bytes alone would not bound what a head holds.
inline constexpr std::size_t kHeadFieldLimit = 96;

inline std::string_view as_view(boost::beast::string_view v) { return std::string_view(v.data(), v.size()); }

// 0 when the head passes. Otherwise the status it is refused with: 403 for a Host or Origin that is not
// local, an ordinary answer; any other is a refusal of its framing, after which nothing the connection
// carries can be told apart from its body.
int head_refusal(const Request& req);

// The first value of a field without surrounding blanks; empty when absent.
std::string_view value_of(const Request& req, boost::beast::http::field f);

// A media type whose subtype is json or ends in the +json suffix; parameters are allowed.
bool is_json_media_type(std::string_view v);

// The path of a request target: without query or fragment, %XX sequences decoded.
std::string target_path(std::string_view target);

}  // namespace orvik::api
