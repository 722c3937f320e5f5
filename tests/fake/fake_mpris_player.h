/*
 * Serves an MPRIS media player over D-Bus on a thread of its own with a private GLib main context.
 * The constructor starts that thread and waits until the bus name is owned or serving has ended.
 * The destructor quits the loop and joins the thread. Each incoming call copies the shared state
 * under the mutex, builds its answer from that copy, and sends it at once or from a timer on the
 * player's context. This includes property reads, which GDBus routes through the Properties
 * interface. Tests use the same mutex through change() and calls().
 */
#pragma once

// A media player on a private session bus, for the tests of the media commands. Header only:
// the programs that include it link GIO themselves. A player that hangs is a process of its
// own, stopped by the test (mpris_player_process.h).
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake/private_session_bus.h"
#include "fake/hang_limit.h"

namespace quenlark::fake {

// What the fake player reports; every field can be changed while it runs.
struct MprisPlayerState {
  // Each optional field left empty drops its property or metadata entry from every answer.
  std::optional<std::string> desktop_entry = "fakeplayer";
  std::string playback_status = "Playing";
  std::optional<std::string> track_id = "/org/quenlark/tests/track/1";
  std::optional<std::string> title = "Night Drive";
  std::vector<std::string> artists{"The Testers"};
  std::optional<std::string> album = "Fixtures";
  // 208'000'000 microseconds is 208 seconds.
  std::optional<std::int64_t> length_us = 208'000'000;
  std::int64_t position_us = 1'234'567;
  std::optional<std::string> art_url;
  bool can_control = true;
  bool can_play = true;
  bool can_pause = true;
  bool can_go_next = true;
  bool can_go_previous = true;
  bool can_seek = true;
  // Every call of a player method fails with this D-Bus error name and message.
  std::optional<std::pair<std::string, std::string>> failure;
  // Each question is answered this long after it came, independently of the others, as a busy
  // player answers.
  std::chrono::milliseconds answer_delay{0};
  // In place of `answer_delay` for the questions named: a method ("Next", "GetAll") or a
  // property read on its own ("DesktopEntry").
  std::map<std::string, std::chrono::milliseconds> answer_delay_of;
  // Sent in place of what the fields above give, as any program that took a player's name may
  // send: values in GVariant text form by property name or metadata key, such as
  // {"Metadata", "'not a dictionary'"} or {"xesam:title", "int32 7"}.
  std::map<std::string, std::string> sent_as;
};

// Owns "org.mpris.MediaPlayer2.<suffix>" and answers on a thread of its own, so a test can call
// it synchronously from its own thread.
class FakeMprisPlayer {
 public:
  FakeMprisPlayer(const std::string& bus_address, std::string suffix, MprisPlayerState state = {})
      : name_("org.mpris.MediaPlayer2." + std::move(suffix)), state_(std::move(state)) {
    // The context and loop are created before the thread starts, because serve() and the
    // destructor both use them.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, bus_address] { serve(bus_address); });
    std::unique_lock lock(mutex_);
    // Waits at most test::hang_limit. If the name was never owned, construction still returns, and
    // owned() reports false. stopped_ also ends the wait, so a failed bus connection doesn't hold
    // the test for the full limit.
    owned_changed_.wait_for(lock, test::hang_limit, [this] { return owned_ || stopped_; });
  }
  ~FakeMprisPlayer() {
    // Quitting the loop lets serve() unown the name, close the bus and mark itself stopped before
    // the join returns.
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
    // Made the thread default so that GDBus dispatches the object calls, the name-owning callback
    // and the reply timers on this thread's loop.
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    guint owner = 0;
    std::vector<guint> objects;
    // If the connection fails, nothing is registered. serve() still drains the context and sets
    // stopped_, which wakes the constructor.
    if (bus != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interfaces_xml, nullptr);
      // Without get and set functions, GDBus passes Properties calls to method_call with the
      // interface "org.freedesktop.DBus.Properties". That is how property reads get delays,
      // failures and substituted types.
      static const GDBusInterfaceVTable table{method_call, nullptr, nullptr, {}};
      // Each declared interface is registered at the standard MPRIS object path with the same
      // table and this object as user data.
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
      // Blocks until the destructor quits the loop.
      g_main_loop_run(loop_);
      g_bus_unown_name(owner);
      for (const guint object : objects) g_dbus_connection_unregister_object(bus, object);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Dispatches whatever is ready without blocking, so already-due sources run before the context
    // is released. Timers not yet due are not run.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    std::lock_guard lock(mutex_);
    stopped_ = true;
    owned_changed_.notify_all();
  }

  // The value `sent_as` gives for `key`, else `value`; floating either way.
  static GVariant* sent(const MprisPlayerState& state, const std::string& key, GVariant* value) {
    const auto replaced = state.sent_as.find(key);
    if (replaced == state.sent_as.end()) return value;
    // Sinks and drops the floating default value so it doesn't leak when replaced.
    if (value != nullptr) g_variant_unref(g_variant_ref_sink(value));
    // An unparsable replacement gives null, and callers then leave the entry out.
    GVariant* parsed = g_variant_parse(nullptr, replaced->second.c_str(), nullptr, nullptr, nullptr);
    if (parsed == nullptr) return nullptr;
    GBytes* bytes = g_variant_get_data_as_bytes(parsed);
    // g_variant_parse gives a non-floating reference. Copying its bytes into a new variant yields
    // a floating one, which the builder or g_variant_new can take over.
    GVariant* floating = g_variant_new_from_bytes(g_variant_get_type(parsed), bytes, TRUE);
    g_bytes_unref(bytes);
    g_variant_unref(parsed);
    return floating;
  }

  // How long a call of `method` waits for its answer.
  static std::chrono::milliseconds delay_of(const MprisPlayerState& state, const std::string& method,
                                            GVariant* parameters) {
    // For a single property read, the question is the property name; other calls use the method
    // name. For example, with answer_delay_of {"DesktopEntry": 500ms}, Get of DesktopEntry waits
    // 500 ms, while GetAll waits answer_delay.
    const std::string question = method == "Get" ? property_name(parameters) : method;
    const auto named = state.answer_delay_of.find(question);
    return named != state.answer_delay_of.end() ? named->second : state.answer_delay;
  }
  static std::string property_name(GVariant* parameters) {
    const gchar* name = nullptr;
    // Get carries (interface, property). The interface is skipped and the name borrowed from
    // parameters.
    g_variant_get(parameters, "(&s&s)", nullptr, &name);
    return name;
  }

  static GVariant* metadata(const MprisPlayerState& state) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    const auto add = [&](const char* key, GVariant* value) {
      // A null entry after substitution is left out of the dictionary entirely.
      if (GVariant* entry = sent(state, key, value)) g_variant_builder_add(&builder, "{sv}", key, entry);
    };
    add("mpris:trackid", state.track_id ? g_variant_new_object_path(state.track_id->c_str()) : nullptr);
    add("xesam:title", state.title ? g_variant_new_string(state.title->c_str()) : nullptr);
    std::vector<const gchar*> names;
    for (const auto& artist : state.artists) names.push_back(artist.c_str());
    // An empty artist list drops xesam:artist rather than sending an empty array.
    add("xesam:artist", names.empty() ? nullptr : g_variant_new_strv(names.data(), static_cast<gssize>(names.size())));
    add("xesam:album", state.album ? g_variant_new_string(state.album->c_str()) : nullptr);
    add("mpris:length", state.length_us ? g_variant_new_int64(*state.length_us) : nullptr);
    add("mpris:artUrl", state.art_url ? g_variant_new_string(state.art_url->c_str()) : nullptr);
    return g_variant_builder_end(&builder);
  }

  // An unknown name, or an absent desktop entry, gives null unless sent_as supplies a value.
  static GVariant* property(const MprisPlayerState& state, const std::string& key) {
    GVariant* value = nullptr;
    if (key == "Identity") value = g_variant_new_string("Fake Player");
    if (key == "DesktopEntry" && state.desktop_entry) value = g_variant_new_string(state.desktop_entry->c_str());
    if (key == "PlaybackStatus") value = g_variant_new_string(state.playback_status.c_str());
    if (key == "Metadata") value = metadata(state);
    if (key == "Position") value = g_variant_new_int64(state.position_us);
    if (key == "CanControl") value = g_variant_new_boolean(state.can_control);
    if (key == "CanPlay") value = g_variant_new_boolean(state.can_play);
    if (key == "CanPause") value = g_variant_new_boolean(state.can_pause);
    if (key == "CanGoNext") value = g_variant_new_boolean(state.can_go_next);
    if (key == "CanGoPrevious") value = g_variant_new_boolean(state.can_go_previous);
    if (key == "CanSeek") value = g_variant_new_boolean(state.can_seek);
    return sent(state, key, value);
  }

  static constexpr const char* root_properties[] = {"Identity", "DesktopEntry"};
  static constexpr const char* player_properties[] = {"PlaybackStatus", "Metadata",  "Position",      "CanControl",
                                                      "CanPlay",        "CanPause",  "CanGoNext",     "CanGoPrevious",
                                                      "CanSeek"};

  // Properties that come out null are left out. An interface other than the two MPRIS ones gives
  // an empty dictionary.
  static GVariant* all_properties(const MprisPlayerState& state, const std::string& interface) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    const auto add_all = [&](const auto& keys) {
      for (const char* key : keys)
        if (GVariant* value = property(state, key)) g_variant_builder_add(&builder, "{sv}", key, value);
    };
    if (interface == "org.mpris.MediaPlayer2") add_all(root_properties);
    if (interface == "org.mpris.MediaPlayer2.Player") add_all(player_properties);
    // The builder is consumed here. The result is a floating reply body.
    return g_variant_new("(a{sv})", &builder);
  }

  // The answer to a question: a reply body, or a D-Bus error name and message.
  struct Answer {
    // Carries a reference to the invocation until the answer is sent.
    GDBusMethodInvocation* invocation;
    GVariant* body = nullptr;
    // When set, the error is sent instead of body.
    std::optional<std::pair<std::string, std::string>> failure;
  };

  // The reply is written out by hand: the player may answer a property in a type other than
  // its declared one, which GDBus's own reply would refuse to send.
  static void send_answer(Answer* answer) {
    if (answer->failure) {
      // This call consumes the invocation reference, so only the hand-built branch below drops it
      // explicitly.
      g_dbus_method_invocation_return_dbus_error(answer->invocation, answer->failure->first.c_str(),
                                                 answer->failure->second.c_str());
    } else {
      GDBusMessage* reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(answer->invocation));
      // Methods with no result reply with an empty tuple.
      g_dbus_message_set_body(reply, answer->body != nullptr ? answer->body : g_variant_new("()"));
      g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(answer->invocation), reply,
                                     G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
      g_object_unref(answer->invocation);
    }
    // Each Answer is heap-allocated by its caller and freed here once sent.
    delete answer;
  }

  void answer_later(Answer* answer, std::chrono::milliseconds delay) {
    // Without a delay, the answer is sent straight from the call handler on the serving thread.
    if (delay.count() <= 0) return send_answer(answer);
    // Each delayed answer has its own timer on the player's context, so a slow answer doesn't hold
    // back later questions.
    GSource* timer = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(timer, [](gpointer data) -> gboolean {
      send_answer(static_cast<Answer*>(data));
      return G_SOURCE_REMOVE;
    }, answer, nullptr);
    g_source_attach(timer, context_);
    g_source_unref(timer);
  }

  // Builds the answer to a Properties call. The state's failure is not applied here, so property
  // reads still succeed while player methods fail.
  static Answer* property_answer(GDBusMethodInvocation* invocation, const std::string& method, GVariant* parameters,
                                 const MprisPlayerState& state) {
    auto* answer = new Answer{invocation};
    if (method == "GetAll") {
      const gchar* interface = nullptr;
      g_variant_get(parameters, "(&s)", &interface);
      answer->body = all_properties(state, interface);
    } else if (method == "Get") {
      const gchar* name = nullptr;
      g_variant_get(parameters, "(&s&s)", nullptr, &name);
      if (GVariant* value = property(state, name))
        answer->body = g_variant_new("(v)", value);
      else
        answer->failure = {{"org.freedesktop.DBus.Error.InvalidArgs", std::string("No property ") + name}};
    } else {
      // Set is the remaining Properties method, and it is refused.
      answer->failure = {{"org.freedesktop.DBus.Error.PropertyReadOnly", "Every property is read-only"}};
    }
    return answer;
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeMprisPlayer*>(data);
    // A copy taken under the lock, so the answer is built without holding the mutex while tests
    // change the state.
    MprisPlayerState state;
    {
      std::lock_guard lock(self->mutex_);
      state = self->state_;
    }
    // Property reads are answered but not recorded in calls_.
    if (std::string(interface) == "org.freedesktop.DBus.Properties")
      return self->answer_later(property_answer(invocation, method, parameters, state),
                                delay_of(state, method, parameters));
    {
      // The call is recorded when it arrives, before any delayed answer goes out.
      std::lock_guard lock(self->mutex_);
      std::string call(method);
      if (call == "SetPosition") {
        const gchar* track = nullptr;
        gint64 position = 0;
        g_variant_get(parameters, "(&ox)", &track, &position);
        // For example, "SetPosition /org/quenlark/tests/track/1 5000000".
        call += std::string(" ") + track + " " + std::to_string(position);
      }
      self->calls_.push_back(std::move(call));
    }
    // Player methods have no reply body; they answer empty or with the configured failure.
    self->answer_later(new Answer{invocation, nullptr, state.failure}, delay_of(state, method, parameters));
  }

  std::string name_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable owned_changed_;
  // Set only by the name-owning callback. Read by owned() and the constructor's wait.
  bool owned_ = false;
  // Set once serve() has finished, whether or not the name was ever owned.
  bool stopped_ = false;
  MprisPlayerState state_;
  std::vector<std::string> calls_;
};

}  // namespace quenlark::fake
