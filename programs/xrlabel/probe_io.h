// One probe read: the labeler's read test of a disk path. Each read opens
// the path, moves the shared probe offset on by 1 MiB (wrapping within the
// path's capacity), reads there and closes the path again.
//
// The offset belongs to the caller and is shared by every read of a probe
// run; the function touches nothing else and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disks/dvhinfo.h"

constexpr uint32_t PROBE_READ_SIZE = 1048576;

// Reads bytes at the next probe offset of the device "\\.\<devname>". 0, or
// the Windows error; on error, when text is given, "Probe of '%s' failed (%s
// returned error %d)" with the failing step ("open", "SetFilePointer" or
// "disk read"). A device too small for one read is read from offset 0 for
// as many whole bytes as it holds.
int probe_read(const dvhinfo& device, uint64_t* offset, void* buffer, uint32_t bytes, char* text,
               size_t text_size);
