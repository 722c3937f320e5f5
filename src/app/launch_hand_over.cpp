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

platform::InstanceState LaunchHandOver::state() {
  std::lock_guard lock(mutex_);
  if (closed_) return platform::InstanceState::ending;
  if (app_ == nullptr) return platform::InstanceState::starting;
  return app_->quit_begun() ? platform::InstanceState::ending : platform::InstanceState::taking;
}

void LaunchHandOver::receive(platform::SecondLaunch launch) {
  std::lock_guard lock(mutex_);
  if (app_ == nullptr) return;
  App* app = app_;
  app->windows().main_thread().post([app, launch = std::move(launch)] { apply(*app, launch); });
}

void LaunchHandOver::open(App& app) {
  std::lock_guard lock(mutex_);
  app_ = &app;
}

void LaunchHandOver::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  app_ = nullptr;
}

}  // namespace quenlark
