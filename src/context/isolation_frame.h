#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "context/asset_table.h"
#include "context/bundled_protocol.h"
#include "context/isolation_cipher.h"

namespace quenlark {

// The rule the window system injects with the frame into every page to keep the frame hidden.
inline constexpr std::string_view isolation_frame_style =
    "iframe[data-quenlark-isolation]{display:none !important}";

struct IsolationSettings {
  std::shared_ptr<const AssetProvider> assets;
  std::string frame_id;   // "isolation-" and a version-4 UUID, fixed per build
  std::string frame_key;  // a second version-4 UUID, fixed per build
  std::unique_ptr<const IsolationKey> key;  // 32 bytes, fresh at every start, never stored
};

// Panics when the system's random source cannot give the key.
IsolationSettings make_isolation_settings(const EmbeddedAssetTable& isolation_assets);

// The frame's own origin: the frame id as a host under `localhost`, on the bundled scheme.
std::string isolation_frame_origin(const IsolationSettings& settings);

// Serves the isolation frame's files. `page_origin` is the origin of the page that embeds the
// frame as the window system knows it from the web view, never a value the request carries;
// the frame accepts commands only from that origin.
BundledResponse serve_isolation_request(const IsolationSettings& settings,
                                        std::string_view request_path,
                                        std::string_view page_origin);

}  // namespace quenlark
