// Statistics accumulators.
#include "metadata/sb/stats.h"

#include <cstdio>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"

// Resets one value to empty: min starts at all ones and max at 0, so the first sample added always
// becomes both bounds.
static void val_empty(stats_val_t* v) {
  v->count = 0;
  v->sum = 0;
  v->min = ~uint64_t{0};
  v->max = 0;
}

// Adds one sample. For example, samples 5 then 2 give count 2, sum 7, min 2 and max 5.
static void val_add(stats_val_t* v, uint64_t x) {
  ++v->count;
  v->sum += x;
  if (x < v->min) v->min = x;
  if (x > v->max) v->max = x;
}

void stats_init_array(stats_acc_t* array, int n) {
  for (int i = 0; i < n; ++i) {
    val_empty(&array[i].secondary);
    val_empty(&array[i].primary);
  }
}

// n is checked to be positive first, so the byte count passed to the allocator is at least 64.
int stats_alloc(stats_acc_t** out, int n) {
  if (n <= 0) return -1;
  auto* a = static_cast<stats_acc_t*>(xr_alloc(8, sizeof(stats_acc_t) * size_t(n), "stats", 69));
  if (!a) return -1;
  stats_init_array(a, n);
  *out = a;
  return 0;
}

// A null accumulator is ignored. Primary is always counted, but secondary only when it is not
// STATS_NO_VALUE, so the secondary count can be lower than the primary count.
void stats_update(stats_acc_t* acc, uint64_t primary, uint64_t secondary) {
  if (!acc) return;
  val_add(&acc->primary, primary);
  if (secondary != STATS_NO_VALUE) val_add(&acc->secondary, secondary);
}

void stats_report(const char* prefix, int n, const char** names, stats_acc_t* array) {
  for (int i = 0; i < n; ++i) {
    stats_acc_t* a = &array[i];
    if (a->primary.count != 0 && lib_hooks.msg_hook) {
      char index_name[32];
      // names may be null, or have null entries; those accumulators print as "[Index i]".
      const char* name = names ? names[i] : nullptr;
      if (!name) {
        snprintf(index_name, sizeof index_name, "[Index %d]", i);
        name = index_name;
      }
      const stats_val_t& p = a->primary;
      const stats_val_t& s = a->secondary;
      char line[256];
      // Averages are integer quotients. Sum 7 over count 2 prints avg/3. With secondary samples
      // each column pairs secondary+primary, so a secondary average of 3 and a primary average of
      // 10 print avg/3+10.
      if (s.count == 0)
        snprintf(line, sizeof line, "%s %s cnt/%.0f avg/%.0f min/%.0f max/%.0f.\n", prefix, name,
                 double(p.count), double(p.sum / p.count), double(p.min), double(p.max));
      else
        snprintf(line, sizeof line,
                 "%s %s cnt/%.0f avg/%.0f+%.0f min/%.0f+%.0f max/%.0f+%.0f.\n", prefix, name,
                 double(p.count), double(s.sum / s.count), double(p.sum / p.count), double(s.min),
                 double(p.min), double(s.max), double(p.max));
      lib_hooks.msg_hook(MSG_DEBUG, line);
    }
    // Every accumulator is reset, including ones that were skipped for having no samples or no
    // hook.
    val_empty(&a->secondary);
    val_empty(&a->primary);
  }
}
