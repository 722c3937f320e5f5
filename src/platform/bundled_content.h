#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quenlark::platform {

// A request of a window for the host's own content, on the bundled origin or on any other host
// name of the bundled scheme (the isolation frame has an origin of its own).
struct BundledRequest {
  std::string url;
  std::string host;
  std::string path;   // as requested, still percent-encoded, with its leading "/"
  std::string query;  // without "?"
  std::string method;
  std::string window_label;
  // What the requesting web view shows in its top frame, as the web view reports it.
  std::string page_url;
};

struct BundledResponse {
  int status = 200;
  std::string mime_type = "application/octet-stream";
  // Extra response headers, for instance Content-Security-Policy.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Called on a worker thread, possibly for several requests at once.
using BundledContentHandler = std::function<BundledResponse(const BundledRequest& request)>;

}  // namespace quenlark::platform
