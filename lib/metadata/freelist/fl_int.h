// Private helpers of the free-inode list: assertions and allocations under
// the list's source name "fl".
#pragma once

#include "common/base/alloc.h"
#include "common/base/log.h"

#define FL_ASSERT_TEXT(expr, text) \
  ((expr) ? (void)0 : (void)assert_fail("ASSERT failed ", (text), 1, "fl", __LINE__))
#define FL_ALLOC(size) xr_alloc(8, (size), "fl", __LINE__)
#define FL_FREE(p) xr_free((p), "fl", __LINE__)
