// The bare window the host's costs are weighed against: GTK and WebKitGTK with nothing else, one
// page from a scheme of its own and one script message handler that answers every message.
//
//   quenlark-bench-reference <round trips>
//
// The page sends its first message as soon as its script runs, then, a second later and after a
// warm-up, times the given number of round trips. On standard output, one line each:
//   interactive <CLOCK_MONOTONIC nanoseconds when the first message was answered>
//   round_trip <mean milliseconds of one round trip>
// The window stays open until the process is ended.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <ctime>
#include <string>

namespace {

constexpr const char* page_template = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Reference</title></head>
<body style="background: rgb(235, 229, 214)"><h1>Reference</h1>
<script>
(async () => {
  const send = (message) => window.webkit.messageHandlers.bench.postMessage(message);
  await send('first');
  await new Promise((resolve) => setTimeout(resolve, 1000));
  for (let i = 0; i < WARMUP; i += 1) await send('echo');
  const start = performance.now();
  for (let i = 0; i < ROUND_TRIPS; i += 1) await send('echo');
  await send('mean ' + (performance.now() - start) / ROUND_TRIPS);
})();
</script></body></html>
)HTML";

std::string page_text(int round_trips) {
  std::string page = page_template;
  for (const auto& [marker, value] : {std::pair{std::string("WARMUP"), 20}, std::pair{std::string("ROUND_TRIPS"), round_trips}})
    for (auto at = page.find(marker); at != std::string::npos; at = page.find(marker, at))
      page.replace(at, marker.size(), std::to_string(value));
  return page;
}

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto* page = static_cast<const std::string*>(data);
  GInputStream* stream = g_memory_input_stream_new_from_data(page->data(), static_cast<gssize>(page->size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->size()), "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* answered_first = static_cast<bool*>(data);
  gchar* text = jsc_value_to_string(value);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  if (!*answered_first) {
    *answered_first = true;
    std::printf("interactive %lld\n", monotonic_ns());
  } else if (std::strncmp(text, "mean ", 5) == 0) {
    std::printf("round_trip %s\n", text + 5);
  }
  std::fflush(stdout);
  g_free(text);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const int round_trips = argc > 1 ? std::atoi(argv[1]) : 0;
  gtk_init(&argc, &argv);
  static const std::string page = page_text(round_trips < 0 ? 0 : round_trips);
  static bool answered_first = false;

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve_page, const_cast<std::string*>(&page), nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), &answered_first);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 700);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://reference/index.html");
  gtk_main();
  return 0;
}
