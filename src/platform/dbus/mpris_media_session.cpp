#include "platform/dbus/mpris_media_session.h"

#include <gio/gio.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/dbus/dbus_error_text.h"

namespace quenlark::platform::dbus {
namespace {

constexpr const char* mpris_prefix = "org.mpris.MediaPlayer2.";
constexpr const char* mpris_path = "/org/mpris/MediaPlayer2";
constexpr const char* root_interface = "org.mpris.MediaPlayer2";
constexpr const char* player_interface = "org.mpris.MediaPlayer2.Player";
constexpr const char* no_track = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
// Players beyond this many are not asked; a desktop rarely runs more than a handful.
constexpr std::size_t players_considered = 16;

using Clock = std::chrono::steady_clock;

struct VariantDeleter {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

struct ConnectionDeleter {
  void operator()(GDBusConnection* bus) const {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
};
using Connection = std::shared_ptr<GDBusConnection>;

// Milliseconds left until `deadline`, at least one, so every call carries a limit of its own.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, std::numeric_limits<int>::max()));
}

// Connects on a private main context so the wait has a limit; the synchronous constructor has
// none.
Result<Connection> connect(const std::string& configured_address, Clock::time_point deadline) {
  GError* raw_error = nullptr;
  std::string address = configured_address;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
    if (found == nullptr) return fail(media_error_text(Error(raw_error).get()));
    address = found;
    g_free(found);
  }

  struct Pending {
    GDBusConnection* bus = nullptr;
    GError* error = nullptr;
    bool done = false;
  } pending;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        pending->bus = g_dbus_connection_new_for_address_finish(result, &pending->error);
        pending->done = true;
      },
      &pending);
  GSource* timer = g_timeout_source_new(static_cast<guint>(remaining_ms(deadline)));
  g_source_set_callback(timer, [](gpointer data) -> gboolean {
    g_cancellable_cancel(static_cast<GCancellable*>(data));
    return G_SOURCE_REMOVE;
  }, cancellable, nullptr);
  g_source_attach(timer, context);
  while (!pending.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  if (pending.bus == nullptr) {
    Error error(pending.error);
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      Error timed_out(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "The session bus did not answer in time"));
      return fail(media_error_text(timed_out.get()));
    }
    return fail(media_error_text(error.get()));
  }
  return Connection(pending.bus, ConnectionDeleter{});
}

Result<Variant> call(const Connection& bus, const std::string& name, const char* path, const char* interface,
                     const char* method, GVariant* parameters, const GVariantType* reply_type,
                     Clock::time_point deadline) {
  GError* raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), name.c_str(), path, interface, method, parameters,
                                                reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, remaining_ms(deadline),
                                                nullptr, &raw_error);
  if (reply == nullptr) return fail(media_error_text(Error(raw_error).get()));
  return Variant(reply);
}

Result<Variant> property(const Connection& bus, const std::string& name, const char* interface, const char* key,
                         Clock::time_point deadline) {
  auto reply = call(bus, name, mpris_path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, key), G_VARIANT_TYPE("(v)"), deadline);
  if (!reply) return fail(reply.error());
  GVariant* value = nullptr;
  g_variant_get(reply->get(), "(v)", &value);
  return Variant(value);
}

Result<Variant> player_properties(const Connection& bus, const std::string& name, Clock::time_point deadline) {
  auto reply = call(bus, name, mpris_path, "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", player_interface), G_VARIANT_TYPE("(a{sv})"), deadline);
  if (!reply) return fail(reply.error());
  return Variant(g_variant_get_child_value(reply->get(), 0));
}

Variant lookup(GVariant* dictionary, const char* key) {
  if (dictionary == nullptr) return nullptr;
  return Variant(g_variant_lookup_value(dictionary, key, nullptr));
}

std::optional<std::string> text_of(const Variant& value) {
  if (!value) return std::nullopt;
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
    return std::string(g_variant_get_string(value.get(), nullptr));
  return std::nullopt;
}

std::optional<bool> flag_of(const Variant& value) {
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value.get()) != FALSE;
}

// Players write lengths as 64-bit integers, as the interface asks, and sometimes in other
// integer types.
std::optional<std::int64_t> microseconds_of(const Variant& value) {
  if (!value) return std::nullopt;
  GVariant* v = value.get();
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64))
    return static_cast<std::int64_t>(std::min<guint64>(g_variant_get_uint64(v), std::numeric_limits<std::int64_t>::max()));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  return std::nullopt;
}

// The interface gives artists as a list; pages see them joined.
std::optional<std::string> artists_of(const Variant& value) {
  if (!value) return std::nullopt;
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return text_of(value);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY)) return std::nullopt;
  std::string joined;
  gsize count = 0;
  const gchar** names = g_variant_get_strv(value.get(), &count);
  for (gsize index = 0; index < count; ++index) {
    if (index > 0) joined += ", ";
    joined += names[index];
  }
  g_free(names);
  return joined;
}

std::optional<PlayerStatus> status_of(const std::optional<std::string>& text) {
  if (text == "Playing") return PlayerStatus::playing;
  if (text == "Paused") return PlayerStatus::paused;
  if (text == "Stopped") return PlayerStatus::stopped;
  return std::nullopt;
}

// Only art that lies on this machine is offered; a remote address is never fetched.
std::optional<std::filesystem::path> artwork_file_of(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  gchar* path = g_filename_from_uri(url->c_str(), nullptr, nullptr);
  if (path == nullptr) return std::nullopt;
  std::filesystem::path file(path);
  g_free(path);
  return file;
}

// A player that ignores CanControl false could still claim single controls; the interface
// says none of them then works.
PlayerControls controls_of(GVariant* properties) {
  const auto can_control = flag_of(lookup(properties, "CanControl"));
  const auto control = [&](const char* key) -> std::optional<bool> {
    const auto can = flag_of(lookup(properties, key));
    if (can_control == false && can) return false;
    return can;
  };
  return PlayerControls{.play = control("CanPlay"),
                        .pause = control("CanPause"),
                        .next = control("CanGoNext"),
                        .previous = control("CanGoPrevious"),
                        .seek = control("CanSeek")};
}

class MprisPlayer final : public MediaPlayer {
 public:
  MprisPlayer(std::string address, std::string name, std::chrono::milliseconds budget)
      : address_(std::move(address)), name_(std::move(name)), budget_(budget) {}

  Result<PlayerReading> read() override {
    const auto deadline = Clock::now() + budget_;
    auto bus = connect(address_, deadline);
    if (!bus) return fail(bus.error());
    auto properties = player_properties(*bus, name_, deadline);
    if (!properties) return fail(properties.error());
    const Variant metadata = lookup(properties->get(), "Metadata");

    PlayerReading reading;
    reading.app_id = app_id(*bus, deadline);
    reading.title = text_of(lookup(metadata.get(), "xesam:title"));
    reading.artist = artists_of(lookup(metadata.get(), "xesam:artist"));
    reading.album = text_of(lookup(metadata.get(), "xesam:album"));
    reading.status = status_of(text_of(lookup(properties->get(), "PlaybackStatus")));
    reading.position_us = microseconds_of(lookup(properties->get(), "Position"));
    reading.length_us = microseconds_of(lookup(metadata.get(), "mpris:length"));
    reading.controls = controls_of(properties->get());
    reading.artwork_file = artwork_file_of(text_of(lookup(metadata.get(), "mpris:artUrl")));
    return reading;
  }

  Result<bool> send(PlayerAction action, std::int64_t position_us) override {
    const auto deadline = Clock::now() + budget_;
    auto bus = connect(address_, deadline);
    if (!bus) return fail(bus.error());
    auto properties = player_properties(*bus, name_, deadline);
    if (!properties) return fail(properties.error());
    const PlayerControls controls = controls_of(properties->get());

    const char* method = nullptr;
    GVariant* parameters = nullptr;
    std::optional<bool> allowed;
    switch (action) {
      case PlayerAction::play: method = "Play", allowed = controls.play; break;
      case PlayerAction::pause: method = "Pause", allowed = controls.pause; break;
      case PlayerAction::next: method = "Next", allowed = controls.next; break;
      case PlayerAction::previous: method = "Previous", allowed = controls.previous; break;
      case PlayerAction::seek: {
        // The player moves only within the track it names, so the request carries its id.
        const Variant metadata = lookup(properties->get(), "Metadata");
        const auto track = text_of(lookup(metadata.get(), "mpris:trackid"));
        if (!track || *track == no_track || !g_variant_is_object_path(track->c_str())) return false;
        method = "SetPosition", allowed = controls.seek;
        parameters = g_variant_new("(ox)", track->c_str(), static_cast<gint64>(position_us));
        break;
      }
    }
    if (allowed != true) {
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return false;
    }
    auto reply = call(*bus, name_, mpris_path, player_interface, method, parameters, nullptr, deadline);
    if (!reply) return fail(reply.error());
    return true;
  }

 private:
  // The player's desktop entry names the app; without one, the rest of its bus name does.
  std::string app_id(const Connection& bus, Clock::time_point deadline) const {
    if (auto entry = property(bus, name_, root_interface, "DesktopEntry", deadline)) {
      if (auto text = text_of(*entry); text && !text->empty()) return *text;
    }
    return name_.substr(std::string_view(mpris_prefix).size());
  }

  std::string address_;
  std::string name_;
  std::chrono::milliseconds budget_;
};

// Playing ranks first, then paused, then any other player.
int rank_of(const Connection& bus, const std::string& name, Clock::time_point deadline) {
  auto status = property(bus, name, player_interface, "PlaybackStatus", deadline);
  const auto text = status ? text_of(*status) : std::nullopt;
  if (text == "Playing") return 0;
  if (text == "Paused") return 1;
  return 2;
}

}  // namespace

MprisMediaSession::MprisMediaSession(std::chrono::milliseconds call_budget, std::string bus_address)
    : call_budget_(call_budget), bus_address_(std::move(bus_address)) {}

// The current player: the bus has no notion of one, so this rule stands in for it. Of the
// players on the bus (names beginning "org.mpris.MediaPlayer2.", taken in byte order of their
// names, at most `players_considered`), the first that is playing; else the first that is
// paused; else the first at all. A player that does not answer ranks last but still counts.
Result<std::unique_ptr<MediaPlayer>> MprisMediaSession::current_player() {
  const auto deadline = Clock::now() + call_budget_;
  auto bus = connect(bus_address_, deadline);
  if (!bus) return fail(bus.error());
  auto listed = call(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                     nullptr, G_VARIANT_TYPE("(as)"), deadline);
  if (!listed) return fail(listed.error());

  std::vector<std::string> players;
  GVariantIter* names = nullptr;
  const gchar* name = nullptr;
  g_variant_get(listed->get(), "(as)", &names);
  while (g_variant_iter_loop(names, "&s", &name))
    if (g_str_has_prefix(name, mpris_prefix) && std::string_view(name).size() > std::string_view(mpris_prefix).size())
      players.emplace_back(name);
  g_variant_iter_free(names);
  std::sort(players.begin(), players.end());
  if (players.size() > players_considered) players.resize(players_considered);

  std::optional<std::string> chosen;
  int best = 3;
  for (const auto& player : players) {
    const int rank = rank_of(*bus, player, deadline);
    if (rank < best) best = rank, chosen = player;
    if (best == 0) break;
  }
  if (!chosen) return std::unique_ptr<MediaPlayer>();
  return std::unique_ptr<MediaPlayer>(std::make_unique<MprisPlayer>(bus_address_, *chosen, call_budget_));
}

}  // namespace quenlark::platform::dbus
