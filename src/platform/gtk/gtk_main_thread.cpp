#include "platform/gtk/gtk_main_thread.h"

#include <glib.h>

namespace quenlark::platform::gtk {

namespace {

struct PostedWork {
  std::function<void()> work;
  std::shared_ptr<const std::atomic<bool>> closed;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<PostedWork*>(data);
  if (!posted->closed->load()) run_main_thread_work(posted->work);
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<PostedWork*>(data); }

}  // namespace

GtkMainThread::GtkMainThread() : owner_(std::this_thread::get_id()) {}

bool GtkMainThread::post(std::function<void()> work) {
  if (closed_->load()) return false;
  // An idle source keeps the order of posting and never runs inline, unlike
  // g_main_context_invoke on the owning thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new PostedWork{std::move(work), closed_},
                        drop_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return true;
}

bool GtkMainThread::is_current() const { return std::this_thread::get_id() == owner_; }

void GtkMainThread::serve_queued_work() {
  if (!is_current()) return;
  // Bounded, so a source that keeps itself ready cannot hold the caller here.
  for (int dispatched = 0; dispatched < 1000 && g_main_context_iteration(g_main_context_default(), FALSE);
       ++dispatched) {
  }
}

void GtkMainThread::close() { closed_->store(true); }

}  // namespace quenlark::platform::gtk
