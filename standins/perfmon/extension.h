// The performance library's side of the extension contract: loads an
// extension (a shared library) and calls its Open, Collect and Close routines
// the way the library does, one at a time, checking what Collect reports
// against what it was offered.
//
// An Extension belongs to its caller, who unloads it; calls on one extension
// must not overlap (the contract's extensions take no locks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace perfmon {

using OpenFn = uint32_t (*)(char16_t* device_names);
using CollectFn = uint32_t (*)(char16_t* value_name, void** data, uint32_t* total_bytes,
                               uint32_t* object_count);
using CloseFn = uint32_t (*)();

struct Extension {
  void* handle = nullptr;
  OpenFn open = nullptr;
  CollectFn collect = nullptr;
  CloseFn close = nullptr;
};

// Loads the library at path (a host path) and binds the three routines by
// name. False with the reason in *error.
bool load_extension(const std::string& path, const char* open, const char* collect,
                    const char* close, Extension* out, std::string* error);
void unload_extension(Extension* ext);

// Where the registry says a service's extension is: the values Library, Open,
// Collect and Close of the service's Performance key under HKLM
// ("SYSTEM\CurrentControlSet\Services\<service>\Performance").
// False with the reason when one is missing, or when the host folder holds
// no host store (which the look then does not create).
struct Registration {
  std::string library, open, collect, close;
};
bool read_registration(const std::string& service, Registration* out, std::string* error);

// The outcome of one collection.
struct Collection {
  uint32_t status = 0;        // what Collect returned
  uint32_t bytes = 0;         // bytes reported
  uint32_t objects = 0;       // objects reported
  size_t advance = 0;         // how far the data pointer moved
  uint32_t room = 0;          // room offered at the last call
  std::vector<uint8_t> data;  // the bytes reported
};

// Calls Collect with query (null for none) and room bytes; on 234 (more
// data) offers twice the room, up to max_room, as the performance library
// does. fill is the byte the buffer holds before the call, so bytes the
// extension leaves alone stay visible. False with the reason in *error when
// the extension breaks the contract (reports more bytes than offered, moves
// the pointer by other than the bytes reported).
bool collect(const Extension& ext, const char16_t* query, uint32_t room, uint32_t max_room,
             uint8_t fill, Collection* out, std::string* error);

}  // namespace perfmon
