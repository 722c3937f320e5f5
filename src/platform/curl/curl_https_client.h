#pragma once

#include <optional>
#include <string>

#include "platform/https_client.h"

namespace quenlark::platform::curl {

struct CurlHttpsOptions {
  // PEM certificates trusted beside the system's own; only code sets this (the tests' own
  // authority). Nothing in the environment or in a file adds to or relaxes the trust.
  std::optional<std::string> extra_authorities_pem;
};

// libcurl with https as the only protocol, redirects included, and peer and host verification on.
class CurlHttpsClient final : public HttpsClient {
 public:
  explicit CurlHttpsClient(CurlHttpsOptions options = {});

  HttpsResult<HttpsResponse> get(const HttpsRequest& request, std::stop_token stop = {}) override;
  HttpsResult<HttpsResponse> stream(const HttpsRequest& request, const ChunkHandler& on_chunk,
                                    std::stop_token stop = {}) override;

 private:
  HttpsResult<HttpsResponse> transfer(const HttpsRequest& request, const ChunkHandler* on_chunk,
                                      std::stop_token stop);

  CurlHttpsOptions options_;
};

}  // namespace quenlark::platform::curl
