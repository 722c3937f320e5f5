#include "platform/curl/curl_https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

namespace quenlark::platform::curl {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long one wait for the sockets lasts at most, so a stop or an idle stretch is noticed soon.
constexpr int poll_slice_ms = 50;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
  const HttpsRequest& request;
  const ChunkHandler* on_chunk = nullptr;
  CURL* easy = nullptr;
  HttpsResponse response;
  std::uint64_t received = 0;
  SteadyClock::time_point last_byte;
  // Set when our own callback ended the transfer, and why.
  std::optional<HttpsFailureKind> ended_by_us;
  // An answer whose status was not 2xx, ended before its whole body was read: the status is the
  // answer, its body is dropped.
  bool ended_on_status = false;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

long response_status(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::optional<std::uint64_t> announced_size(CURL* easy) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

std::size_t receive_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.last_byte = SteadyClock::now();
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - transfer.received;
  transfer.received += std::min<std::uint64_t>(length, room);
  const bool within_bound = transfer.received <= transfer.request.max_body_bytes;
  const std::string_view piece(data, length);
  // The status before the size: another status's body is not what was asked for, so its size
  // says nothing of that; it is kept for `get` while it fits, else dropped with the status kept.
  if (!is_success(response_status(transfer.easy))) {
    if (transfer.on_chunk == nullptr && within_bound) {
      transfer.response.body.append(piece);
      return length;
    }
    transfer.ended_on_status = true;
    return 0;
  }
  if (!within_bound) {
    transfer.ended_by_us = HttpsFailureKind::too_large;
    return 0;
  }
  if (transfer.on_chunk == nullptr) {
    transfer.response.body.append(piece);
    return length;
  }
  if (!(*transfer.on_chunk)(piece, announced_size(transfer.easy))) {
    transfer.ended_by_us = HttpsFailureKind::cancelled;
    return 0;
  }
  return length;
}

bool has_https_scheme(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t index = 0; index < scheme.size(); ++index) {
    const char c = url[index];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[index]) return false;
  }
  return true;
}

tl::unexpected<HttpsFailure> failure(HttpsFailureKind kind, std::string detail) {
  return tl::unexpected<HttpsFailure>(HttpsFailure{kind, std::move(detail)});
}

HttpsFailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpsFailureKind::connection;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpsFailureKind::timed_out;
    case CURLE_UNSUPPORTED_PROTOCOL:  // only https is enabled, redirects included
      return HttpsFailureKind::insecure;
    case CURLE_FILESIZE_EXCEEDED:  // the announced size, before any of the body is read
      return HttpsFailureKind::too_large;
    default:
      return HttpsFailureKind::other;
  }
}

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlHttpsClient::CurlHttpsClient(CurlHttpsOptions options) : options_(std::move(options)) {}

HttpsResult<HttpsResponse> CurlHttpsClient::get(const HttpsRequest& request, std::stop_token stop) {
  return transfer(request, nullptr, stop);
}

HttpsResult<HttpsResponse> CurlHttpsClient::stream(const HttpsRequest& request, const ChunkHandler& on_chunk,
                                                   std::stop_token stop) {
  return transfer(request, &on_chunk, stop);
}

HttpsResult<HttpsResponse> CurlHttpsClient::transfer(const HttpsRequest& request, const ChunkHandler* on_chunk,
                                                     std::stop_token stop) {
  if (!has_https_scheme(request.url)) return failure(HttpsFailureKind::insecure, "the URL is not https");
  // Left to the first transfer, so a start of the host that never asks the network pays nothing.
  initialise_curl_once();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return failure(HttpsFailureKind::other, "libcurl could not start a transfer");

  curl_slist* raw_headers = curl_slist_append(nullptr, ("Accept: " + request.accept).c_str());
  for (const auto& [name, value] : request.headers)
    if (raw_headers) raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(raw_headers);
  if (!headers) return failure(HttpsFailureKind::other, "libcurl could not hold the request headers");

  Transfer state{.request = request, .on_chunk = on_chunk, .easy = easy.get()};
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* handle = easy.get();
  // A zero time-out means none at all to libcurl; the shortest real one is meant instead.
  const long timeout_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  // A body announced larger than the bound is refused at its headers; receive_body bounds the rest.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::uint64_t>(request.max_body_bytes,
                                                                   std::numeric_limits<curl_off_t>::max())));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  if (options_.extra_authorities_pem) {
    curl_blob authorities{options_.extra_authorities_pem->data(), options_.extra_authorities_pem->size(),
                          CURL_BLOB_COPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &authorities);
  }
  if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK)
    return failure(HttpsFailureKind::other, "libcurl could not start a transfer");

  const auto started = SteadyClock::now();
  state.last_byte = started;
  std::optional<HttpsResult<HttpsResponse>> ended;
  {
    std::stop_callback wake(stop, [raw = multi.get()] { curl_multi_wakeup(raw); });
    int running = 1;
    while (!ended) {
      if (const CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
        ended = failure(HttpsFailureKind::other, curl_multi_strerror(code));
        break;
      }
      if (running == 0) break;
      if (stop.stop_requested()) {
        ended = failure(HttpsFailureKind::cancelled, "the transfer was stopped");
        break;
      }
      if (request.inactivity_limit.count() > 0 && SteadyClock::now() - state.last_byte >= request.inactivity_limit) {
        ended = failure(HttpsFailureKind::inactive, "no data arrived in time");
        break;
      }
      curl_multi_poll(multi.get(), nullptr, 0, poll_slice_ms, nullptr);
    }
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left))
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  curl_multi_remove_handle(multi.get(), handle);
  if (ended) return *std::move(ended);

  if (state.ended_by_us) return failure(*state.ended_by_us, "the transfer was ended by its receiver");
  // libcurl refuses an announced size past the bound at the headers, whatever their status.
  if (code == CURLE_FILESIZE_EXCEEDED && !is_success(response_status(handle))) state.ended_on_status = true;
  if (code != CURLE_OK && !state.ended_on_status) {
    std::string detail = curl_easy_strerror(code);
    if (error_buffer[0] != '\0') detail += std::string(": ") + error_buffer;
    return failure(kind_of(code), std::move(detail));
  }
  state.response.status = response_status(handle);
  state.response.content_length = announced_size(handle);
  if (on_chunk != nullptr || state.ended_on_status) state.response.body.clear();
  return std::move(state.response);
}

}  // namespace quenlark::platform::curl
