// Debug modules: named tables of debug flags and their bit bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/base/alloc.h"
#include "common/base/tracelog.h"
#include "winsim/fork_hooks.h"
#include "winsim/status.h"

namespace {

dbg_module_t g_modules[DBG_MODULE_COUNT];
std::mutex g_register_lock;

// A child forked during another thread's registration makes the lock anew;
// a slot left half written is written again at its next registration.
void fork_child() { new (&g_register_lock) std::mutex; }

winsim::ForkChildHandler g_fork_handler(winsim::FORK_DBG_MODULES, fork_child);

// Most flag bytes a module can have (the byte count is 8 bits wide).
constexpr uint32_t kMaxFlagBytes = 255;
// Each slot's flag bytes: static, so a library unloaded or a process ending
// leaves none behind, and a thread testing a bit while its module is
// registered again reads bytes that stay valid.
uint8_t g_flag_bytes[DBG_MODULE_COUNT][kMaxFlagBytes];

bool valid_index(int index) { return index >= 0 && index < DBG_MODULE_COUNT; }

int table_size(const dbg_flag_t* table) {
  int n = 0;
  if (table)
    while (table[n].name) ++n;
  return n;
}

// Index of name in table, or -1.
int find_flag(const dbg_flag_t* table, const char* name) {
  for (int i = 0; table && table[i].name; ++i)
    if (strcmp(table[i].name, name) == 0) return i;
  return -1;
}

void set_bit(uint8_t* bytes, int nbytes, uint32_t bit) {
  if (bit / 8 < static_cast<uint32_t>(nbytes)) bytes[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

}  // namespace

int dbg_module_register(int index, const char* name, const dbg_flag_t* table) {
  if (!valid_index(index)) return 1;
  if (!name) name = "";
  // Registrations come from every HYAdmin_Init, in any thread, while others
  // test the flags: one at a time, and a slot that already holds this
  // module (same name, same table) is left as it is, bits included.
  std::lock_guard<std::mutex> lock(g_register_lock);
  dbg_module_t& m = g_modules[index];
  char stored[sizeof m.name];
  snprintf(stored, sizeof stored, "%s", name);
  if (m.flags && m.table == table && strcmp(m.name, stored) == 0) return 0;
  memcpy(m.name, stored, sizeof stored);
  int n = table_size(table);
  if (n == 0) return W_EINVAL;
  // Room for every entry and for the highest bit number, so a parse can never
  // write past the bytes.
  uint32_t bytes = static_cast<uint32_t>(n - 1) / 8 + 1;
  if (bytes > kMaxFlagBytes) return W_EINVAL;  // the count would not fit its byte
  for (int i = 0; i < n; ++i) {
    uint32_t need = table[i].bit / 8 + 1;
    if (table[i].bit / 8 >= kMaxFlagBytes) return W_EINVAL;
    if (need > bytes) bytes = need;
  }
  uint8_t* flags = g_flag_bytes[index];
  memset(flags, 0, kMaxFlagBytes);
  m.flags = flags;
  m.nbytes = static_cast<uint8_t>(bytes);
  m.table = table;
  return 0;
}

int dbg_module_registered(int index) {
  if (!valid_index(index)) return 0;
  return g_modules[index].name[0] != '\0';
}

const dbg_module_t* dbg_module_get(int index) {
  return valid_index(index) ? &g_modules[index] : nullptr;
}

int dbg_flag_isset(int index, uint32_t bit) {
  if (!valid_index(index)) return 0;
  const dbg_module_t& m = g_modules[index];
  if (!m.flags || bit / 8 >= m.nbytes) return 0;
  return (m.flags[bit / 8] >> (bit % 8)) & 1;
}

int dbg_flags_parse(char* text) {
  for (auto& m : g_modules)
    if (m.name[0] && m.flags) memset(m.flags, 0, m.nbytes);
  char* save = nullptr;
  for (char* name = strtok_r(text, ",", &save); name; name = strtok_r(nullptr, ",", &save)) {
    bool known = false;
    for (auto& m : g_modules) {
      if (!m.name[0] || !m.flags) continue;
      int i = find_flag(m.table, name);
      if (i < 0) continue;
      set_bit(m.flags, m.nbytes, m.table[i].bit);
      known = true;
    }
    if (!known) return -1;
  }
  return 0;
}

int dbg_flags_parse_table(char* text, const dbg_flag_t* table, uint8_t* bytes, int nbytes) {
  if (nbytes > 0) memset(bytes, 0, static_cast<size_t>(nbytes));
  char* save = nullptr;
  for (char* name = strtok_r(text, ",", &save); name; name = strtok_r(nullptr, ",", &save)) {
    int i = find_flag(table, name);
    if (i < 0 || table[i].bit / 8 >= static_cast<uint32_t>(nbytes < 0 ? 0 : nbytes)) return -1;
    set_bit(bytes, nbytes, table[i].bit);
  }
  return 0;
}

dbg_flag_desc_t* dbg_flags_list_table(const dbg_flag_t* table) {
  int n = table_size(table);
  auto* list = static_cast<dbg_flag_desc_t*>(calloc(static_cast<size_t>(n) + 1, sizeof(dbg_flag_desc_t)));
  if (!list) return nullptr;
  for (int i = 0; i < n; ++i) list[i] = {table[i].name, table[i].description};
  return list;
}

dbg_flag_desc_t* dbg_flags_list() {
  int total = 0;
  for (const auto& m : g_modules)
    if (m.name[0]) total += table_size(m.table);
  auto* list = static_cast<dbg_flag_desc_t*>(calloc(static_cast<size_t>(total) + 1, sizeof(dbg_flag_desc_t)));
  if (!list) return nullptr;
  int k = 0;
  for (const auto& m : g_modules) {
    if (!m.name[0]) continue;
    for (int i = 0; m.table && m.table[i].name; ++i) list[k++] = {m.table[i].name, m.table[i].description};
  }
  return list;
}

int dbg_flags_hex(char** text, int index) {
  if (!valid_index(index)) return W_EINVAL;
  const dbg_module_t& m = g_modules[index];
  size_t size = 2u * m.nbytes + 3;
  char* out = static_cast<char*>(malloc(size));
  if (!out) return W_ENOMEM;
  char* p = out;
  *p++ = '0';
  *p++ = 'x';
  for (int i = m.nbytes - 1; i >= 0; --i) {
    snprintf(p, 3, "%02x", m.flags ? m.flags[i] : 0);
    p += 2;
  }
  *p = '\0';
  *text = out;
  return 0;
}

#ifdef XRFS_TESTING
void dbg_modules_reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_register_lock);
  for (auto& m : g_modules) m = dbg_module_t{};
}
#endif
