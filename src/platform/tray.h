/*
 * Describes a notification-area icon. TrayOptions carries the id, tooltip, optional image, menu
 * entries and two callbacks into TraySystem::create_tray, which returns a TrayIcon whose tooltip
 * can be changed later. A menu pick hands its TrayMenuItem id to on_menu_item.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quenlark::platform {

struct TrayMenuItem {
  std::string id;
  std::string text;
};

// An RGBA image, row by row.
struct IconImage {
  // With four 8-bit channels per pixel, rgba holds width × height × 4 bytes: a 16 × 16 icon takes
  // 1024.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class TrayClick { left, right, double_click };

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::optional<IconImage> icon;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu_item;
  std::function<void(TrayClick click)> on_click;
};

// The notification-area icon; it stays until dropped.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Status set_tooltip(std::string_view tooltip) = 0;
};

class TraySystem {
 public:
  virtual ~TraySystem() = default;
  virtual Result<std::unique_ptr<TrayIcon>> create_tray(TrayOptions options) = 0;
};

}  // namespace quenlark::platform
