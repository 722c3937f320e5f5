#include <cstdio>

#include "core/panic.h"

int main() {
  quenlark::install_terminate_handler();
  std::fputs("quenlark-desktop: the window system is not built yet; nothing to show.\n", stderr);
  return 0;
}
