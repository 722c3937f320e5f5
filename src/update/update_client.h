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

#include "context/semver.h"
#include "core/bytes.h"
#include "platform/https_client.h"
#include "shared/app_settings.h"
#include "update/release_document.h"
#include "update/updater_failure.h"

namespace quenlark {

// Without a time-out of the caller's, each request of the client may take this long.
inline constexpr std::chrono::milliseconds default_update_request_timeout{30'000};
// No package of this host comes near this size; a larger body is refused as it arrives.
inline constexpr std::uint64_t max_update_package_bytes = std::uint64_t{512} << 20;

// A release the service offers and the version rule accepts, with the package for this platform.
struct OfferedRelease {
  std::string version_text;
  SemVer version;
  std::optional<std::string> notes;
  ReleasePackage package;
};

// Decides whether an offered version counts as newer than the running one.
using VersionRule = std::function<bool(const SemVer& offered, const SemVer& running)>;

// What the download tells its caller while it runs: each received piece's length with the
// announced size (before the piece is kept), and the end of the body (before the signature check).
struct DownloadObserver {
  std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> announced_size)> on_chunk;
  std::function<void()> on_finish;
};

// The configured client of the update service for one operation. Every request carries the
// client's headers and its time-out, goes to https addresses only, redirects included, and
// verifies the service's certificate.
class UpdateClient {
 public:
  // Asks the endpoints in turn, primary first, until one answers with a release document (or
  // with 204, no release). When none does, the last endpoint's failure is the outcome. A release
  // is offered only when the version rule accepts it and the document has a package for this
  // platform.
  UpdaterResult<std::optional<OfferedRelease>> check(std::stop_token stop = {}) const;

  // Fetches the offered package, asking for "application/octet-stream", and gives its bytes
  // once its minisign signature verifies against the settings' public key. The stop token and
  // `inactivity_limit` end it early (a cancelled transfer is `other`, an idle one a time-out).
  UpdaterResult<Bytes> download(const OfferedRelease& release, const DownloadObserver& observer,
                                std::stop_token stop = {},
                                std::chrono::milliseconds inactivity_limit = std::chrono::milliseconds{0}) const;

  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::vector<std::string>& endpoints() const { return endpoints_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  friend class UpdateClientBuilder;
  UpdateClient(platform::HttpsClient& https) : https_(&https) {}

  platform::HttpsRequest request_for(std::string url, std::string accept, std::uint64_t max_body) const;

  platform::HttpsClient* https_;
  std::vector<std::string> endpoints_;  // the running version already in place
  std::string public_key_;
  SemVer running_version_;
  std::string installer_kind_;
  VersionRule version_rule_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::chrono::milliseconds timeout_ = default_update_request_timeout;
};

// Configures a client step by step, as the host's update build does.
class UpdateClientBuilder {
 public:
  // From the updater settings and the running version; a running version that is not a
  // semantic version is `version_unreadable`.
  static UpdaterResult<UpdateClientBuilder> create(const UpdaterSettings& settings, std::string_view running_version,
                                                   std::string_view installer_kind, platform::HttpsClient& https);

  void set_version_rule(VersionRule rule) { client_.version_rule_ = std::move(rule); }
  // Refused (`other`) when HTTP does not allow the name or the value.
  UpdaterResult<void> add_header(std::string name, std::string value);
  void set_timeout(std::chrono::milliseconds timeout) { client_.timeout_ = timeout; }

  // `no_endpoints`, `url_unreadable` or `insecure_endpoint` when the endpoints cannot serve.
  UpdaterResult<UpdateClient> build() &&;

 private:
  UpdateClientBuilder(platform::HttpsClient& https) : client_(https) {}

  std::vector<std::string> endpoint_templates_;
  std::string running_version_text_;
  UpdateClient client_;
};

// The endpoint with the running version in place of "{{current_version}}".
std::string endpoint_for_version(std::string_view endpoint_template, std::string_view running_version);

// True when `name` is an HTTP token and `value` holds no line break or control character.
bool is_allowed_header(std::string_view name, std::string_view value);

}  // namespace quenlark
