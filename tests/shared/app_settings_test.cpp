/*
 * Checks the settings the host is built with: the content security policy built from two update
 * hosts, the product identity, which security switches are on, the declared windows and tray, the
 * build and packaging paths, and the plugin table with its updater entry. Most values are compared
 * against literal strings, so any change in wording, order or spacing fails a test. The shared
 * `hosts` pair drives both the policy and the updater endpoints, which lets the tests show that
 * the two name the same servers in the same order.
 */
#include "shared/app_settings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/bytes.h"
#include "shared/maker_settings.h"

namespace quenlark {
namespace {

// Two hosts in a fixed order; the expected policy and endpoints below list them in this same
// order, so swapping them must change both outputs.
const UpdateHosts hosts{"updates.quenlark.example", "updates-mirror.quenlark.example"};

TEST(ContentSecurityPolicy, IsTheNineDirectivesInOrder) {
  EXPECT_EQ(content_security_policy(hosts),
            "default-src 'self'; "
            "connect-src 'self' ipc: http://quenlark-ipc.localhost http://127.0.0.1:* "
            "ws://127.0.0.1:* https://updates.quenlark.example "
            "https://updates-mirror.quenlark.example; "
            "img-src 'self' data: blob:; "
            "style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; "
            "script-src 'self'; "
            "object-src 'none'; "
            "base-uri 'none'; "
            "form-action 'none'");
}

TEST(AppSettings, CarriesTheProductIdentity) {
  const AppSettings settings = build_app_settings();
  EXPECT_EQ(settings.product_name, "Quenlark");
  EXPECT_EQ(settings.version, "0.2.0-preview.31");
  EXPECT_EQ(settings.identifier, maker::app_identifier);
  EXPECT_FALSE(settings.schema);
  EXPECT_FALSE(settings.main_binary_name);
}

TEST(AppSettings, IdentifierIsThreeLabelsEndingInDesktop) {
  const std::string identifier = build_app_settings().identifier;
  // Guards the substr below: with fewer than eight characters, size() - 8 would wrap around and
  // substr would throw out_of_range.
  ASSERT_GE(identifier.size(), 8u);
  EXPECT_EQ(identifier.substr(identifier.size() - 8), ".desktop");
  // The ".desktop" suffix plus exactly two dots in the whole identifier gives three labels with
  // desktop as the last.
  EXPECT_EQ(std::count(identifier.begin(), identifier.end(), '.'), 2);
}

TEST(AppSettings, SecurityUsesTheConfiguredUpdateHosts) {
  const AppSettings settings = build_app_settings();
  const SecuritySettings& security = settings.app.security;
  // Compared against the same function fed the configured hosts rather than a literal, so this
  // test follows whatever hosts the build configures.
  EXPECT_EQ(security.content_security_policy, content_security_policy(configured_update_hosts()));
  EXPECT_EQ(security.capabilities,
            (std::vector<std::string>{"agent-control", "runtime-workspace", "confirmation"}));
  EXPECT_FALSE(security.dev_content_security_policy);
  EXPECT_TRUE(security.extra_response_headers.empty());
  EXPECT_TRUE(security.policy_modification);
  EXPECT_FALSE(security.asset_protocol.enabled);
  EXPECT_TRUE(security.asset_protocol.allowed_paths.empty());
  EXPECT_EQ(security.pattern, PagePattern::isolation);
  EXPECT_EQ(security.isolation_directory, "../isolation");
  EXPECT_TRUE(security.freeze_prototype);
}

TEST(AppSettings, DeclaresNoWindowNoTrayAndNoSwitch) {
  const ApplicationSettings app = build_app_settings().app;
  EXPECT_TRUE(app.declared_windows.empty());
  EXPECT_FALSE(app.declared_tray_icon);
  EXPECT_FALSE(app.global_api_object);
  EXPECT_FALSE(app.macos_private_api);
  EXPECT_FALSE(app.gtk_application_id);
}

TEST(AppSettings, BuildAndPackagingEntries) {
  const AppSettings settings = build_app_settings();
  EXPECT_EQ(settings.build.dev_server_url.href(), "http://localhost:5173/");
  EXPECT_EQ(settings.build.frontend_directory, "../dist");
  EXPECT_EQ(
      settings.packaging.icons,
      (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(settings.packaging.external_binaries,
            std::vector<std::string>{"binaries/quenlark-runtime"});
  EXPECT_EQ(installer_kind, "nsis");
}

TEST(AppSettings, PluginsAreDeepLinkAndUpdaterOnly) {
  const PluginSettings plugins = build_app_settings().plugins;
  ASSERT_EQ(plugins.size(), 2u);
  // The deep-link plugin registers a single URL scheme; comparing compact JSON text makes the
  // check sensitive to key order and spacing.
  EXPECT_EQ(to_compact_json(plugins.at("deep-link")), R"({"desktop":{"schemes":["quenlark"]}})");

  const json& updater = plugins.at("updater");
  // The updater entry must equal the builder's own output for the configured hosts and key, and
  // hold exactly these three keys in this order.
  EXPECT_EQ(updater,
            build_updater_settings(configured_update_hosts(), maker::update_public_key).to_json());
  std::vector<std::string> keys;
  for (const auto& item : updater.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
}

TEST(UpdaterSettings, EndpointsNameTheSameHostsAsThePolicy) {
  const UpdaterSettings updater = build_updater_settings(hosts, maker::update_public_key);
  EXPECT_EQ(updater.endpoints,
            (std::vector<std::string>{
                "https://updates.quenlark.example/desktop/preview/latest.json"
                "?current_version={{current_version}}",
                "https://updates-mirror.quenlark.example/desktop/preview/latest.json"
                "?current_version={{current_version}}"}));
  EXPECT_EQ(updater.windows_install_mode, "passive");
  // The field windows_install_mode is written as installMode nested under windows in the JSON
  // form.
  EXPECT_EQ(to_compact_json(updater.to_json()["windows"]), R"({"installMode":"passive"})");
}

TEST(UpdaterSettings, PublicKeyIsAMinisignPublicKeyFile) {
  // 152 base64 characters decode to at most 114 bytes of text.
  EXPECT_EQ(maker::update_public_key.size(), 152u);
  const auto file = base64_decode(maker::update_public_key);
  ASSERT_TRUE(file);
  const std::string text(file->begin(), file->end());
  EXPECT_EQ(text.rfind("untrusted comment: minisign public key", 0), 0u);
  // Position just past the first newline; the substr below also drops the last byte, so the file
  // is expected to end in a newline.
  const auto second_line = text.find('\n') + 1;
  // Second line: the algorithm "Ed", an 8-byte key id and the 32-byte key, in base64.
  const auto key = base64_decode(text.substr(second_line, text.size() - second_line - 1));
  ASSERT_TRUE(key);
  // 42 bytes is the 2-byte algorithm tag plus the 8-byte key id and the 32-byte key.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

}  // namespace
}  // namespace quenlark
