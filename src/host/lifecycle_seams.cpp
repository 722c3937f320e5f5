#include "host/lifecycle_seams.h"

#include "host/app.h"

namespace quenlark {

void on_agent_control_page_load(App&, std::string_view, platform::PageLoadStage) {
  // The startup proof is not built yet; no proof file is written.
}

}  // namespace quenlark
