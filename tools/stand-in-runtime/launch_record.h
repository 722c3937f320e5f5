#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace stand_in {

// What the stand-in received, one JSON object a line, appended to the file the script names so
// that the tests can read it: {"launch":n,"arguments":[...],"environment":{...},"pid":p,
// "inherited":{...}} (inherited_state.h) at the start of each launch, then {"launch":n,"stdin":line} and {"launch":n,"grandchild":pid,"session":own}.
class LaunchRecord {
 public:
  explicit LaunchRecord(std::optional<std::string> path);
  // The launches recorded before this one: the index of this launch in the script.
  std::size_t launch() const { return launch_; }
  void append(nlohmann::json entry) const;

 private:
  std::optional<std::string> path_;
  std::size_t launch_ = 0;
};

}  // namespace stand_in
