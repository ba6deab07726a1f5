// Helpers shared by the validation steps. Private to the configuration
// library.
#pragma once

#include <cstdint>

#include "cfglib/config.h"

namespace cfgval {

inline uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }

// The block size the checks use: FsBlockSize as stored (validation gives an
// unset slot 4096 first). 0 when it is 0, so callers skip block arithmetic.
inline uint64_t block_size(const config_context* ctx) { return u64(ctx->FsBlockSize.value); }

inline bool in_bytes(const config_int& slot) {
  return slot.source && slot.source->unit == CONFIG_UNIT_BYTES;
}

// A value in bytes that is not a whole number of blocks. A zero block size
// (already reported) makes no value a misfit.
inline bool misfit_bytes(const config_int& slot, uint64_t bs) {
  return in_bytes(slot) && bs != 0 && u64(slot.value) % bs != 0;
}

inline bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The text format is the context's format unless another handler parsed it.
bool text_format(const config_context* ctx);

}  // namespace cfgval
