#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace quenlark::platform {

struct HttpsRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{15'000};
};

struct HttpsResponse {
  long status = 0;
  std::string body;
};

// Called for every received piece of a download; false cancels the transfer.
using ChunkHandler = std::function<bool(std::string_view chunk, std::uint64_t total_expected)>;

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  virtual Result<HttpsResponse> get(const HttpsRequest& request) = 0;
  virtual Result<HttpsResponse> download(const HttpsRequest& request, const ChunkHandler& on_chunk) = 0;
};

}  // namespace quenlark::platform
