#include "platform/dbus/mpris_media_session.h"

#include <algorithm>
#include <vector>

#include "platform/dbus/dbus_error_text.h"
#include "platform/dbus/mpris_player.h"
#include "platform/dbus/mpris_properties.h"

namespace quenlark::platform::dbus {
namespace {

// Players beyond this many are not asked; a desktop rarely runs more than a handful.
constexpr std::size_t players_considered = 16;

// Best first. A player that did not answer in its own time comes after every player that did;
// one that answered only later still comes before one that never did.
enum class Rank { playing, paused, answered, late, silent };

struct Candidate {
  std::string name;
  bool pending = true;
  Rank rank = Rank::silent;
  // Its player properties, or the error of its refusal or of its silence.
  Result<Variant> answer = fail("");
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

void take_answer(Candidate& candidate, GVariant* reply, const GError* error, bool own_time_over) {
  candidate.pending = false;
  if (reply == nullptr) {
    candidate.answer = fail(media_error_text(error));
    // Refusing the question is an answer: the player is there, it just says nothing of its
    // state. A question that ran out of time or was given up on heard nothing.
    const bool unheard = is_timeout(error) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    candidate.rank = unheard ? Rank::silent : own_time_over ? Rank::late : Rank::answered;
    return;
  }
  const Variant properties = properties_of_reply(reply);
  const auto status = playback_status_of(properties.get());
  candidate.rank = own_time_over                     ? Rank::late
                   : status == PlayerStatus::playing ? Rank::playing
                   : status == PlayerStatus::paused  ? Rank::paused
                                                     : Rank::answered;
  candidate.answer = Variant(properties ? g_variant_ref(properties.get()) : nullptr);
}

// True once no player still unheard could rank above the best one heard: every player before
// the first playing one, in name order, has answered.
bool choice_is_settled(const std::vector<Candidate>& candidates) {
  for (const Candidate& candidate : candidates) {
    if (candidate.pending) return false;
    if (candidate.rank == Rank::playing) return true;
  }
  return true;
}

bool any_heard(const std::vector<Candidate>& candidates) {
  return std::any_of(candidates.begin(), candidates.end(),
                     [](const Candidate& c) { return !c.pending && c.rank != Rank::silent; });
}

bool none_pending(const std::vector<Candidate>& candidates) {
  return std::none_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.pending; });
}

// Asks every player for its player properties at once. The choice waits until it is settled or
// the players' own time is up; when by then none has answered, it waits on until the first
// answer or the command's deadline, and that first answer is taken, late as it is. Questions
// still open then are cancelled.
std::vector<Candidate> ask_side_by_side(const Connection& bus, const std::vector<std::string>& players,
                                        Clock::time_point own_time_end, Clock::time_point command_deadline) {
  struct Question {
    Candidate* candidate;
    const bool* own_time_over;
  };
  std::vector<Candidate> candidates(players.size());
  std::vector<Question> questions(players.size());
  bool own_time_over = false;
  PrivateContext context;
  GCancellable* cancellable = g_cancellable_new();
  for (std::size_t index = 0; index < players.size(); ++index) {
    candidates[index].name = players[index];
    questions[index] = Question{&candidates[index], &own_time_over};
    g_dbus_connection_call(
        bus.get(), players[index].c_str(), mpris_path, properties_interface, "GetAll",
        g_variant_new("(s)", mpris_player_interface), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        remaining_ms(command_deadline), cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* question = static_cast<Question*>(data);
          GError* raw_error = nullptr;
          const Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
          const Error error(raw_error);
          take_answer(*question->candidate, reply.get(), error.get(), *question->own_time_over);
        },
        &questions[index]);
  }
  GSource* timer = g_timeout_source_new(static_cast<guint>(remaining_ms(own_time_end)));
  g_source_set_callback(timer, [](gpointer data) -> gboolean {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
  }, &own_time_over, nullptr);
  g_source_attach(timer, context.get());

  // Every question ends by the command's deadline at the latest, so this wait is bounded too.
  context.run_until([&] { return choice_is_settled(candidates) || (own_time_over && any_heard(candidates)); });
  g_cancellable_cancel(cancellable);
  context.run_until([&] { return none_pending(candidates); });
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  return candidates;
}

}  // namespace

MprisMediaSession::MprisMediaSession(MprisLimits limits, std::string bus_address)
    : limits_(limits), bus_address_(std::move(bus_address)) {}

// The current player: the bus has no notion of one, so this rule stands in for it. The players
// on the bus (names beginning "org.mpris.MediaPlayer2.", at most `players_considered` of them
// in byte order of their names) are asked for their state side by side, each with
// `player_answer` to reply. The first in name order that is playing is current; else the first
// that is paused; else the first that answered at all. A player that did not answer in its own
// time is thus never chosen over one that did. When none did, the first to answer before the
// command's limit is current however slow it was, so a lone slow player is still served; when
// none answers even then, the first player is current and its reading fails with its silence.
Result<std::unique_ptr<MediaPlayer>> MprisMediaSession::current_player() {
  const auto command_deadline = Clock::now() + limits_.command_limit;
  auto bus = connect(bus_address_, command_deadline);
  if (!bus) return fail(bus.error());
  const auto players = list_players(*bus, command_deadline);
  if (players.empty()) return std::unique_ptr<MediaPlayer>();

  auto candidates =
      ask_side_by_side(*bus, players, no_later_than(command_deadline, limits_.player_answer), command_deadline);
  auto chosen = std::min_element(candidates.begin(), candidates.end(),
                                 [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  return std::unique_ptr<MediaPlayer>(
      std::make_unique<MprisPlayer>(*bus, chosen->name, std::move(chosen->answer), command_deadline));
}

}  // namespace quenlark::platform::dbus
