#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quenlark {

inline constexpr std::string_view renderer_snapshot_contract = "quenlark.renderer-recovery.v1";
inline constexpr const char* renderer_snapshot_invalid_text = "The renderer recovery snapshot is invalid.";

// One session-storage entry a page wants back after a reload.
struct RendererRecoveryEntry {
  std::string key;
  std::string value;

  friend bool operator==(const RendererRecoveryEntry&, const RendererRecoveryEntry&) = default;
};

// What a page hands the host with each heartbeat: its path and a few session entries. The host
// checks it, keeps it and hands it back unchanged; it never reads more into it.
struct RendererRecoverySnapshot {
  std::string contract;
  std::string path;
  std::vector<RendererRecoveryEntry> session;

  friend bool operator==(const RendererRecoverySnapshot&, const RendererRecoverySnapshot&) = default;
};

// Reads the record as an object with exactly its keys, or as an array of its values in field
// order (an entry likewise). Lists are read whole, whatever their length; the limits belong to
// validate_renderer_snapshot. The error is the reason an argument decoder gives, without the
// argument's name.
Result<RendererRecoverySnapshot> read_renderer_snapshot(const json& value);

// The compact object form, keys in field order, texts unchanged.
ordered_json to_json(const RendererRecoverySnapshot& snapshot);

// The limits and forms a stored snapshot keeps to; every breach gives the one sentence
// renderer_snapshot_invalid_text. Texts are measured in Unicode scalar values.
Status validate_renderer_snapshot(const RendererRecoverySnapshot& snapshot);

}  // namespace quenlark
