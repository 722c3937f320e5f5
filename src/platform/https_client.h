#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quenlark::platform {

// One GET over https. Every limit is part of the request, so each caller states its own bounds.
struct HttpsRequest {
  std::string url;
  // Sent on the first request and on every redirect that follows it.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string accept = "application/json";
  // The whole exchange, from name resolution to the last byte.
  std::chrono::milliseconds timeout{15'000};
  // Longest stretch without a received body byte, counted from the start; zero: only `timeout`.
  std::chrono::milliseconds inactivity_limit{0};
  // A 2xx body that grows past this ends the transfer as too large; the body of another status
  // that would pass it is dropped, and the status is still the answer.
  std::uint64_t max_body_bytes = std::uint64_t{1} << 20;
  long max_redirects = 5;
};

enum class HttpsFailureKind {
  connection,  // the host's name did not resolve or no connection could be established
  timed_out,   // the request ran past its `timeout`
  inactive,    // no body byte within `inactivity_limit`
  insecure,    // the URL or a redirect is not https
  too_large,   // a 2xx body passed `max_body_bytes`
  cancelled,   // the stop token was triggered or the chunk handler declined a piece
  other,       // certificates, TLS, the protocol, anything else
};

struct HttpsFailure {
  HttpsFailureKind kind = HttpsFailureKind::other;
  std::string detail;  // the transport's own words, for diagnostics; never shown to a user
};

struct HttpsResponse {
  long status = 0;
  // The body of `get`; `stream` hands it to the chunk handler instead and leaves this empty.
  std::string body;
  // The announced Content-Length, when the response carried one.
  std::optional<std::uint64_t> content_length;
};

template <class T>
using HttpsResult = tl::expected<T, HttpsFailure>;

// Called for every received piece of a body whose status is 200 to 299, with the announced
// size when there is one; false stops the transfer as cancelled.
using ChunkHandler =
    std::function<bool(std::string_view chunk, std::optional<std::uint64_t> announced_size)>;

// Certificates and host names are always verified; nothing relaxes that.
class HttpsClient {
 public:
  virtual ~HttpsClient() = default;

  // The status and the whole body. A status outside 200 to 299 is an answer, not a failure.
  virtual HttpsResult<HttpsResponse> get(const HttpsRequest& request, std::stop_token stop = {}) = 0;

  // Like `get`, but a 2xx body goes piece by piece to `on_chunk` as it arrives and is not kept;
  // the body of another status is read and dropped. The stop token ends the transfer at once.
  virtual HttpsResult<HttpsResponse> stream(const HttpsRequest& request, const ChunkHandler& on_chunk,
                                            std::stop_token stop = {}) = 0;
};

}  // namespace quenlark::platform
