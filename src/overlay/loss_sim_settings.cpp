/*
 * Holds the one settings object, built on the first call.
 */
#include "overlay/loss_sim_settings.h"

namespace varnel::overlay {

LossSimSettings& loss_sim_settings() {
  static LossSimSettings settings;
  return settings;
}

}  // namespace varnel::overlay
