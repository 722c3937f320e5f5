/*
 * Builds the handler the web view calls for the bundled scheme and picks the answer by request
 * host. The bundled host gets the host's own assets with the settings' content security policy and
 * the isolation frame's origin passed along. The frame host, made of the frame id, a dot and the
 * bundled host, gets the isolation pages together with the requesting page's origin. Every other
 * host gets a plain 404.
 */
#include "host/bundled_content.h"

#include <fmt/format.h>

#include "core/url.h"
#include "shared/bundled_origin.h"

namespace quenlark {

namespace {

platform::BundledResponse to_platform(BundledResponse served) {
  platform::BundledResponse response;
  response.status = served.status;
  // A response with an empty MIME type goes out as text/plain, so the web view never gets one
  // without a type.
  response.mime_type = served.mime_type.empty() ? "text/plain" : served.mime_type;
  response.headers = std::move(served.headers);
  response.body.assign(served.body.begin(), served.body.end());
  return response;
}

platform::BundledResponse not_found() { return {404, "text/plain", {}, "Not found."}; }

// The origin as a page of it would report it; the URL standard gives non-special schemes no
// origin, but the web view treats the bundled scheme like https.
std::string page_origin(std::string_view page_url) {
  auto url = Url::parse(page_url);
  // A page address that fails to parse or has no host reports the literal "null", as an opaque
  // origin is written.
  if (!url || !url->host()) return "null";
  std::string origin = url->scheme() + "://" + *url->host();
  if (url->port()) origin += fmt::format(":{}", *url->port());
  return origin;
}

}  // namespace

std::string isolation_frame_url(const AppContext& context) {
  return isolation_frame_origin(context.isolation) + "/index.html";
}

platform::BundledContentHandler bundled_content_handler(std::shared_ptr<const AppContext> context) {
  return [context = std::move(context)](const platform::BundledRequest& request) {
    // With frame id "abc" this is "abc." followed by the bundled host.
    const std::string frame_host = context->isolation.frame_id + "." + std::string(bundled_host);
    if (request.host == bundled_host) {
      BundledSite site{context->assets.get(), context->settings.app.security.content_security_policy,
                       {isolation_frame_origin(context->isolation)}, {}};
      return to_platform(serve_bundled_request(site, request.path));
    }
    if (request.host == frame_host)
      return to_platform(
          serve_isolation_request(context->isolation, request.path, page_origin(request.page_url)));
    return not_found();
  };
}

}  // namespace quenlark
