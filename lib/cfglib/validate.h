// Checks of a whole parsed configuration.
//
// Run by parse_config_fd after the defaults; records every problem in the
// context. Locks: none.
#pragma once

struct config_context;

// 0 when no check recorded a new error, non-zero otherwise.
int config_validate(config_context* ctx);
