#include "platform/window_state.h"

#include <limits>

#include "core/files.h"
#include "core/json.h"

namespace quenlark::platform {

namespace {

constexpr std::size_t max_window_state_bytes = 1 << 20;

template <class T>
void read_number(const json& object, std::string_view key, T& field) {
  const json* value = find_member(object, key);
  if (!value || !value->is_number_integer()) return;
  const auto number = value->get<std::int64_t>();
  if (number >= std::numeric_limits<T>::min() && number <= std::numeric_limits<T>::max())
    field = static_cast<T>(number);
}

void read_flag(const json& object, std::string_view key, bool& field) {
  if (const json* value = find_member(object, key); value && value->is_boolean())
    field = value->get<bool>();
}

WindowStateRecord read_record(const json& object) {
  WindowStateRecord record;
  read_number(object, "width", record.width);
  read_number(object, "height", record.height);
  read_number(object, "x", record.x);
  read_number(object, "y", record.y);
  read_number(object, "prev_x", record.prev_x);
  read_number(object, "prev_y", record.prev_y);
  read_flag(object, "maximized", record.maximized);
  read_flag(object, "visible", record.visible);
  read_flag(object, "decorated", record.decorated);
  read_flag(object, "fullscreen", record.fullscreen);
  return record;
}

json record_json(const WindowStateRecord& record) {
  return json{{"width", record.width},         {"height", record.height},
              {"x", record.x},                 {"y", record.y},
              {"prev_x", record.prev_x},       {"prev_y", record.prev_y},
              {"maximized", record.maximized}, {"visible", record.visible},
              {"decorated", record.decorated}, {"fullscreen", record.fullscreen}};
}

}  // namespace

WindowStateFile read_window_state(const std::filesystem::path& file) {
  WindowStateFile state;
  const auto text = read_file(file, max_window_state_bytes);
  if (!text) return state;
  const auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return state;
  for (const auto& [key, value] : parsed->items())
    if (value.is_object()) state.emplace(key, read_record(value));
  return state;
}

Status write_window_state(const std::filesystem::path& file, const WindowStateFile& state) {
  json document = json::object();
  for (const auto& [key, record] : state) document[key] = record_json(record);
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return fail("The window placement folder could not be made: " + error.message());
  auto temporary = file;
  temporary += ".tmp";
  return replace_file(file, temporary, to_compact_json(document));
}

WindowStateKeeper::WindowStateKeeper(WindowStateSettings settings)
    : settings_(std::move(settings)), state_(read_window_state(settings_.file)) {}

void WindowStateKeeper::track(const std::shared_ptr<Window>& window) {
  if (!settings_.track(window->label())) return;
  const auto stored = state_.find(settings_.key_for(window->label()));
  if (stored != state_.end()) {
    const WindowStateRecord& record = stored->second;
    // Errors leave the window where the system put it, which is all a placement is worth.
    if (record.width > 0 && record.height > 0)
      (void)window->set_inner_size({record.width, record.height});
    (void)window->set_position({record.x, record.y});
    if (record.maximized) (void)window->maximize();
  }
  std::erase_if(followed_, [](const auto& weak) { return weak.expired(); });
  followed_.push_back(window);
  std::weak_ptr<Window> weak = window;
  window->on_event([this, weak](const WindowEvent& event) {
    const auto alive = weak.lock();
    if (event.kind == WindowEventKind::destroyed) {
      (void)write_window_state(settings_.file, state_);
    } else if (alive && event.kind != WindowEventKind::focused && alive->is_visible().value_or(false)) {
      // A hidden window (the launcher behind the workspace) is still told of moves as the window
      // manager lets it go, late, and its old place must not replace the one the person sees.
      capture(*alive);
    }
    return CloseDecision::allow;
  });
}

void WindowStateKeeper::capture(Window& window) {
  const auto maximized = window.is_maximized();
  const auto fullscreen = window.is_fullscreen();
  // The size without the frame: a window manager's frame, read while it is still being drawn,
  // would otherwise come back added to the window at every start.
  const auto normal = window.normal_placement();
  if (!maximized || !fullscreen || !normal) return;  // a closed window keeps its last capture
  WindowStateRecord& record = state_[settings_.key_for(window.label())];
  record.maximized = *maximized;
  record.fullscreen = *fullscreen;
  if (const auto visible = window.is_visible()) record.visible = *visible;
  // An enlarged window that has not stood otherwise keeps the placement it was given.
  if (!*normal) return;
  const NormalPlacement& place = **normal;
  record.width = place.size.width;
  record.height = place.size.height;
  if (place.position.x != record.x || place.position.y != record.y) {
    record.prev_x = record.x;
    record.prev_y = record.y;
  }
  record.x = place.position.x;
  record.y = place.position.y;
}

Status WindowStateKeeper::save() {
  // Windows that share an entry take turns: a hidden one (the launcher behind the workspace) still
  // has the placement it had when it gave way, which must not replace the one the person sees.
  for (const auto& weak : followed_)
    if (const auto window = weak.lock(); window && window->is_visible().value_or(false)) capture(*window);
  return write_window_state(settings_.file, state_);
}

}  // namespace quenlark::platform
