#include "platform/dbus/mpris_media_session.h"

#include <algorithm>
#include <vector>

#include "platform/dbus/mpris_player.h"
#include "platform/dbus/player_poll.h"

namespace quenlark::platform::dbus {
namespace {

// Players beyond this many are not asked; a desktop rarely runs more than a handful.
constexpr std::size_t players_considered = 16;

// The players' names in byte order, at most `players_considered`; none when the bus will not
// list its names.
std::vector<std::string> list_players(const Connection& bus, Clock::time_point deadline) {
  std::vector<std::string> players;
  auto listed = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                     nullptr, G_VARIANT_TYPE("(as)"), deadline);
  if (!listed) return players;
  GVariantIter* names = nullptr;
  const gchar* name = nullptr;
  g_variant_get(listed->get(), "(as)", &names);
  while (g_variant_iter_loop(names, "&s", &name))
    if (g_str_has_prefix(name, mpris_prefix) && std::string_view(name).size() > std::string_view(mpris_prefix).size())
      players.emplace_back(name);
  g_variant_iter_free(names);
  std::sort(players.begin(), players.end());
  if (players.size() > players_considered) players.resize(players_considered);
  return players;
}

}  // namespace

MprisMediaSession::MprisMediaSession(MprisLimits limits, std::string bus_address)
    : limits_(limits), bus_address_(std::move(bus_address)) {}

// The current player: the bus has no notion of one, so the rule of `choose_player` stands in
// for it, over the players on the bus (names beginning "org.mpris.MediaPlayer2.", at most
// `players_considered` of them in byte order of their names). A lone slow player is served as a
// fast one is, and a slow playing player is current beside a fast paused one.
Result<std::unique_ptr<MediaPlayer>> MprisMediaSession::current_player(PlayerUse use) {
  const auto command_deadline = Clock::now() + limits_.command_limit;
  auto bus = connect(bus_address_, command_deadline);
  if (!bus) return fail(bus.error());
  const auto players = list_players(*bus, command_deadline);
  if (players.empty()) return std::unique_ptr<MediaPlayer>();

  auto chosen = choose_player(*bus, players, use == PlayerUse::read, command_deadline);
  return std::unique_ptr<MediaPlayer>(std::make_unique<MprisPlayer>(
      *bus, std::move(chosen.name), std::move(chosen.properties), std::move(chosen.app_id), limits_.command_limit));
}

}  // namespace quenlark::platform::dbus
