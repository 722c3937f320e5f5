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

bool LaunchHandOver::taking() {
  std::lock_guard lock(mutex_);
  return !closed_ && (app_ == nullptr || !app_->quit_begun());
}

void LaunchHandOver::receive(platform::SecondLaunch launch) {
  std::lock_guard lock(mutex_);
  if (app_ != nullptr) {
    App* app = app_;
    app->windows().main_thread().post([app, launch = std::move(launch)] { apply(*app, launch); });
    return;
  }
  kept_.push_back(std::move(launch));
  if (kept_.size() > max_kept) kept_.erase(kept_.begin());
}

void LaunchHandOver::open(App& app) {
  std::vector<platform::SecondLaunch> kept;
  {
    std::lock_guard lock(mutex_);
    app_ = &app;
    kept.swap(kept_);
  }
  for (const platform::SecondLaunch& launch : kept) apply(app, launch);
}

void LaunchHandOver::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  app_ = nullptr;
  kept_.clear();
}

}  // namespace quenlark
