// Checks of a whole parsed configuration. No checks are in place yet: every
// configuration that parsed cleanly passes.
#include "cfglib/validate.h"

#include "cfglib/config.h"

int config_validate(config_context* ctx) {
  (void)ctx;
  return 0;
}
