// Makes, at build time, what the update test build of the program and its test share: a
// certificate authority with a server certificate for 127.0.0.1, and a minisign key. The
// program's header gets the authority, the public key and the endpoint; the test's header gets
// the server's certificate and key and the signing key.
//
//   update_service_maker <port> <program header> <test header>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "../update/https_test_server.h"
#include "../update/minisign_signer.h"

namespace {

std::string raw(const std::string& text) { return "R\"quenlark(" + text + ")quenlark\""; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: update_service_maker <port> <program header> <test header>\n";
    return 2;
  }
  const std::string port = argv[1];
  const auto certificates = quenlark::test::make_test_certificates();
  const quenlark::test::MinisignSigner signer;

  std::ofstream program(argv[2]);
  program << "// Made by update_service_maker for the update test build of the program.\n"
          << "#pragma once\n#include <string_view>\nnamespace test_update_service {\n"
          << "inline constexpr std::string_view endpoint = \"https://127.0.0.1:" << port
          << "/desktop/preview/latest.json?current_version={{current_version}}\";\n"
          << "inline constexpr std::string_view public_key = \"" << signer.public_key_file_base64() << "\";\n"
          << "inline constexpr std::string_view authority_pem = " << raw(certificates.authority_pem) << ";\n"
          << "}  // namespace test_update_service\n";

  std::ofstream test(argv[3]);
  test << "// Made by update_service_maker for the test of the update test build.\n"
       << "#pragma once\n#include <string_view>\nnamespace test_update_service {\n"
       << "inline constexpr int port = " << port << ";\n"
       << "inline constexpr std::string_view authority_pem = " << raw(certificates.authority_pem) << ";\n"
       << "inline constexpr std::string_view server_certificate_pem = " << raw(certificates.server_certificate_pem) << ";\n"
       << "inline constexpr std::string_view server_key_pem = " << raw(certificates.server_key_pem) << ";\n"
       << "inline constexpr std::string_view signing_key = \"" << signer.secret() << "\";\n"
       << "}  // namespace test_update_service\n";
  return program && test ? 0 : 1;
}
