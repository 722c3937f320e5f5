/*
 * Serves a custom URI scheme from one shared handler. on_request reads each request into a Job on
 * the calling thread, runs the handler on a GTask worker thread, and finish_request turns the
 * answer into a WebKit response on the thread that created the task. The handler lives in a heap
 * shared_ptr that WebKit's destroy notify deletes when the scheme goes, and each Job copies that
 * pointer, so a request under way keeps the handler alive. Each web view's label is kept as object
 * data, so every request can be tagged with its window.
 */
#include "platform/gtk/bundled_scheme.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace quenlark::platform::gtk {

namespace {

// set_web_view_label stores a heap string under this key, and GLib frees it when it is replaced or
// the view is finalized.
constexpr const char* label_key = "quenlark-label";

struct Job {
  std::shared_ptr<const BundledContentHandler> handler;
  BundledRequest request;
  BundledResponse response;
};

BundledRequest read_request(WebKitURISchemeRequest* request) {
  BundledRequest read;
  read.url = webkit_uri_scheme_request_get_uri(request);
  // A request that reports no method is treated as GET.
  read.method = webkit_uri_scheme_request_get_http_method(request)
                    ? webkit_uri_scheme_request_get_http_method(request)
                    : "GET";
  // The encoded flag keeps escapes in the path and query as sent; when the URL does not parse,
  // host, path and query stay unset.
  if (GUri* uri = g_uri_parse(read.url.c_str(), G_URI_FLAGS_ENCODED, nullptr)) {
    if (g_uri_get_host(uri)) read.host = g_uri_get_host(uri);
    read.path = g_uri_get_path(uri);
    if (read.path.empty()) read.path = "/";
    if (g_uri_get_query(uri)) read.query = g_uri_get_query(uri);
    g_uri_unref(uri);
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  read.window_label = web_view_label(view);
  if (view && webkit_web_view_get_uri(view)) read.page_url = webkit_web_view_get_uri(view);
  return read;
}

// Any exception from the handler becomes a 500 plain-text answer, so every task returns and every
// request is finished.
void serve_in_thread(GTask* task, gpointer, gpointer task_data, GCancellable*) {
  auto* job = static_cast<Job*>(task_data);
  try {
    job->response = (*job->handler)(job->request);
  } catch (...) {
    job->response = BundledResponse{500, "text/plain", {}, "The host could not serve this page."};
  }
  g_task_return_boolean(task, TRUE);
}

void finish_request(GObject* source, GAsyncResult* result, gpointer) {
  auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
  auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
  // The body is moved to the heap and handed to GBytes, which deletes it with its last reference,
  // so a large asset is not copied.
  auto* body = new std::string(std::move(job->response.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); },
                                             body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, job->response.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, job->response.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : job->response.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<std::shared_ptr<const BundledContentHandler>*>(data);
  // The request is the task's source object, so finish_request gets it back as `source`; the Job
  // is deleted along with the task data.
  GTask* task = g_task_new(request, nullptr, finish_request, nullptr);
  g_task_set_task_data(task, new Job{*handler, read_request(request), {}},
                       [](gpointer job) { delete static_cast<Job*>(job); });
  g_task_run_in_thread(task, serve_in_thread);
  // The running task holds its own reference until it completes, so dropping this one early is
  // fine.
  g_object_unref(task);
}

}  // namespace

void register_bundled_scheme(WebKitWebContext* context, const std::string& scheme,
                             BundledContentHandler handler) {
  // WebKit keeps this pointer as callback data and deletes it through the destroy notify below.
  auto* shared = new std::shared_ptr<const BundledContentHandler>(
      std::make_shared<const BundledContentHandler>(std::move(handler)));
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), on_request, shared, [](gpointer data) {
        delete static_cast<std::shared_ptr<const BundledContentHandler>*>(data);
      });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so pages served this way are treated as https; CORS-enabled, so fetches across origins
  // to the scheme are allowed.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

std::string web_view_label(void* web_view) {
  if (!web_view) return {};
  // Only set_web_view_label writes this key, so any data found there is a std::string.
  const auto* label = static_cast<const std::string*>(g_object_get_data(G_OBJECT(web_view), label_key));
  return label ? *label : std::string();
}

void set_web_view_label(void* web_view, const std::string& label) {
  g_object_set_data_full(G_OBJECT(web_view), label_key, new std::string(label),
                         [](gpointer data) { delete static_cast<std::string*>(data); });
}

}  // namespace quenlark::platform::gtk
