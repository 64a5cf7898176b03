/*
 * Carries out the station poller's HTTP POSTs through one net::Client. post builds each request
 * with the shared timeout, body limit, CA file and stop flag, and turns the reply into an Answer
 * or an IoError. poll sends to the configured station and decodes the answer; control sends to the
 * loopback control API and reduces the answer to an ActionOutcome.
 */
#include "station/exchange.h"

#include <utility>

#include "common/secret.h"

namespace orvik::station {
namespace {

// "404 Not Found"; a code without a canonical reason reads "<code> <unknown status code>".
std::string status_text(int code) {
  std::string_view reason = net::reason_phrase(code);
  return std::to_string(code) + " " + std::string(reason.empty() ? "<unknown status code>" : reason);
}

}  // namespace

StationExchanges::StationExchanges(std::string station_url, std::uint16_t local_port, ExchangeOptions options,
                                   const std::atomic<bool>& stop)
    : station_url_(std::move(station_url)), local_port_(local_port), options_(std::move(options)), stop_(stop) {}

Result<StationExchanges::Answer> StationExchanges::post(const std::string& url, const std::optional<std::string>& body,
                                                       std::size_t limit) {
  net::Request request;
  request.method = net::Method::Post;
  request.url = url;
  // Only requests with a body are labelled JSON; a body-less command such as clean is sent without
  // Content-Type.
  if (body) request.headers.push_back("Content-Type: application/json");
  request.body = body;
  request.connect_timeout = options_.timeout;
  request.timeout = options_.timeout;
  request.max_body_bytes = limit;
  request.ca_file = options_.ca_file;
  // Points at the poller's stop flag, so setting it cancels the transfer in flight.
  request.cancel = &stop_;

  net::Reply reply = client_.perform(request);
  if (reply.ok()) return Answer{reply.status, std::move(reply.body), std::nullopt};
  // A TooLarge error that still has a status becomes an Answer with an empty body and refused set;
  // callers check the status first, so an error status is reported even when its body was too
  // long.
  net::Error& e = *reply.error;
  // An answer that arrived too long still has its status: the callers tell error statuses from long bodies.
  if (e.kind == net::Error::Kind::TooLarge && reply.status != 0) return Answer{reply.status, "", e.detail};
  // The cancel detail is replaced only when the poller's own stop flag caused the cancel.
  if (e.kind == net::Error::Kind::Cancelled && stop_.load()) e.detail = "the station poller is stopping";
  return IoError(IoErrorKind::Other, e.text());
}

Result<StationPollResponse> StationExchanges::poll(const StationPollRequest& request) {
  // The station address is checked before anything is sent.
  ORVIK_TRY(net::check_address(station_url_, "station_url"));
  auto sent = post(station_url_, encode_poll_request(request), options_.max_station_body);
  if (!sent.ok()) return sent.error();
  const Answer& a = *sent;
  if (a.status < 200 || a.status > 299) {
    return IoError(IoErrorKind::Other, "HTTP " + status_text(a.status) + ": " + mask(a.body));
  }
  if (a.refused) return IoError(IoErrorKind::InvalidData, decoding_error(*a.refused));
  return decode_poll_response(a.body);
}

ActionOutcome StationExchanges::control(const ControlRequest& request) {
  std::string address = "http://127.0.0.1:" + std::to_string(local_port_) + request.path;
  auto sent = post(address, request.body, options_.max_local_body);
  if (!sent.ok()) return {false, sent.error().text()};
  const Answer& a = *sent;
  // Unlike poll, control puts the local answer body into the failure text unmasked.
  if (a.status < 200 || a.status > 299) {
    return {false, "local " + request.path + " -> HTTP " + status_text(a.status) + ": " + a.body};
  }
  if (a.refused) return {false, "local " + request.path + ": " + *a.refused};
  return {true, a.body.empty() ? "ok" : a.body};
}

}  // namespace orvik::station
