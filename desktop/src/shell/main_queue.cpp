#include "desktop/src/shell/main_queue.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace tarnwick::desktop::shell {

namespace {

struct Queue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
  bool closed = false;
  std::thread::id main;
};

// Never destroyed: functions left in it at exit may hold GTK objects that must
// not be released from another thread.
Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

gboolean drain(gpointer) {
  Queue& q = queue();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(q.mu);
      if (q.items.empty() || q.closed) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(q.items.front());
      q.items.pop_front();
    }
    fn();
  }
}

}  // namespace

void main_queue_start() {
  std::lock_guard lock(queue().mu);
  queue().main = std::this_thread::get_id();
}

void main_queue_close() {
  std::lock_guard lock(queue().mu);
  queue().closed = true;
}

bool on_main_thread() {
  std::lock_guard lock(queue().mu);
  return queue().main == std::this_thread::get_id();
}

void post_to_main(std::function<void()> fn) {
  Queue& q = queue();
  {
    std::lock_guard lock(q.mu);
    q.items.push_back(std::move(fn));
    if (q.scheduled || q.closed) return;
    q.scheduled = true;
  }
  // Attaching wakes the main context from any thread; the drain never runs
  // inside this call, even on the main thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, drain, nullptr, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post_to_main(std::move(fn));
  }
}

}  // namespace tarnwick::desktop::shell
