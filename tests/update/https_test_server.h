#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace quenlark::test {

// A certificate authority and a server certificate for 127.0.0.1, made fresh for each server.
struct TestCertificates {
  std::string authority_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;
};
TestCertificates make_test_certificates();

// One request as the server saw it.
struct SeenRequest {
  std::string path;
  std::string query;
  std::multimap<std::string, std::string> headers;  // names in lower case

  std::string header(const std::string& name) const;
  std::size_t count(const std::string& name) const { return headers.count(name); }
};

// An HTTPS server on 127.0.0.1 with a port of its own, which records every request it gets.
class HttpsTestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  HttpsTestServer();
  // With certificates made earlier, on a port fixed beforehand.
  HttpsTestServer(TestCertificates certificates, int port);
  ~HttpsTestServer();

  // Answers GET `path`; an unknown path gets 404.
  void on_get(const std::string& path, Handler handler);
  // Answers GET `path` with a fixed status, body and content type.
  void serve(const std::string& path, int status, std::string body, std::string content_type = "application/json");
  // The same, the body sent in chunks without an announced length.
  void serve_chunked(const std::string& path, int status, std::string body,
                     std::string content_type = "application/json");

  int port() const { return port_; }
  std::string url(const std::string& path_and_query) const;
  const std::string& authority_pem() const { return certificates_.authority_pem; }
  std::vector<SeenRequest> requests() const;

 private:
  TestCertificates certificates_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
};

// A port on 127.0.0.1 where nothing listens: connections are refused.
int refused_port();

// A TCP port on 127.0.0.1 that takes connections into its backlog and never answers them.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

}  // namespace quenlark::test
