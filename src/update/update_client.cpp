/*
 * Builds and runs the update service client. The builder parses the running version and copies the
 * updater settings into the client; build() expands each endpoint template with that version and
 * refuses any endpoint that does not parse or is not https. check() asks the endpoints in turn,
 * mapping each transport failure, bad status or unreadable document to an UpdaterFailure. It
 * offers a release only when the version rule accepts it and a package matches this platform.
 * download() streams that package into memory, reporting each chunk to the observer, and gives the
 * bytes only once the minisign signature verifies against the configured public key.
 */
#include "update/update_client.h"

#include <algorithm>

#include "core/url.h"
#include "platform/large_pages.h"
#include "update/minisign.h"
#include "update/release_platform.h"
#include "update/version_rule.h"

namespace quenlark {
namespace {

using platform::HttpsFailure;
using platform::HttpsFailureKind;

// The marker that endpoint_for_version replaces in each template; a template without it is used
// unchanged.
constexpr std::string_view version_placeholder = "{{current_version}}";

// HTTP token characters: ASCII letters, digits and the listed punctuation. Every byte above 0x7F
// fails both tests.
bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Any 2xx counts; check handles 204 before it gets here.
bool is_success(long status) { return status >= 200 && status <= 299; }

// The kinds left over become transport_failure with the detail kept; an idle ("inactive") transfer
// is flagged as timed out, like a real time-out.
UpdaterFailure transport_failure(const HttpsFailure& failure) {
  UpdaterFailure mapped{.kind = UpdaterFailureKind::transport_failure, .detail = failure.detail};
  mapped.connection_failure = failure.kind == HttpsFailureKind::connection;
  mapped.timed_out = failure.kind == HttpsFailureKind::timed_out || failure.kind == HttpsFailureKind::inactive;
  return mapped;
}

// A failure of an endpoint's request, as the check reports it.
UpdaterFailure check_failure(const HttpsFailure& failure) {
  // Differs from download_failure only for too_large: an oversized release document is unreadable,
  // while an oversized package is a download failure. Cancelled becomes `other` in both.
  switch (failure.kind) {
    case HttpsFailureKind::insecure:
      return {.kind = UpdaterFailureKind::insecure_endpoint, .detail = failure.detail};
    case HttpsFailureKind::too_large:
      return {.kind = UpdaterFailureKind::release_document_unreadable, .detail = "the release document is too large"};
    case HttpsFailureKind::cancelled:
      return {.kind = UpdaterFailureKind::other, .detail = failure.detail};
    default:
      return transport_failure(failure);
  }
}

// A failure of the package request, as the download reports it.
UpdaterFailure download_failure(const HttpsFailure& failure) {
  switch (failure.kind) {
    case HttpsFailureKind::insecure:
      return {.kind = UpdaterFailureKind::insecure_endpoint, .detail = failure.detail};
    case HttpsFailureKind::too_large:
      return {.kind = UpdaterFailureKind::download_failure, .detail = "the package is too large"};
    case HttpsFailureKind::cancelled:
      return {.kind = UpdaterFailureKind::other, .detail = failure.detail};
    default:
      return transport_failure(failure);
  }
}

// Takes a URL that is already expanded. It is used on every endpoint in build() and on the package
// URL in download().
UpdaterResult<void> check_endpoint(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return updater_failure(UpdaterFailureKind::url_unreadable, "an endpoint does not parse");
  if (url->scheme() != "https") return updater_failure(UpdaterFailureKind::insecure_endpoint, "an endpoint is not https");
  return {};
}

}  // namespace

// Only '+' is percent-encoded. For example, "1.4.0+abc" becomes "1.4.0%2Babc", so
// "?v={{current_version}}" turns into "?v=1.4.0%2Babc". The search resumes after the inserted
// text, so that text is never scanned again.
std::string endpoint_for_version(std::string_view endpoint_template, std::string_view running_version) {
  // A "+" of build metadata would read as a space in a query.
  std::string version;
  for (const char c : running_version) version += c == '+' ? std::string("%2B") : std::string(1, c);
  std::string endpoint(endpoint_template);
  for (std::size_t at = endpoint.find(version_placeholder); at != std::string::npos;
       at = endpoint.find(version_placeholder, at + version.size()))
    endpoint.replace(at, version_placeholder.size(), version);
  return endpoint;
}

// An empty name or any non-token byte is refused. The value may hold tab but no other byte below
// 0x20 and no DEL, so CR and LF can never reach a request line.
bool is_allowed_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// The version must parse before anything is stored. The raw templates and version text stay in the
// builder for build(), while the parsed version goes to the client for the version rule.
// is_newer_release is the rule until set_version_rule replaces it.
UpdaterResult<UpdateClientBuilder> UpdateClientBuilder::create(const UpdaterSettings& settings,
                                                               std::string_view running_version,
                                                               std::string_view installer_kind,
                                                               platform::HttpsClient& https) {
  auto version = parse_semver(running_version);
  if (!version) return updater_failure(UpdaterFailureKind::version_unreadable, version.error());
  UpdateClientBuilder builder(https);
  builder.endpoint_templates_ = settings.endpoints;
  builder.running_version_text_ = std::string(running_version);
  builder.client_.public_key_ = settings.pubkey;
  builder.client_.running_version_ = *std::move(version);
  builder.client_.installer_kind_ = std::string(installer_kind);
  builder.client_.version_rule_ = is_newer_release;
  return builder;
}

// Each header is checked once here and then copied into every request by request_for; a refused
// header leaves the list unchanged.
UpdaterResult<void> UpdateClientBuilder::add_header(std::string name, std::string value) {
  if (!is_allowed_header(name, value))
    return updater_failure(UpdaterFailureKind::other, "HTTP does not allow the header " + name);
  client_.headers_.emplace_back(std::move(name), std::move(value));
  return {};
}

// Consumes the builder. The first template that does not expand to a parseable https URL ends the
// build with that failure. Endpoints keep their configured order, which is the order check() tries
// them in.
UpdaterResult<UpdateClient> UpdateClientBuilder::build() && {
  if (endpoint_templates_.empty()) return updater_failure(UpdaterFailureKind::no_endpoints);
  for (const std::string& endpoint_template : endpoint_templates_) {
    std::string endpoint = endpoint_for_version(endpoint_template, running_version_text_);
    if (auto usable = check_endpoint(endpoint); !usable) return tl::unexpected(usable.error());
    client_.endpoints_.push_back(std::move(endpoint));
  }
  return std::move(client_);
}

// Headers and time-out are the same for every request. The check asks for application/json with
// max_release_document_bytes; the download asks for application/octet-stream with
// max_update_package_bytes.
platform::HttpsRequest UpdateClient::request_for(std::string url, std::string accept, std::uint64_t max_body) const {
  return {.url = std::move(url),
          .headers = headers_,
          .accept = std::move(accept),
          .timeout = timeout_,
          .max_body_bytes = max_body};
}

// An unknown OS or architecture fails before any request is sent.
UpdaterResult<std::optional<OfferedRelease>> UpdateClient::check(std::stop_token stop) const {
  const auto os = release_os_name();
  if (!os) return updater_failure(UpdaterFailureKind::unsupported_operating_system);
  const auto arch = release_arch_name();
  if (!arch) return updater_failure(UpdaterFailureKind::unsupported_architecture);

  // Only the most recent endpoint's failure is kept, and a later success or 204 clears it. For
  // example, if the primary times out and the secondary answers 204, the outcome is "no release",
  // not the time-out. If both endpoints fail, the secondary's failure is returned.
  std::optional<UpdaterFailure> last_failure;
  std::optional<ReleaseDocument> document;
  for (const std::string& endpoint : endpoints_) {
    auto response = https_->get(request_for(endpoint, "application/json", max_release_document_bytes), stop);
    if (!response) {
      last_failure = check_failure(response.error());
      continue;
    }
    // 204 ends the search with neither a document nor a failure, which becomes an empty offer.
    if (response->status == 204) {
      last_failure.reset();
      break;
    }
    // A status outside 2xx is `other` with the code in its detail, and the next endpoint is tried.
    if (!is_success(response->status)) {
      last_failure = UpdaterFailure{.kind = UpdaterFailureKind::other,
                                    .detail = "the endpoint answered with status " + std::to_string(response->status)};
      continue;
    }
    // A body that does not parse keeps the parser's failure and moves on to the next endpoint.
    auto parsed = parse_release_document(response->body);
    if (!parsed) {
      last_failure = parsed.error();
      continue;
    }
    last_failure.reset();
    document = *std::move(parsed);
    break;
  }
  if (last_failure) return tl::unexpected(*std::move(last_failure));
  // A version the rule rejects is an empty offer, not an error.
  if (!document || !version_rule_(document->version, running_version_)) return std::optional<OfferedRelease>();

  // A document with no package for this OS, architecture and installer kind is an error, not "no
  // update".
  auto package = select_release_package(*document, release_platform_keys(*os, *arch, installer_kind_));
  if (!package) return tl::unexpected(package.error());
  return std::optional<OfferedRelease>(OfferedRelease{.version_text = std::move(document->version_text),
                                                      .version = std::move(document->version),
                                                      .notes = std::move(document->notes),
                                                      .package = *std::move(package)});
}

UpdaterResult<Bytes> UpdateClient::download(const OfferedRelease& release, const DownloadObserver& observer,
                                            std::stop_token stop, std::chrono::milliseconds inactivity_limit) const {
  // The package URL comes from the release document rather than the configured endpoints, so it
  // has to be checked again here.
  if (auto usable = check_endpoint(release.package.url); !usable) return tl::unexpected(usable.error());
  platform::HttpsRequest request = request_for(release.package.url, "application/octet-stream", max_update_package_bytes);
  request.inactivity_limit = inactivity_limit;
  Bytes package;
  auto response = https_->stream(
      request,
      [&](std::string_view chunk, std::optional<std::uint64_t> announced) {
        // The observer hears about each chunk before it is appended.
        if (observer.on_chunk) observer.on_chunk(chunk.size(), announced);
        // The announced size is room made once (the transfer refuses more than the limit),
        // instead of the package being copied again each time it outgrows its buffer.
        if (package.empty() && announced) {
          package.reserve(std::min(*announced, max_update_package_bytes));
          platform::prefer_large_pages(package.data(), package.capacity());
        }
        // The chunk is appended as raw bytes, and returning true always lets the stream go on.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
        package.insert(package.end(), bytes, bytes + chunk.size());
        return true;
      },
      stop);
  // on_finish is reached only after a 2xx status and before verification, so a package whose
  // signature then fails has already been reported as finished.
  if (!response) return tl::unexpected(download_failure(response.error()));
  if (!is_success(response->status))
    return updater_failure(UpdaterFailureKind::download_failure,
                           "the package request answered with status " + std::to_string(response->status));
  if (observer.on_finish) observer.on_finish();
  // Verifies the whole buffer against the release document's signature; on failure the bytes are
  // dropped and the verifier's error is returned.
  if (auto verified = verify_update_signature(public_key_, release.package.signature, package); !verified)
    return tl::unexpected(verified.error());
  return package;
}

}  // namespace quenlark
