#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/files.h"
#include "core/result.h"

namespace quenlark::platform {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Added to the host's own environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // When given, the child runs this open file and `program` only names it to the child: a file
  // checked through this descriptor is the one that runs, whatever the path names meanwhile.
  std::shared_ptr<const FileDescriptor> program_file;
};

enum class ProcessEventKind { stdout_chunk, stderr_chunk, error, terminated };

// One event of a running child, in the order the child produced them. Output chunks are cut at
// line feeds, each chunk a line with its terminator (the last one may lack it, and a line longer
// than the shell's largest chunk arrives in several pieces).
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
  // Ends the process and gives up the handle: standard input is closed and later writes fail,
  // whatever the kill itself reports.
  virtual Status kill() = 0;
};

// Everything a contained child and its descendants run, ended together. Dropping the job ends
// whatever still runs in it, as the host holds its only handle.
class ProcessJob {
 public:
  virtual ~ProcessJob() = default;
  // Ends every process of the job at once.
  virtual Status terminate() = 0;
};

inline constexpr const char* kBoundaryNotCreated = "The system could not create the runtime process boundary.";
inline constexpr const char* kBoundaryNotSecured = "The system could not secure the runtime process boundary.";
inline constexpr const char* kProcessNotInspected = "The system could not inspect the new runtime process.";
inline constexpr const char* kProcessNotContained = "The system could not contain the new runtime process.";

struct SpawnedProcess {
  std::shared_ptr<ChildProcess> child;
  // Closed after `terminated` has been sent.
  std::shared_ptr<Channel<ProcessEvent>> events;
};

// Why a child could not have been contained: the part of the boundary at fault and why, as
// tokens, with the system's numbers where it gave any.
struct ContainmentFault {
  std::string part;
  std::string reason;
  std::optional<int> os_error;
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// A start that failed: its sentence and, when the child could not have been contained, why.
struct SpawnFailure {
  std::string sentence;
  std::optional<ContainmentFault> containment;
};

// A program that must outlive the host, such as an update's installer.
struct DetachedStart {
  std::filesystem::path program;  // started as given, never searched and never through a shell
  std::vector<std::string> arguments;
  std::filesystem::path working_directory;
};

inline constexpr const char* kDetachedStartUnsupported = "This desktop cannot start a program of its own.";

class ProcessShell {
 public:
  virtual ~ProcessShell() = default;
  virtual Result<SpawnedProcess> spawn(const SpawnRequest& request) = 0;

  // Spawns a child that is then to be contained. Where the shell can tell that it could not
  // contain it, no child runs and the failure says why.
  virtual tl::expected<SpawnedProcess, SpawnFailure> spawn_contained(const SpawnRequest& request) {
    auto spawned = spawn(request);
    if (!spawned) return tl::unexpected(SpawnFailure{spawned.error(), std::nullopt});
    return std::move(*spawned);
  }

  // Starts `request` in a session of its own, without pipes to the host and outside anything
  // that ends with the host or with the runtime; success once the program runs.
  virtual Status start_detached(const DetachedStart& request) {
    (void)request;
    return fail(kDetachedStartUnsupported);
  }

  // Puts a freshly spawned child into a job of its own. On an error the child has been killed
  // already. A shell that cannot contain anything refuses every child.
  virtual Result<std::unique_ptr<ProcessJob>> contain(ChildProcess& child) {
    (void)child.kill();
    return fail(kBoundaryNotCreated);
  }
};

}  // namespace quenlark::platform
