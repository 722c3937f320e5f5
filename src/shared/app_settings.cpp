/*
 * Assembles the host's whole configuration from constants of the build: build_app_settings gathers
 * the security, build, packaging and plugin sections into one AppSettings. The update hosts from
 * configured_update_hosts feed two places, the content security policy's connect sources and the
 * updater's endpoint list, so the pages may reach exactly the hosts the updater asks. Plugin
 * sections are stored as JSON through each settings type's to_json.
 */
#include "shared/app_settings.h"

#include "core/panic.h"
#include "shared/maker_settings.h"

namespace quenlark {
namespace {

constexpr std::string_view product_name = "Quenlark";
constexpr std::string_view product_version_text = "0.2.0-preview.31";
constexpr std::string_view dev_server_address = "http://localhost:5173/";

// A development server address that fails to parse ends the calling thread through panic, with the
// parser's error in the message.
Url parse_build_constant(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) panic("the development server address does not parse: " + url.error());
  return *std::move(url);
}

// The policy is built from the same configured hosts as the updater's endpoints; capabilities keep
// the order of window_capability_names, and pages go through the isolation frame found in
// "../isolation".
ApplicationSettings application_settings() {
  ApplicationSettings app;
  SecuritySettings& security = app.security;
  security.content_security_policy = content_security_policy(configured_update_hosts());
  security.capabilities.assign(window_capability_names.begin(), window_capability_names.end());
  security.pattern = PagePattern::isolation;
  security.isolation_directory = "../isolation";
  return app;
}

PackagingSettings packaging_settings() {
  return {.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"},
          .external_binaries = {"binaries/quenlark-runtime"}};
}

PluginSettings plugin_settings() {
  // Each entry is keyed by the plugin name it is read under; the updater's entry uses the
  // configured hosts and the build's public key.
  return {{"deep-link", build_deep_link_settings().to_json()},
          {"updater",
           build_updater_settings(configured_update_hosts(), maker::update_public_key).to_json()}};
}

}  // namespace

json DeepLinkSettings::to_json() const { return {{"desktop", {{"schemes", desktop_schemes}}}}; }

// The install mode sits one level down: {"endpoints": [...], "pubkey": "...", "windows":
// {"installMode": "passive"}}.
json UpdaterSettings::to_json() const {
  return {{"endpoints", endpoints},
          {"pubkey", pubkey},
          {"windows", {{"installMode", windows_install_mode}}}};
}

UpdateHosts configured_update_hosts() {
  return {std::string(maker::update_host), std::string(maker::update_fallback_host)};
}

std::string update_endpoint(std::string_view host) {
  return "https://" + std::string(host) +
         "/desktop/preview/latest.json?current_version={{current_version}}";
}

DeepLinkSettings build_deep_link_settings() { return {{std::string(deep_link_scheme)}}; }

// Endpoints keep the primary host first and the fallback second.
UpdaterSettings build_updater_settings(const UpdateHosts& hosts, std::string_view public_key) {
  return {.endpoints = {update_endpoint(hosts.primary), update_endpoint(hosts.fallback)},
          .pubkey = std::string(public_key),
          .windows_install_mode = "passive"};
}

AppSettings build_app_settings() {
  return {.schema = std::nullopt,
          .product_name = std::string(product_name),
          .main_binary_name = std::nullopt,
          .version = std::string(product_version_text),
          .identifier = std::string(maker::app_identifier),
          .app = application_settings(),
          .build = {.dev_server_url = parse_build_constant(dev_server_address),
                    .frontend_directory = "../dist"},
          .packaging = packaging_settings(),
          .plugins = plugin_settings()};
}

}  // namespace quenlark
