#include "platform/gtk/gtk_main_thread.h"

#include <glib.h>

namespace quenlark::platform::gtk {

namespace {

// Runs the oldest queued item; each post adds one item and one idle source, so order is kept.
gboolean run_next(gpointer data) {
  auto& queue = *static_cast<std::shared_ptr<GtkMainThread::Queue>*>(data);
  if (auto work = queue->take()) run_main_thread_work(*work);
  return G_SOURCE_REMOVE;
}

void drop_queue_reference(gpointer data) { delete static_cast<std::shared_ptr<GtkMainThread::Queue>*>(data); }

}  // namespace

std::optional<std::function<void()>> GtkMainThread::Queue::take() {
  std::lock_guard lock(mutex);
  if (items.empty()) return std::nullopt;
  auto work = std::move(items.front());
  items.pop_front();
  return work;
}

GtkMainThread::GtkMainThread() : owner_(std::this_thread::get_id()) {}

bool GtkMainThread::post(std::function<void()> work) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return false;
    queue_->items.push_back(std::move(work));
  }
  // An idle source never runs inline, unlike g_main_context_invoke on the owning thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_next, new std::shared_ptr<Queue>(queue_), drop_queue_reference);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return true;
}

bool GtkMainThread::is_current() const { return std::this_thread::get_id() == owner_; }

void GtkMainThread::serve_queued_work() {
  if (!is_current()) return;
  // Only the host's own work: the window system's events wait for its loop.
  while (auto work = queue_->take()) run_main_thread_work(*work);
}

void GtkMainThread::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->items);
  }
  // Dropping the work unrun releases whoever waits for it.
}

}  // namespace quenlark::platform::gtk
