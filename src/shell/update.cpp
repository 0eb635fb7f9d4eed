/*
 * Tests the update variant without throwing: in any state but Available, get_if yields null and
 * the answer is no.
 */
#include "shell/update.h"

namespace varnel::shell {

bool installs_on_its_own(const UpdateState& update, bool stream_live, bool window_visible) {
  const auto* available = std::get_if<UpdateState::Available>(&update.value);
  return available != nullptr && !available->confirm && !stream_live && window_visible;
}

}  // namespace varnel::shell
