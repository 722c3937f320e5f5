/*
 * Holds the running host under one mutex that every method takes: open sets it, close clears it,
 * and a later start's launch is posted to the host's main thread only between the two.
 */
#include "app/launch_hand_over.h"

#include "app/startup.h"
#include "host/deep_links.h"
#include "shared/app.h"

namespace quenlark {
namespace {

void apply(App& app, const platform::SecondLaunch& launch) {
  on_second_instance(app, launch);
  receive_launch_link(app, launch.arguments);
}

}  // namespace

bool LaunchHandOver::takes_launches() {
  std::lock_guard lock(mutex_);
  return app_ != nullptr && app_->keeps_running();
}

void LaunchHandOver::receive(platform::SecondLaunch launch) {
  std::lock_guard lock(mutex_);
  if (app_ == nullptr) return;
  App* app = app_;
  // The post happens while the lock is held, so no task is posted once close has returned.
  app->windows().main_thread().post([app, launch = std::move(launch)] { apply(*app, launch); });
}

void LaunchHandOver::open(App& app) {
  std::lock_guard lock(mutex_);
  app_ = &app;
}

void LaunchHandOver::close() {
  std::lock_guard lock(mutex_);
  app_ = nullptr;
}

}  // namespace quenlark
