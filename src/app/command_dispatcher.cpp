/*
 * Routes commands from web views to their bodies. A fixed table maps each command name to a mode
 * and a body. dispatch_command looks the name up, falls back to the framework's commands, and
 * either runs the body at once or spawns it as a task that gets a stop token. run_route finds the
 * calling window and wraps the raw arguments before the body runs, and each body answers through
 * the reply with JSON or an error. Wrapper helpers read and check shared arguments first, so a bad
 * argument fails the call without reaching the body.
 */
#include "app/command_dispatcher.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "diagnostics/diagnostics_bundle.h"
#include "host/agent_selection.h"
#include "host/external_links.h"
#include "host/framework_commands.h"
#include "host/pending_confirmations.h"
#include "host/proof_milestones.h"
#include "media/music_commands.h"
#include "runtime/close_guard.h"
#include "runtime/supervisor_start.h"
#include "shared/app.h"
#include "shared/command_arguments.h"
#include "shared/command_authorization.h"
#include "shared/window_labels.h"
#include "update/save_before_update.h"
#include "update/update_check.h"
#include "update/update_download.h"
#include "update/update_install.h"
#include "windows/renderer_heartbeat.h"

namespace quenlark {
namespace {

using CommandAnswer = Result<ordered_json>;

// What a body gets: the application, the calling window and the page's arguments.
struct CommandRequest {
  // Held by reference: the request lives only for one run_route call, which spans the whole run of
  // the body.
  App& app;
  platform::Window& window;
  const CommandArguments& arguments;
  // The caller's page that sent the call (platform::CommandCall::page_load).
  std::uint64_t page = 0;
  // Set when the host stops while an asynchronous body still runs.
  std::stop_token stop = {};
};

// A sync body runs before dispatch_command returns; an async one runs as a task of the
// application.
enum class CommandMode { sync, async };

// One table entry: how the body is run, and the body that turns a request into an answer.
struct CommandRoute {
  CommandMode mode;
  std::function<CommandAnswer(const CommandRequest&)> run;
};

// A body that has nothing to return replies with JSON null on success.
CommandAnswer null_or_error(const Status& status) {
  if (!status) return fail(status.error());
  return ordered_json(nullptr);
}

CommandAnswer boolean_or_error(const Result<bool>& result) {
  if (!result) return fail(result.error());
  return ordered_json(*result);
}

// Each record type is turned into JSON through its own to_json overload.
template <class Record>
CommandAnswer record_or_error(const Result<Record>& result) {
  if (!result) return fail(result.error());
  return to_json(*result);
}

// Reads one text argument and hands it to the body.
template <class Body>
std::function<CommandAnswer(const CommandRequest&)> with_text(std::string_view key, Body body) {
  // The key is copied into the lambda so the lambda owns it, whatever the given view pointed to.
  return [key = std::string(key), body](const CommandRequest& request) -> CommandAnswer {
    auto text = request.arguments.text(key);
    if (!text) return fail(text.error());
    return body(request, *text);
  };
}

// Reads the three arguments of a save answer and hands them to the body.
template <class Body>
std::function<CommandAnswer(const CommandRequest&)> with_save_answer(Body body) {
  return [body](const CommandRequest& request) -> CommandAnswer {
    // Each argument is checked in turn; the first one that is missing or of the wrong type fails
    // the call with its error, and the body never runs.
    auto request_id = request.arguments.text("requestId");
    if (!request_id) return fail(request_id.error());
    auto succeeded = request.arguments.boolean("flushSucceeded");
    if (!succeeded) return fail(succeeded.error());
    auto timed_out = request.arguments.boolean("flushTimedOut");
    if (!timed_out) return fail(timed_out.error());
    // The body's own failure is passed on; on success its value becomes the JSON answer.
    auto answer = body(request, *request_id, *succeeded, *timed_out);
    if (!answer) return fail(answer.error());
    return ordered_json(*answer);
  };
}

// Reads the identity of a held lease (`clientId`, `runId`, `leaseId`, `epoch`) and hands it to
// the body with the application's lease lock.
template <class Body>
std::function<CommandAnswer(const CommandRequest&)> with_lease_identity(Body body) {
  return [body](const CommandRequest& request) -> CommandAnswer {
    auto client_id = request.arguments.text("clientId");
    if (!client_id) return fail(client_id.error());
    auto run_id = request.arguments.text("runId");
    if (!run_id) return fail(run_id.error());
    auto lease_id = request.arguments.text("leaseId");
    if (!lease_id) return fail(lease_id.error());
    // Epoch is read as an unsigned 64-bit number; the other three arguments are text.
    auto epoch = request.arguments.unsigned_64("epoch");
    if (!epoch) return fail(epoch.error());
    return body(request, *client_id, *run_id, *lease_id, *epoch);
  };
}

template <class Value>
CommandAnswer value_or_error(const Result<Value>& result) {
  if (!result) return fail(result.error());
  return ordered_json(*result);
}

// The commands whose bodies this host has. Names missing here answer as unknown commands.
const std::map<std::string, CommandRoute, std::less<>>& command_routes() {
  // Built once on first use; a function-local static is initialised once even when threads race,
  // so sync and async dispatches share one table. std::less<> allows lookup with any string-like
  // key.
  static const std::map<std::string, CommandRoute, std::less<>> routes{
      {"cancel_update",
       {CommandMode::sync,
        [](const CommandRequest& request) -> CommandAnswer {
          // The result of cancelling is sent back as the answer.
          auto cancelled = cancel_update(request.app, request.window);
          if (!cancelled) return fail(cancelled.error());
          return ordered_json(*cancelled);
        }}},
      {"check_for_update",
       {CommandMode::async,
        [](const CommandRequest& request) { return check_for_update(request.app, request.window, request.stop); }}},
      {"complete_app_close",
       {CommandMode::sync, with_save_answer([](const CommandRequest& request, const std::string& id,
                                               bool succeeded, bool timed_out) {
          // The window answering the close and the three checked arguments are passed on
          // unchanged.
          return complete_app_close(request.app, request.window, id, succeeded, timed_out);
        })}},
      {"complete_update_flush",
       {CommandMode::sync, with_save_answer([](const CommandRequest& request, const std::string& id,
                                               bool succeeded, bool timed_out) {
          return complete_update_flush(request.app, request.window, id, succeeded, timed_out);
        })}},
      {"export_diagnostics_bundle",
       {CommandMode::sync,
        [](const CommandRequest& request) {
          // The launcher must show bundled content; any other window takes the usual check.
          return export_diagnostics_bundle(request.app.desktop(), [&request]() -> Status {
            if (request.window.label() == agent_control_label)
              return require_bundled_principal(request.window, agent_control_label);
            return authorize_command(request.app, request.window);
          });
        }}},
      {"focus_quenlark",
       {CommandMode::async,
        [](const CommandRequest& request) { return null_or_error(focus_quenlark(request.app, request.window)); }}},
      {"install_update",
       {CommandMode::async,
        [](const CommandRequest& request) -> CommandAnswer {
          // install_update also gets the stop token; an empty value on success is answered with
          // null.
          auto installed = install_update(request.app, request.window, request.stop);
          if (!installed) return fail(installed.error());
          // Nothing to say once the installer runs: the host is on its way out.
          return *installed ? ordered_json(**installed) : ordered_json(nullptr);
        }}},
      {"open_external_url",
       {CommandMode::sync, with_text("url", [](const CommandRequest& request, const std::string& url) {
          return null_or_error(open_external_url(request.app, request.window, url));
        })}},
      {"get_pending_action",
       {CommandMode::sync, with_text("pendingActionId", [](const CommandRequest& request, const std::string& id) {
          // get_pending_action takes the trusted control and the clock from the application rather
          // than the application itself.
          return record_or_error(get_pending_action(request.window, request.app.trusted_control(),
                                                    request.app.clock(), id));
        })}},
      {"approve_pending_action",
       {CommandMode::async, with_text("pendingActionId", [](const CommandRequest& request, const std::string& id) {
          return record_or_error(approve_pending_action(request.app, request.window, id));
        })}},
      {"restart_runtime",
       {CommandMode::sync,
        [](const CommandRequest& request) -> CommandAnswer {
          // openDirectory may be absent; the optional is passed to restart_runtime as it is.
          auto open_directory = request.arguments.optional_boolean("openDirectory");
          if (!open_directory) return fail(open_directory.error());
          return null_or_error(restart_runtime(request.app, request.window, *open_directory));
        }}},
      // The media commands wait on other programs: the players, and the lease lock that other
      // processes hold while they read a player. They run as tasks, so no window waits with them.
      {"music_snapshot",
       {CommandMode::async,
        [](const CommandRequest& request) -> CommandAnswer {
          // Artwork is left out unless the caller asks for it.
          auto include_artwork = request.arguments.optional_boolean("includeArtwork");
          if (!include_artwork) return fail(include_artwork.error());
          return record_or_error(music_snapshot(request.app, request.window, include_artwork->value_or(false)));
        }}},
      {"music_control",
       {CommandMode::async, with_text("action", [](const CommandRequest& request, const std::string& action) -> CommandAnswer {
          auto position_ms = request.arguments.optional_unsigned_64("positionMs");
          // positionMs may be absent; an absent position is passed on as an empty optional.
          if (!position_ms) return fail(position_ms.error());
          return value_or_error(music_control(request.app, request.window, action, *position_ms));
        })}},
      {"music_claim_lease",
       {CommandMode::async,
        [](const CommandRequest& request) -> CommandAnswer {
          // A claim reads threadId; the other lease commands name the lease by leaseId and epoch
          // instead.
          auto client_id = request.arguments.text("clientId");
          if (!client_id) return fail(client_id.error());
          auto thread_id = request.arguments.text("threadId");
          if (!thread_id) return fail(thread_id.error());
          auto run_id = request.arguments.text("runId");
          if (!run_id) return fail(run_id.error());
          return record_or_error(music_claim_lease(request.app, request.window, request.app.music(), *client_id,
                                                   *thread_id, *run_id));
        }}},
      {"music_commit_lease",
       {CommandMode::async, with_lease_identity([](const CommandRequest& request, const std::string& client_id,
                                                  const std::string& run_id, const std::string& lease_id,
                                                  std::uint64_t epoch) -> CommandAnswer {
          // A commit adds the playback fingerprint to the lease identity.
          auto fingerprint = request.arguments.text("playbackFingerprint");
          if (!fingerprint) return fail(fingerprint.error());
          return record_or_error(music_commit_lease(request.app, request.window, request.app.music(), client_id,
                                                    run_id, lease_id, epoch, *fingerprint));
        })}},
      {"music_heartbeat_lease",
       {CommandMode::async, with_lease_identity([](const CommandRequest& request, const std::string& client_id,
                                                  const std::string& run_id, const std::string& lease_id,
                                                  std::uint64_t epoch) {
          return record_or_error(music_heartbeat_lease(request.app, request.window, request.app.music(), client_id,
                                                       run_id, lease_id, epoch));
        })}},
      {"music_release_lease",
       {CommandMode::async, with_lease_identity([](const CommandRequest& request, const std::string& client_id,
                                                  const std::string& run_id, const std::string& lease_id,
                                                  std::uint64_t epoch) {
          return value_or_error(music_release_lease(request.app, request.window, request.app.music(), client_id,
                                                    run_id, lease_id, epoch));
        })}},
      {"music_user_override_lease",
       {CommandMode::async,
        [](const CommandRequest& request) {
          // An override reads no arguments.
          return value_or_error(music_user_override_lease(request.app, request.window, request.app.music()));
        }}},
      {"record_acceptance_milestone",
       {CommandMode::sync, with_text("milestone", [](const CommandRequest& request, const std::string& milestone) {
          return boolean_or_error(record_acceptance_milestone(request.app, request.window, milestone));
        })}},
      {"record_startup_milestone",
       {CommandMode::sync, with_text("milestone", [](const CommandRequest& request, const std::string& milestone) {
          return boolean_or_error(record_startup_milestone(request.app, request.window, milestone));
        })}},
      {"renderer_heartbeat",
       {CommandMode::async,
        [](const CommandRequest& request) -> CommandAnswer {
          // The snapshot is read as a record and then parsed; a parse error is reported against
          // the snapshot argument.
          auto value = request.arguments.record("snapshot");
          if (!value) return fail(value.error());
          auto snapshot = read_renderer_snapshot(*value);
          if (!snapshot) return fail(request.arguments.error("snapshot", snapshot.error()));
          // request.page is the page load that sent the call, so the heartbeat knows which load of
          // the window it came from.
          return record_or_error(renderer_heartbeat(request.app, request.window, request.page, std::move(*snapshot)));
        }}},
      {"select_agent",
       {CommandMode::sync, with_text("agentId", [](const CommandRequest& request, const std::string& id) {
          return record_or_error(select_agent(request.app, request.window, id));
        })}},
      {"reject_pending_action",
       {CommandMode::sync, with_text("pendingActionId", [](const CommandRequest& request, const std::string& id) {
          return record_or_error(reject_pending_action(request.app, request.window, id));
        })}},
  };
  return routes;
}

void run_route(App& app, const CommandRoute& route, const platform::CommandCall& call,
               const platform::CommandReply& reply, std::stop_token stop = {}) {
  // An unknown window label fails the call before any argument is read.
  auto window = app.windows().find_window(call.window_label);
  if (!window) {
    reply(fail("The calling web view belongs to no window of this host."));
    return;
  }
  const CommandArguments arguments(call.command, call.arguments);
  // The request is a temporary that lives only for this call, which is why CommandRequest may hold
  // references.
  reply(route.run(CommandRequest{app, *window, arguments, call.page_load, stop}));
}

}  // namespace

bool dispatch_command(App& app, platform::CommandCall call, const platform::CommandReply& reply) {
  const auto found = command_routes().find(call.command);
  if (found == command_routes().end()) {
    // An unknown name gets one more try with the framework's commands; false is returned only when
    // neither knows it, after an error reply.
    if (dispatch_framework_command(app, call, reply)) return true;
    reply(fail("Command " + call.command + " not found"));
    return false;
  }
  const CommandRoute& route = found->second;
  // A sync route runs on this thread before the function returns.
  if (route.mode == CommandMode::sync) {
    run_route(app, route, call, reply);
    return true;
  }
  // route lives in the static table for the whole program; call is moved into the task and reply
  // copied, so both outlive this function.
  app.tasks().spawn("command " + call.command, [&app, &route, call = std::move(call), reply](std::stop_token stop) {
    run_route(app, route, call, reply, stop);
  });
  // True means the command was taken, not that it succeeded; the answer comes through reply.
  return true;
}

}  // namespace quenlark
