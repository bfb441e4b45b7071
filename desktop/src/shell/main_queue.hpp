// The one way other threads reach GTK and WebKit: functions posted here run on
// the main thread's event loop, one after another, in the order they were
// posted.
#pragma once

#include <functional>

namespace tarnwick::desktop::shell {

// Marks the calling thread as the main thread; call once before posting.
void main_queue_start();
// After the event loop has ended: functions posted later are kept, never run.
void main_queue_close();
bool on_main_thread();
void post_to_main(std::function<void()> fn);
// Runs `fn` now on the main thread, else posts it.
void run_on_main(std::function<void()> fn);

}  // namespace tarnwick::desktop::shell
