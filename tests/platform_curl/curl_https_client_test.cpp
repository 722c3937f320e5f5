/*
 * Exercises CurlHttpsClient against a local HTTPS test server whose certificate authority is
 * handed to the client as extra PEM. The fixture serves a 10,000-byte body, a 404, a chunked body
 * that stalls after one piece, a body that announces 2000 bytes but sends 100, and a path that
 * redirects to itself. stream hands each piece and the announced size to a callback that returns
 * whether to go on, while get returns the whole body. Either returns an error whose kind tells why
 * a transfer ended.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/curl/curl_https_client.h"
#include "update/https_test_server.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;
using platform::HttpsFailureKind;
using platform::HttpsRequest;

class CurlHttpsClientTest : public ::testing::Test {
 protected:
  CurlHttpsClientTest() {
    server.serve("/body", 200, std::string(10'000, 'b'), "application/octet-stream");
    server.serve("/missing", 404, "not here", "text/plain");
    // One piece, then nothing until the test ends.
    server.on_get("/stall", [this](const httplib::Request&, httplib::Response& response) {
      // Blocks the server's thread until released is set, so the transfer sits idle after five
      // bytes.
      response.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        while (!released) std::this_thread::sleep_for(5ms);
        sink.done();
        return true;
      });
    });
    // Announces more than it sends, then nothing until the test ends.
    server.on_get("/announced", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(2000, "application/octet-stream",
                                    [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      // The first call sends 100 of the 2000 announced bytes. A
                                      // later call waits for release and returns false, which ends
                                      // the provider.
                                      if (offset == 0) return sink.write(std::string(100, 'a').data(), 100);
                                      while (!released) std::this_thread::sleep_for(5ms);
                                      return false;
                                    });
    });
    server.on_get("/loop", [this](const httplib::Request&, httplib::Response& response) {
      // Redirects to its own URL, so following it never ends.
      response.set_redirect(server.url("/loop"));
    });
  }
  // The destructor's body runs before the members are destroyed, so the blocked providers are
  // released before the server stops.
  ~CurlHttpsClientTest() override { released = true; }

  HttpsRequest request(const std::string& path) const { return {.url = server.url(path), .timeout = 5s}; }

  HttpsTestServer server;
  // Declared after server because members start in declaration order, and the client needs the
  // server's authority.
  platform::curl::CurlHttpsClient client{{.extra_authorities_pem = server.authority_pem()}};
  // Atomic because it is read on the server's threads and written on the test's.
  std::atomic<bool> released{false};
};

TEST_F(CurlHttpsClientTest, StreamsEachPieceWithTheAnnouncedSize) {
  std::size_t received = 0;
  std::optional<std::uint64_t> announced;
  auto response = client.stream(request("/body"), [&](std::string_view chunk, std::optional<std::uint64_t> size) {
    received += chunk.size();
    announced = size;
    return true;
  });
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->status, 200);
  // stream hands the body only to the callback and leaves the response's body empty.
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(received, 10'000u);
  // The callback sees the announced length, 10,000, alongside its pieces.
  EXPECT_EQ(announced, 10'000u);
}

TEST_F(CurlHttpsClientTest, AnErrorStatusIsAnAnswerWithoutPieces) {
  bool called = false;
  auto response = client.stream(request("/missing"), [&](std::string_view, std::optional<std::uint64_t>) {
    called = true;
    return true;
  });
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->status, 404);
  EXPECT_FALSE(called);
}

TEST_F(CurlHttpsClientTest, EndsTransfersThatStallOrAreStopped) {
  auto keep = [](std::string_view, std::optional<std::uint64_t>) { return true; };

  HttpsRequest idle = request("/stall");
  // The 300 ms inactivity limit trips after the first piece, long before the 5 s overall timeout.
  idle.inactivity_limit = 300ms;
  auto inactive = client.stream(idle, keep);
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().kind, HttpsFailureKind::inactive);

  HttpsRequest short_overall = request("/stall");
  // Here the 300 ms overall timeout trips, giving timed_out rather than inactive.
  short_overall.timeout = 300ms;
  auto timed_out = client.stream(short_overall, keep);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpsFailureKind::timed_out);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = client.stream(request("/stall"), keep, stop.get_token());
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, HttpsFailureKind::cancelled);
  // The stop must end the stalled transfer promptly, not at the 5 s timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  auto declined = client.stream(request("/body"), [](std::string_view, std::optional<std::uint64_t>) { return false; });
  ASSERT_FALSE(declined);
  // A callback that returns false counts as cancelled.
  EXPECT_EQ(declined.error().kind, HttpsFailureKind::cancelled);
}

TEST_F(CurlHttpsClientTest, BoundsTheBodyAndTheRedirects) {
  HttpsRequest small = request("/body");
  small.max_body_bytes = 1000;
  auto too_large = client.get(small);
  ASSERT_FALSE(too_large);
  // 10,000 bytes against a bound of 1000.
  EXPECT_EQ(too_large.error().kind, HttpsFailureKind::too_large);

  // An announced size past the bound ends the transfer at its headers, before any piece.
  HttpsRequest announced = request("/announced");
  announced.max_body_bytes = 1000;
  bool piece_seen = false;
  const auto started = std::chrono::steady_clock::now();
  auto refused = client.stream(announced, [&](std::string_view, std::optional<std::uint64_t>) {
    piece_seen = true;
    return true;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpsFailureKind::too_large);
  EXPECT_FALSE(piece_seen);
  // Well under 2 s, so the client did not wait for the 1900 bytes that never come.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  auto looping = client.get(request("/loop"));
  ASSERT_FALSE(looping);
  // A redirect loop has no kind of its own and is reported as other.
  EXPECT_EQ(looping.error().kind, HttpsFailureKind::other);
}

// The status is judged before the size: an error page past the bound is still that status, its
// body dropped, whether its length was announced or it came in chunks; a small one is kept.
TEST_F(CurlHttpsClientTest, AnErrorStatusPastTheBoundIsStillAnAnswer) {
  const std::string big(3000, 'e');
  server.serve("/unavailable", 503, big, "text/html");
  server.serve_chunked("/unavailable-chunked", 500, big, "text/html");
  server.serve("/unavailable-small", 502, "short", "text/html");
  for (const char* path : {"/unavailable", "/unavailable-chunked", "/unavailable-small"}) {
    SCOPED_TRACE(path);
    HttpsRequest small = request(path);
    small.max_body_bytes = 1000;
    auto answered = client.get(small);
    ASSERT_TRUE(answered) << answered.error().detail;
    EXPECT_GE(answered->status, 500);
    // A 3000-byte error page past the 1000-byte bound comes back with an empty body, while the
    // five-byte one keeps its body.
    EXPECT_EQ(answered->body, std::string(path) == "/unavailable-small" ? "short" : "");
    bool piece_seen = false;
    auto streamed = client.stream(small, [&](std::string_view, std::optional<std::uint64_t>) {
      piece_seen = true;
      return true;
    });
    ASSERT_TRUE(streamed) << streamed.error().detail;
    EXPECT_EQ(streamed->status, answered->status);
    // stream gives no piece of an error body, large or small.
    EXPECT_FALSE(piece_seen);
  }
  // A chunked 2xx body past the bound is too large as before.
  server.serve_chunked("/body-chunked", 200, big, "application/octet-stream");
  HttpsRequest small = request("/body-chunked");
  small.max_body_bytes = 1000;
  auto too_large = client.get(small);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, HttpsFailureKind::too_large);
}

TEST_F(CurlHttpsClientTest, OnlyHttpsIsSpoken) {
  auto plain = client.get({.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/body"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, HttpsFailureKind::insecure);
  // Plain http is refused before anything reaches the server.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quenlark::test
