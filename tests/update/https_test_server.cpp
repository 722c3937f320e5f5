#include "https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quenlark::test {
namespace {

// Lets unique_ptr release OpenSSL objects with the library's own free functions.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// Every setup failure throws with this prefix, so a broken certificate or server stops the test at
// construction.
void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("test certificates: ") + what);
}

// A fresh P-256 elliptic-curve key each call.
Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "no key");
  return key;
}

// The context links issuer and subject so that values such as "hash" and "keyid:always" can be
// derived from their keys. X509_add_ext stores a copy, so the local extension is freed afterwards.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "bad extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A null issuer makes a self-signed authority: the certificate signs itself, and issuer_key must
// then be its own key. Otherwise the certificate is a server leaf signed by the issuer.
Certificate new_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Certificate certificate(X509_new());
  require(certificate != nullptr, "no certificate");
  // Version value 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // Valid from one hour ago until one day ahead; the hour back tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Copies the issuer's subject key identifier, which the authority got from "hash" when it was
    // made.
    add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  require(X509_sign(certificate.get(), issuer_key, EVP_sha256()) > 0, "signing failed");
  return certificate;
}

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before the BIO is
// freed.
template <class Write>
std::string pem_text(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

// Header names are stored lower-cased so lookups with lower-case names match whatever case the
// client sent.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// read returns a raw OpenSSL pointer that T then owns.
template <class T, class Read>
T from_pem(const std::string& text, Read read) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  T value(read(bio));
  BIO_free(bio);
  return value;
}

}  // namespace

// Returns the authority certificate, the server certificate and the server key, in the order of
// TestCertificates' fields. The authority key is dropped here, so this authority can sign nothing
// more.
TestCertificates make_test_certificates() {
  Key authority_key = new_key();
  Certificate authority = new_certificate("Quenlark test authority", authority_key.get(), nullptr, authority_key.get(), 1);
  Key server_key = new_key();
  Certificate server = new_certificate("127.0.0.1", server_key.get(), authority.get(), authority_key.get(), 2);
  return {pem_text([&](BIO* bio) { PEM_write_bio_X509(bio, authority.get()); }),
          pem_text([&](BIO* bio) { PEM_write_bio_X509(bio, server.get()); }),
          pem_text([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

// An empty string both when the header is missing and when it is empty; count() tells the two
// apart.
std::string SeenRequest::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

// Port 0 asks the constructor to take any free port.
HttpsTestServer::HttpsTestServer() : HttpsTestServer(make_test_certificates(), 0) {}

HttpsTestServer::HttpsTestServer(TestCertificates certificates, int port) : certificates_(std::move(certificates)) {
  Certificate certificate = from_pem<Certificate>(certificates_.server_certificate_pem, [](BIO* bio) {
    return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  });
  Key key = from_pem<Key>(certificates_.server_key_pem, [](BIO* bio) {
    return PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  });
  server_ = std::make_unique<httplib::SSLServer>(certificate.get(), key.get());
  require(server_->is_valid(), "the server did not start");
  // Recorded before any answer goes out, so a client that has its answer finds its request here.
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    // The path has no query; the query is whatever follows the first '?' in the target, and stays
    // empty when there is none.
    SeenRequest seen{request.path, {}, {}};
    for (const auto& [name, value] : request.headers) seen.headers.emplace(lower(name), value);
    const auto question = request.target.find('?');
    if (question != std::string::npos) seen.query = request.target.substr(question + 1);
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(seen));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // If binding to a fixed port fails, port_ stays 0 and the check below throws.
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  require(port_ > 0, "no port");
  // listen_after_bind blocks the thread until stop(); the constructor then polls every millisecond
  // until the server reports it is running.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() must come first: listen_after_bind blocks, so joining before it would never return.
HttpsTestServer::~HttpsTestServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Paths with no registered handler get httplib's 404.
void HttpsTestServer::on_get(const std::string& path, Handler handler) { server_->Get(path, std::move(handler)); }

// The handler owns the moved body and content type, so every request to the path gets the same
// answer.
void HttpsTestServer::serve(const std::string& path, int status, std::string body, std::string content_type) {
  on_get(path, [status, body = std::move(body), content_type = std::move(content_type)](const httplib::Request&,
                                                                                          httplib::Response& response) {
    response.status = status;
    response.set_content(body, content_type.c_str());
  });
}

// The body sits in a shared_ptr because the content provider can be called after the handler
// returns. The body goes out in 64 KiB pieces from the given offset: a 150 KiB body is sent as 64,
// 64 and 22 KiB, then done().
void HttpsTestServer::serve_chunked(const std::string& path, int status, std::string body, std::string content_type) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  on_get(path, [status, shared, content_type = std::move(content_type)](const httplib::Request&,
                                                                        httplib::Response& response) {
    response.status = status;
    response.set_chunked_content_provider(content_type, [shared](std::size_t offset, httplib::DataSink& sink) {
      constexpr std::size_t piece = 64 * 1024;
      if (offset >= shared->size()) {
        sink.done();
        return true;
      }
      return sink.write(shared->data() + offset, std::min(piece, shared->size() - offset));
    });
  });
}

std::string HttpsTestServer::url(const std::string& path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

// A copy is taken under the lock because the server thread appends to requests_ while tests read.
std::vector<SeenRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Binding to port 0 lets the system choose a free loopback port; the socket is closed before
// returning, so nothing listens there.
int refused_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "no probe port");
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// Listens with a backlog of 16 but never accepts, so the system completes connections into the
// backlog and no data ever comes back.
SilentServer::SilentServer() {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "no silent port");
  require(::listen(socket_, 16) == 0, "the silent port does not listen");
  socklen_t length = sizeof address;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

// Closing the listening socket drops any connections still queued on it.
SilentServer::~SilentServer() { ::close(socket_); }

}  // namespace quenlark::test
