/*
 * Runs a body on a new pthread with a chosen stack size and name, then waits for it. The name and
 * body travel in a ThreadStart on the caller's stack, which stays alive because the caller joins
 * before returning.
 */
#include "platform/posix/sized_thread.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace quenlark::platform {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* argument) {
  auto* start = static_cast<ThreadStart*>(argument);
  // Linux thread names hold at most 15 characters plus the terminator, and a longer name makes the
  // call fail, so the name is cut.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

Status run_on_sized_thread(std::string_view name, std::size_t stack_bytes,
                           std::function<void()> body) {
  ThreadStart start{std::string(name), std::move(body)};
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return fail(std::strerror(error));
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, &thread_main, &start);
  pthread_attr_destroy(&attributes);
  if (error != 0) return fail(std::strerror(error));
  pthread_join(thread, nullptr);
  return ok();
}

}  // namespace quenlark::platform
