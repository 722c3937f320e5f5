#include "platform/dbus/mpris_media_session.h"

#include <algorithm>
#include <vector>

#include "platform/dbus/dbus_error_text.h"
#include "platform/dbus/mpris_player.h"

namespace quenlark::platform::dbus {
namespace {

// Players beyond this many are not asked; a desktop rarely runs more than a handful.
constexpr std::size_t players_considered = 16;

// Best first. A player that did not answer in time comes after every player that did.
enum class Rank { playing, paused, answered, silent };

struct Candidate {
  std::string name;
  Rank rank = Rank::silent;
  // Why a silent candidate gave no status: the error of its unanswered question.
  std::string silence;
};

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

Rank rank_of_reply(GVariant* reply) {
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const Variant status(value);
  if (!g_variant_is_of_type(status.get(), G_VARIANT_TYPE_STRING)) return Rank::answered;
  const std::string_view text = g_variant_get_string(status.get(), nullptr);
  if (text == "Playing") return Rank::playing;
  if (text == "Paused") return Rank::paused;
  return Rank::answered;
}

// Asks every player for its playback status at once, each question with its own timer, and
// waits until each has been answered or has run out of time by `answer_by`.
std::vector<Candidate> ask_side_by_side(const Connection& bus, const std::vector<std::string>& players,
                                        Clock::time_point answer_by) {
  struct Question {
    Candidate* candidate;
    std::size_t* unanswered;
  };
  std::vector<Candidate> candidates(players.size());
  std::vector<Question> questions(players.size());
  std::size_t unanswered = players.size();
  PrivateContext context;
  for (std::size_t index = 0; index < players.size(); ++index) {
    candidates[index].name = players[index];
    questions[index] = Question{&candidates[index], &unanswered};
    g_dbus_connection_call(
        bus.get(), players[index].c_str(), mpris_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", mpris_player_interface, "PlaybackStatus"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, remaining_ms(answer_by), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* question = static_cast<Question*>(data);
          GError* raw_error = nullptr;
          const Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
          const Error error(raw_error);
          if (reply) {
            question->candidate->rank = rank_of_reply(reply.get());
          } else if (is_timeout(error.get())) {
            question->candidate->rank = Rank::silent;
            question->candidate->silence = media_error_text(error.get());
          } else {
            // Refusing the question is an answer: the player is there, it just says nothing of
            // its state.
            question->candidate->rank = Rank::answered;
          }
          --*question->unanswered;
        },
        &questions[index]);
  }
  // Every question ends by its own timer at the latest, so this wait is bounded too.
  context.run_until([&] { return unanswered == 0; });
  return candidates;
}

}  // namespace

MprisMediaSession::MprisMediaSession(MprisLimits limits, std::string bus_address)
    : limits_(limits), bus_address_(std::move(bus_address)) {}

// The current player: the bus has no notion of one, so this rule stands in for it. The players
// on the bus (names beginning "org.mpris.MediaPlayer2.", at most `players_considered` of them
// in byte order of their names) are asked for their playback status side by side, each with
// `player_answer` to reply. The first in name order that is playing is current; else the first
// that is paused; else the first that answered at all; else, when none answered, the first
// player, whose reading then fails with its silence at once. A player that did not answer in
// time is thus never chosen over one that did.
Result<std::unique_ptr<MediaPlayer>> MprisMediaSession::current_player() {
  const auto command_deadline = Clock::now() + limits_.command_limit;
  auto bus = connect(bus_address_, command_deadline);
  if (!bus) return fail(bus.error());
  const auto players = list_players(*bus, command_deadline);
  if (players.empty()) return std::unique_ptr<MediaPlayer>();

  const auto candidates = ask_side_by_side(*bus, players, no_later_than(command_deadline, limits_.player_answer));
  const auto chosen = std::min_element(candidates.begin(), candidates.end(),
                                       [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  std::optional<std::string> silence;
  if (chosen->rank == Rank::silent) silence = chosen->silence;
  return std::unique_ptr<MediaPlayer>(
      std::make_unique<MprisPlayer>(*bus, chosen->name, command_deadline, limits_.player_answer, std::move(silence)));
}

}  // namespace quenlark::platform::dbus
