#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/url.h"

namespace quenlark {

inline constexpr std::string_view deep_link_scheme = "quenlark";

// The installer the update client hands a verified update to. It only means something to the
// Windows packaging, and is kept as the value that packaging expects.
inline constexpr std::string_view installer_kind = "nsis";

// The capability of each window, in the order the framework is given them.
inline constexpr std::array<std::string_view, 3> window_capability_names = {
    "agent-control", "runtime-workspace", "confirmation"};

// How pages reach the host: straight to the command bridge, or through the isolation frame
// that checks every message first.
enum class PagePattern { brownfield, isolation };

struct AssetProtocolSettings {
  bool enabled = false;
  std::vector<std::string> allowed_paths;
};

struct SecuritySettings {
  std::string content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  std::map<std::string, std::string> extra_response_headers;
  std::vector<std::string> capabilities;
  // The framework adds the asset table's script hashes and page nonces to every policy.
  bool policy_modification = true;
  AssetProtocolSettings asset_protocol;
  PagePattern pattern = PagePattern::isolation;
  std::string isolation_directory;
  bool freeze_prototype = true;
};

struct ApplicationSettings {
  // The host makes its windows and its tray icon itself; none is declared up front.
  std::vector<std::string> declared_windows;
  std::optional<std::string> declared_tray_icon;
  SecuritySettings security;
  bool global_api_object = false;
  bool macos_private_api = false;
  bool gtk_application_id = false;
};

struct BuildSettings {
  Url dev_server_url;
  std::string frontend_directory;
};

struct PackagingSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
};

struct DeepLinkSettings {
  std::vector<std::string> desktop_schemes;

  json to_json() const;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // primary first, then the fallback
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string windows_install_mode;

  json to_json() const;
};

// The plugins' own settings by plugin name, each read as JSON by its plugin.
using PluginSettings = std::map<std::string, json>;

struct AppSettings {
  std::optional<std::string> schema;
  std::string product_name;
  std::optional<std::string> main_binary_name;
  std::string version;
  std::string identifier;
  ApplicationSettings app;
  BuildSettings build;
  PackagingSettings packaging;
  PluginSettings plugins;
};

// The two hosts of the update service, primary first.
struct UpdateHosts {
  std::string primary;
  std::string fallback;
};

// The hosts this build was configured with.
UpdateHosts configured_update_hosts();

// The policy text of the embedded pages, before the framework adds hashes and nonces.
std::string content_security_policy(const UpdateHosts& hosts);

// "https://<host>/desktop/preview/latest.json?current_version={{current_version}}".
std::string update_endpoint(std::string_view host);

DeepLinkSettings build_deep_link_settings();
UpdaterSettings build_updater_settings(const UpdateHosts& hosts, std::string_view public_key);

// The host's whole configuration, from constants of the build. A constant that does not parse
// ends the calling thread with a panic.
AppSettings build_app_settings();

}  // namespace quenlark
