#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlark::platform {

// What a later start of the program asked for.
struct SecondLaunch {
  std::vector<std::string> arguments;
  std::string working_directory;
  friend bool operator==(const SecondLaunch&, const SecondLaunch&) = default;
};

// What a later start sends to the running one: its launch under a random id, which it keeps when
// it sends the launch again, so that the running one acts on each launch once.
struct LaunchMessage {
  std::string id;
  SecondLaunch launch;
};

inline constexpr std::size_t kLaunchIdDigits = 32;

std::string encode_launch_message(const LaunchMessage& message);
// Nothing unless the text is a launch message with an id of `kLaunchIdDigits` lower-case
// hexadecimal digits.
std::optional<LaunchMessage> decode_launch_message(std::string_view text);

}  // namespace quenlark::platform
