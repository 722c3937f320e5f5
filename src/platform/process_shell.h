#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/result.h"

namespace quenlark::platform {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Added to the host's own environment.
  std::vector<std::pair<std::string, std::string>> environment;
};

enum class ProcessEventKind { stdout_chunk, stderr_chunk, error, terminated };

// One event of a running child, in the order the child produced them. Output chunks are cut at
// line feeds, each chunk a line with its terminator (the last one may lack it).
struct ProcessEvent {
  ProcessEventKind kind;
  std::string data;                  // the chunk, or the error text
  std::optional<int> exit_code;      // terminated: the code when it exited
  std::optional<int> signal;         // terminated: the signal that ended it
};

// A spawned child: its identity, its standard input and a way to end it.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Writes every byte to the child's standard input; fails once the child stopped reading.
  virtual Status write_stdin(std::string_view bytes) = 0;
  virtual Status kill() = 0;
};

struct SpawnedProcess {
  std::shared_ptr<ChildProcess> child;
  // Closed after `terminated` has been sent.
  std::shared_ptr<Channel<ProcessEvent>> events;
};

class ProcessShell {
 public:
  virtual ~ProcessShell() = default;
  virtual Result<SpawnedProcess> spawn(const SpawnRequest& request) = 0;
};

}  // namespace quenlark::platform
