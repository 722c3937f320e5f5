#include "platform/dbus/player_poll.h"

#include <algorithm>
#include <string_view>

#include "platform/dbus/dbus_error_text.h"
#include "platform/dbus/mpris_player.h"
#include "platform/dbus/mpris_properties.h"

namespace quenlark::platform::dbus {
namespace {

// Best first; players of one rank come in name order.
enum class Rank { playing, paused, answered, silent };

struct Candidate {
  std::string name;
  bool pending = true;
  Rank rank = Rank::silent;
  Result<Variant> answer = fail("");
  bool app_id_pending = false;
  std::optional<std::string> app_id;
};

// A question that ran out of time or was given up on heard nothing; refusing it is an answer.
bool unheard(const GError* error) {
  return is_timeout(error) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

void take_state(Candidate& candidate, GVariant* reply, const GError* error) {
  candidate.pending = false;
  if (reply == nullptr) {
    candidate.answer = fail(media_error_text(error));
    // A player that refuses the question is there; it just says nothing of its state.
    candidate.rank = unheard(error) ? Rank::silent : Rank::answered;
    return;
  }
  const Variant properties = properties_of_reply(reply);
  const auto status = playback_status_of(properties.get());
  candidate.rank = status == PlayerStatus::playing  ? Rank::playing
                   : status == PlayerStatus::paused ? Rank::paused
                                                    : Rank::answered;
  candidate.answer = Variant(properties ? g_variant_ref(properties.get()) : nullptr);
}

// The player's desktop entry names the app; a player that has none, or will not say, is named by
// the rest of its bus name. Silence names nothing: the app then cannot be read, which is not the
// same as having no desktop entry.
void take_app_id(Candidate& candidate, GVariant* reply, const GError* error) {
  candidate.app_id_pending = false;
  if (reply == nullptr && unheard(error)) return;
  if (reply != nullptr) {
    const Variant boxed(g_variant_get_child_value(reply, 0));
    const Variant value(g_variant_get_variant(boxed.get()));
    if (auto text = text_value_of(value.get()); text && !text->empty()) {
      candidate.app_id = std::move(*text);
      return;
    }
  }
  candidate.app_id = candidate.name.substr(std::string_view(mpris_prefix).size());
}

// True once no player still unheard could rank above the best one heard: any of them may yet
// answer that it plays, so every player before the first playing one, in name order, has
// answered.
bool choice_is_settled(const std::vector<Candidate>& candidates) {
  for (const Candidate& candidate : candidates) {
    if (candidate.pending) return false;
    if (candidate.rank == Rank::playing) return true;
  }
  return true;
}

bool none_pending(const std::vector<Candidate>& candidates) {
  return std::none_of(candidates.begin(), candidates.end(),
                      [](const Candidate& c) { return c.pending || c.app_id_pending; });
}

void ask(const Connection& bus, const std::string& name, const char* interface, const char* method,
         GVariant* parameters, const GVariantType* reply_type, Clock::time_point deadline,
         GCancellable* cancellable, GAsyncReadyCallback answered, Candidate* candidate) {
  g_dbus_connection_call(bus.get(), name.c_str(), mpris_path, interface, method, parameters, reply_type,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, remaining_ms(deadline), cancellable, answered, candidate);
}

// The reply of an answered call, or the error of one that failed; both null until then.
struct Reply {
  Variant value;
  Error error;
};

Reply finish(GObject* source, GAsyncResult* result) {
  GError* raw_error = nullptr;
  Variant value(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
  return Reply{std::move(value), Error(raw_error)};
}

}  // namespace

ChosenPlayer choose_player(const Connection& bus, const std::vector<std::string>& players, bool with_app_id,
                           Clock::time_point command_deadline) {
  std::vector<Candidate> candidates(players.size());
  PrivateContext context;
  GCancellable* cancellable = g_cancellable_new();
  for (std::size_t index = 0; index < players.size(); ++index) {
    Candidate& candidate = candidates[index];
    candidate.name = players[index];
    ask(bus, candidate.name, properties_interface, "GetAll", g_variant_new("(s)", mpris_player_interface), nullptr,
        command_deadline, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const Reply reply = finish(source, result);
          take_state(*static_cast<Candidate*>(data), reply.value.get(), reply.error.get());
        },
        &candidate);
    if (!with_app_id) continue;
    candidate.app_id_pending = true;
    ask(bus, candidate.name, properties_interface, "Get", g_variant_new("(ss)", mpris_root_interface, "DesktopEntry"),
        G_VARIANT_TYPE("(v)"), command_deadline, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const Reply reply = finish(source, result);
          take_app_id(*static_cast<Candidate*>(data), reply.value.get(), reply.error.get());
        },
        &candidate);
  }
  // Every question ends by the command's deadline at the latest, so each wait is bounded too.
  context.run_until([&] { return choice_is_settled(candidates); });
  Candidate& chosen = *std::min_element(candidates.begin(), candidates.end(),
                                        [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  if (chosen.answer) context.run_until([&] { return !chosen.app_id_pending; });
  g_cancellable_cancel(cancellable);
  context.run_until([&] { return none_pending(candidates); });
  g_object_unref(cancellable);
  return ChosenPlayer{std::move(chosen.name), std::move(chosen.answer), std::move(chosen.app_id)};
}

}  // namespace quenlark::platform::dbus
