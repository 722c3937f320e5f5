// A stand-in for the Quenlark runtime, for tests and demonstrations of the host. It starts and
// echoes its launch environment: one line per argument, then the launch variables.

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  for (int index = 1; index < argc; ++index) std::cout << "argument " << argv[index] << '\n';
  for (const char* name : {"QUENLARK_AGENT_HARNESS", "QUENLARK_RUNTIME_LAUNCH_NONCE",
                           "QUENLARK_RUNTIME_ARTIFACT_BINDING"}) {
    const char* value = std::getenv(name);
    std::cout << name << (value != nullptr ? "=" : " is not set") << (value != nullptr ? value : "")
              << '\n';
  }
  return 0;
}
