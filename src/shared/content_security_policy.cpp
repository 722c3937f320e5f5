#include <utility>

#include "shared/app_settings.h"

namespace quenlark {
namespace {

// The command bridge's origin as pages see it when they call the host over http.
constexpr std::string_view command_channel_http_origin = "http://quenlark-ipc.localhost";

using Directive = std::pair<std::string_view, std::vector<std::string>>;

std::string join_directives(const std::vector<Directive>& directives) {
  std::string policy;
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy += name;
    for (const std::string& source : sources) policy += " " + source;
  }
  return policy;
}

}  // namespace

std::string content_security_policy(const UpdateHosts& hosts) {
  // Loopback sources name 127.0.0.1 only: the runtime listens there and nowhere else.
  return join_directives({
      {"default-src", {"'self'"}},
      {"connect-src",
       {"'self'", "ipc:", std::string(command_channel_http_origin), "http://127.0.0.1:*",
        "ws://127.0.0.1:*", "https://" + hosts.primary, "https://" + hosts.fallback}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
      {"script-src", {"'self'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
  });
}

}  // namespace quenlark
