// Loading and calling an extension; see extension.h.
#include "standins/perfmon/extension.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "winsim/hoststore.h"
#include "winsim/registry.h"
#include "winsim/regular_file.h"
#include "winsim/status.h"

namespace perfmon {

// *out is emptied first, so every failure leaves an Extension with no handle and no routines.
bool load_extension(const std::string& path, const char* open, const char* collect_name,
                    const char* close, Extension* out, std::string* error) {
  *out = Extension{};
  // The loader's open would wait on a FIFO: only a file is loaded, the one
  // checked, through its descriptor (nothing can take its place between).
  int fd = winsim::open_regular_file(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *error = "cannot load " + path + ": " + winsim::open_regular_error_text(errno);
    return false;
  }
  const std::string via_fd = "/proc/self/fd/" + std::to_string(fd);
  // The descriptor is needed only while dlopen resolves this path, so it is closed right after,
  // whether the load worked or not.
  void* h = dlopen(via_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!h) {
    // The loader names the descriptor's path: the file's name instead.
    const char* said = dlerror();
    std::string why = said ? said : "unknown error";
    // For example, "/proc/self/fd/5: invalid ELF header" becomes "invalid ELF header", which is
    // then prefixed with the caller's path.
    if (why.rfind(via_fd + ": ", 0) == 0) why.erase(0, via_fd.size() + 2);
    *error = "cannot load " + path + ": " + why;
    return false;
  }
  out->handle = h;
  // Each routine is looked up under the caller's name for it; dlsym gives null for a name the
  // library lacks.
  out->open = reinterpret_cast<OpenFn>(dlsym(h, open));
  out->collect = reinterpret_cast<CollectFn>(dlsym(h, collect_name));
  out->close = reinterpret_cast<CloseFn>(dlsym(h, close));
  if (!out->open || !out->collect || !out->close) {
    *error = std::string("missing entry point among ") + open + ", " + collect_name + ", " + close;
    // Unloading closes the library and clears *out again, so a partly bound extension is never
    // handed back.
    unload_extension(out);
    return false;
  }
  return true;
}

void unload_extension(Extension* ext) {
  // An empty Extension (null handle) is only reset, so unloading twice closes the library once.
  if (ext->handle) dlclose(ext->handle);
  *ext = Extension{};
}

bool read_registration(const std::string& service, Registration* out, std::string* error) {
  // A look: a host folder without a store stays as it is.
  if (!winsim::host_store_exists()) {
    *error = "there is no host store " + winsim::host_db_path();
    return false;
  }
  std::string key_name = "SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Performance";
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    *error = "no Performance key for " + service;
    return false;
  }
  // The four values are read in this order and the loop stops at the first that is missing or not
  // a string; fields read before it keep their values on failure.
  std::string* fields[] = {&out->library, &out->open, &out->collect, &out->close};
  const char* names[] = {"Library", "Open", "Collect", "Close"};
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    char value[512];
    // One byte is kept back so that value[size] can take the terminator even when the value fills
    // the buffer.
    DWORD type = 0, size = sizeof value - 1;
    LONG rc = RegQueryValueExA(key, names[i], nullptr, &type, reinterpret_cast<BYTE*>(value),
                               &size);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
      *error = std::string("no value ") + names[i] + " under " + key_name;
      ok = false;
      break;
    }
    value[size] = 0;
    *fields[i] = value;  // up to the first terminator
  }
  RegCloseKey(key);
  return ok;
}

bool collect(const Extension& ext, const char16_t* query, uint32_t room, uint32_t max_room,
             uint8_t fill, Collection* out, std::string* error) {
  // The query is copied because Collect takes a writable char16_t*; a null query is passed on as
  // null.
  std::u16string value = query ? query : u"";
  for (;;) {
    // Each attempt gets a fresh buffer of exactly room bytes, all set to fill.
    std::vector<uint8_t> buffer(room, fill);
    void* data = buffer.data();
    uint32_t bytes = room, objects = 0;
    uint32_t status = ext.collect(query ? value.data() : nullptr, &data, &bytes, &objects);
    out->status = status;
    out->room = room;
    out->bytes = bytes;
    out->objects = objects;
    // advance is measured from the buffer's start, so an extension that moves the pointer anywhere
    // else is caught below.
    out->advance = static_cast<size_t>(static_cast<uint8_t*>(data) - buffer.data());
    out->data.clear();
    // Growth example with max_room 4000: room 0 becomes 1024, 1500 becomes 3000, and 3000 becomes
    // 4000 because 3000 > 2000. At max_room a 234 is not retried; it falls through to the checks
    // and, if they pass, is returned as true with status 234.
    if (status == ERROR_MORE_DATA && room < max_room) {
      room = room == 0 ? std::min<uint32_t>(1024, max_room)
                       : room > max_room / 2 ? max_room : room * 2;
      continue;
    }
    // This check comes before the copy, so data is never read past the buffer.
    if (bytes > room) {
      *error = "the extension reported more bytes than it was offered";
      return false;
    }
    if (out->advance != bytes) {
      *error = "the data pointer moved by other than the bytes reported";
      return false;
    }
    out->data.assign(buffer.begin(), buffer.begin() + bytes);
    return true;
  }
}

}  // namespace perfmon
