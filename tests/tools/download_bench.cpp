// Weighs the host's update download against curl, both reading one package from the same
// loopback HTTPS server, round after round. A benchmark, not a test: it prints what it measured
// and judges nothing.
//
//   download_bench [--mib N] [--rounds R]
//
// The host's side is the install's own download: the update client over libcurl, a progress
// event per received piece sent to a window, the watch ticking beside it and the signature check
// at the end. curl's side is the curl program writing to /dev/null.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake/fake_desktop_services.h"
#include "fake/fake_window_system.h"
#include "platform/curl/curl_https_client.h"
#include "shared/app.h"
#include "update/build_updater.h"
#include "update/https_test_server.h"
#include "update/minisign_signer.h"
#include "update/update_download.h"

using namespace quenlark;

namespace {

struct Options {
  std::size_t mib = 64;
  int rounds = 5;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string name = argv[index];
    if (name == "--mib") options.mib = std::max(1, std::atoi(argv[index + 1]));
    else if (name == "--rounds") options.rounds = std::max(1, std::atoi(argv[index + 1]));
  }
  return options;
}

double mib_per_second(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / (1 << 20) / seconds; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// curl's own figure for one transfer, in bytes per second; 0 when it failed.
double curl_rate(const std::string& url, const std::filesystem::path& authority) {
  const std::string command =
      "curl -sS -o /dev/null --cacert '" + authority.string() + "' -w '%{speed_download}' '" + url + "'";
  FILE* output = ::popen(command.c_str(), "r");
  if (!output) return 0;
  double rate = 0;
  if (std::fscanf(output, "%lf", &rate) != 1) rate = 0;
  return ::pclose(output) == 0 ? rate : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  std::string package = "#!/bin/sh\nexit 0\n";
  package.resize(options.mib << 20, '#');
  const test::MinisignSigner signer;

  test::HttpsTestServer server;
  server.serve("/package", 200, package, "application/octet-stream");
  const json release = {
      {"version", "0.2.1"},
      {"platforms",
       {{"linux-x86_64", {{"url", server.url("/package")}, {"signature", signer.signature_file_base64(package)}}}}}};
  server.serve("/latest.json", 200, release.dump());

  const auto workspace = std::filesystem::temp_directory_path() / ("quenlark-download-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(workspace);
  const auto authority = workspace / "authority.pem";
  std::ofstream(authority) << server.authority_pem();

  platform::curl::CurlHttpsClient https{{.extra_authorities_pem = server.authority_pem()}};
  fake::FakeWindowSystem windows;
  fake::NoProcessShell processes;
  SystemClock clock;

  std::printf("package %zu MiB from %s, %d rounds\n", options.mib, server.url("/package").c_str(), options.rounds);
  std::vector<double> host_rates;
  std::vector<double> curl_rates;
  for (int round = 1; round <= options.rounds; ++round) {
    // A fresh host each round, with a window that hears every progress event.
    App app(AppServices{.windows = windows,
                        .processes = processes,
                        .clock = clock,
                        .folders = {.local_data = workspace / "local", .roaming_data = workspace / "roaming"},
                        .timings = {},
                        .https_client = &https,
                        .updater_settings_override = UpdaterSettings{
                            .endpoints = {server.url("/latest.json?current_version={{current_version}}")},
                            .pubkey = signer.public_key_file_base64(),
                            .windows_install_mode = "passive"}});
    const std::string label = "agent-control-" + std::to_string(round);
    (void)windows.create_window({.label = label, .url = "quenlark-app://localhost/index.html"});
    auto client = build_updater(updater_environment(app), std::chrono::minutes(5));
    auto offered = client ? client->check() : UpdaterResult<std::optional<OfferedRelease>>(std::nullopt);
    if (!offered || !*offered) {
      std::fprintf(stderr, "the release check failed\n");
      return 1;
    }
    auto claim = UpdateDownloadClaim::claim(app);
    const auto started = std::chrono::steady_clock::now();
    auto bytes = watch_update_download(app, *claim, *client, **offered);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!bytes || bytes->size() != package.size()) {
      std::fprintf(stderr, "the host's download failed: %s\n", bytes ? "short" : bytes.error().c_str());
      return 1;
    }
    windows.run_on_main([] {});
    std::size_t events = 0;
    for (const auto& emitted : windows.fake_window(label)->snapshot().events)
      if (emitted.event == update_progress_event) ++events;
    (void)windows.fake_window(label)->destroy();
    host_rates.push_back(mib_per_second(package.size(), seconds));

    const double curl = curl_rate(server.url("/package"), authority) / (1 << 20);
    if (curl <= 0) {
      std::fprintf(stderr, "curl could not download the package\n");
      return 1;
    }
    curl_rates.push_back(curl);
    std::printf("round %d: host %.1f MiB/s (%zu progress events), curl %.1f MiB/s\n", round, host_rates.back(), events,
                curl);
  }
  std::filesystem::remove_all(workspace);
  const double host = median(host_rates);
  const double curl = median(curl_rates);
  std::printf("median: host %.1f MiB/s, curl %.1f MiB/s, host/curl %.2f\n", host, curl, host / curl);
  return 0;
}
