#pragma once

// A media player on a private session bus, for the tests of the media commands. Header only:
// the programs that include it link GIO themselves. A player that hangs is a process of its
// own, stopped by the test (mpris_player_process.h).
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake/private_session_bus.h"

namespace quenlark::fake {

// What the fake player reports; every field can be changed while it runs.
struct MprisPlayerState {
  std::optional<std::string> desktop_entry = "fakeplayer";
  std::string playback_status = "Playing";
  std::optional<std::string> track_id = "/org/quenlark/tests/track/1";
  std::optional<std::string> title = "Night Drive";
  std::vector<std::string> artists{"The Testers"};
  std::optional<std::string> album = "Fixtures";
  std::optional<std::int64_t> length_us = 208'000'000;
  std::int64_t position_us = 1'234'567;
  std::optional<std::string> art_url;
  bool can_control = true;
  bool can_play = true;
  bool can_pause = true;
  bool can_go_next = true;
  bool can_go_previous = true;
  bool can_seek = true;
  // Every method call fails with this D-Bus error name and message.
  std::optional<std::pair<std::string, std::string>> failure;
};

// Owns "org.mpris.MediaPlayer2.<suffix>" and answers on a thread of its own, so a test can call
// it synchronously from its own thread.
class FakeMprisPlayer {
 public:
  FakeMprisPlayer(const std::string& bus_address, std::string suffix, MprisPlayerState state = {})
      : name_("org.mpris.MediaPlayer2." + std::move(suffix)), state_(std::move(state)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, bus_address] { serve(bus_address); });
    std::unique_lock lock(mutex_);
    owned_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return owned_ || stopped_; });
  }
  ~FakeMprisPlayer() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeMprisPlayer(const FakeMprisPlayer&) = delete;
  FakeMprisPlayer& operator=(const FakeMprisPlayer&) = delete;

  bool owned() const {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  template <class Change>
  void change(Change change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }
  // "Play", "Pause", "Next", "Previous" or "SetPosition <track> <microseconds>", in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static constexpr const char* interfaces_xml = R"XML(<node>
 <interface name="org.mpris.MediaPlayer2">
  <property name="Identity" type="s" access="read"/>
  <property name="DesktopEntry" type="s" access="read"/>
 </interface>
 <interface name="org.mpris.MediaPlayer2.Player">
  <method name="Play"/>
  <method name="Pause"/>
  <method name="Next"/>
  <method name="Previous"/>
  <method name="SetPosition"><arg type="o" direction="in"/><arg type="x" direction="in"/></method>
  <property name="PlaybackStatus" type="s" access="read"/>
  <property name="Metadata" type="a{sv}" access="read"/>
  <property name="Position" type="x" access="read"/>
  <property name="CanControl" type="b" access="read"/>
  <property name="CanPlay" type="b" access="read"/>
  <property name="CanPause" type="b" access="read"/>
  <property name="CanGoNext" type="b" access="read"/>
  <property name="CanGoPrevious" type="b" access="read"/>
  <property name="CanSeek" type="b" access="read"/>
 </interface>
</node>)XML";

  void serve(const std::string& bus_address) {
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    guint owner = 0;
    std::vector<guint> objects;
    if (bus != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interfaces_xml, nullptr);
      static const GDBusInterfaceVTable table{method_call, get_property, nullptr, {}};
      for (int index = 0; node->interfaces[index] != nullptr; ++index)
        objects.push_back(g_dbus_connection_register_object(bus, "/org/mpris/MediaPlayer2", node->interfaces[index],
                                                            &table, this, nullptr, nullptr));
      g_dbus_node_info_unref(node);
      owner = g_bus_own_name_on_connection(
          bus, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<FakeMprisPlayer*>(data);
            std::lock_guard lock(self->mutex_);
            self->owned_ = true;
            self->owned_changed_.notify_all();
          },
          nullptr, this, nullptr);
      g_main_loop_run(loop_);
      g_bus_unown_name(owner);
      for (const guint object : objects) g_dbus_connection_unregister_object(bus, object);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    std::lock_guard lock(mutex_);
    stopped_ = true;
    owned_changed_.notify_all();
  }

  static GVariant* metadata(const MprisPlayerState& state) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (state.track_id) g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(state.track_id->c_str()));
    if (state.title) g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(state.title->c_str()));
    if (!state.artists.empty()) {
      std::vector<const gchar*> names;
      for (const auto& artist : state.artists) names.push_back(artist.c_str());
      g_variant_builder_add(&builder, "{sv}", "xesam:artist", g_variant_new_strv(names.data(), static_cast<gssize>(names.size())));
    }
    if (state.album) g_variant_builder_add(&builder, "{sv}", "xesam:album", g_variant_new_string(state.album->c_str()));
    if (state.length_us) g_variant_builder_add(&builder, "{sv}", "mpris:length", g_variant_new_int64(*state.length_us));
    if (state.art_url) g_variant_builder_add(&builder, "{sv}", "mpris:artUrl", g_variant_new_string(state.art_url->c_str()));
    return g_variant_builder_end(&builder);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer data) {
    auto* self = static_cast<FakeMprisPlayer*>(data);
    MprisPlayerState state;
    {
      std::lock_guard lock(self->mutex_);
      state = self->state_;
    }
    const std::string key(name);
    if (key == "Identity") return g_variant_new_string("Fake Player");
    if (key == "DesktopEntry") {
      if (state.desktop_entry) return g_variant_new_string(state.desktop_entry->c_str());
      g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No desktop entry");
      return nullptr;
    }
    if (key == "PlaybackStatus") return g_variant_new_string(state.playback_status.c_str());
    if (key == "Metadata") return metadata(state);
    if (key == "Position") return g_variant_new_int64(state.position_us);
    if (key == "CanControl") return g_variant_new_boolean(state.can_control);
    if (key == "CanPlay") return g_variant_new_boolean(state.can_play);
    if (key == "CanPause") return g_variant_new_boolean(state.can_pause);
    if (key == "CanGoNext") return g_variant_new_boolean(state.can_go_next);
    if (key == "CanGoPrevious") return g_variant_new_boolean(state.can_go_previous);
    if (key == "CanSeek") return g_variant_new_boolean(state.can_seek);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeMprisPlayer*>(data);
    std::optional<std::pair<std::string, std::string>> failure;
    {
      std::lock_guard lock(self->mutex_);
      std::string call(method);
      if (call == "SetPosition") {
        const gchar* track = nullptr;
        gint64 position = 0;
        g_variant_get(parameters, "(&ox)", &track, &position);
        call += std::string(" ") + track + " " + std::to_string(position);
      }
      self->calls_.push_back(std::move(call));
      failure = self->state_.failure;
    }
    if (failure) {
      g_dbus_method_invocation_return_dbus_error(invocation, failure->first.c_str(), failure->second.c_str());
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::string name_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable owned_changed_;
  bool owned_ = false;
  bool stopped_ = false;
  MprisPlayerState state_;
  std::vector<std::string> calls_;
};

}  // namespace quenlark::fake
