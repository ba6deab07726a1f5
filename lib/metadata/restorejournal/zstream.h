// The stream layer under the restore-journal files: the argument lists of
// the usual gz file calls over the runtime's buffered file streams. Nothing
// is compressed; the files hold the restore-journal bytes as they are, and the
// layer exists so that the journal code would not change were a compressing
// implementation put behind it.
//
// A stream is a FILE owned by whoever opened it until gzclose, which also
// closes the descriptor under it. The layer keeps no state and takes no lock;
// a stream belongs to one thread at a time (the restore journal guards its
// stream with restore_flusher_lock). The calls live in namespace zstream so
// that they can never bind to, or be bound in place of, a real compression
// library's functions of the same names in the same process.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zstream {

using gzFile = FILE*;

// Largest block one gzread or gzwrite moves; larger requests fail (-1 / 0)
// without touching the stream.
constexpr uint32_t GZ_MAX_BLOCK = 0x7FFFFFFFu;

// Mode strings: 'r', 'w' or 'a', optionally 'b', optionally one level digit
// '0'..'9' (accepted, ignored). Anything else is refused (null; errno is
// left as the runtime's own EINVAL so that gzerror can name it).
gzFile gzdopen(int fd, const char* mode);
// path is a system path; it goes through the host-path translation. Only a
// regular file is opened, without waiting: a folder gives null with errno
// EISDIR, a FIFO, device or socket null with winsim::NOT_A_REGULAR_FILE.
gzFile gzopen(const char* path, const char* mode);
// n when all n bytes came; 0 at end of file (bytes read before it are in the
// buffer, not counted); -1 after a read error or for a bad argument.
int gzread(gzFile stream, void* buffer, uint32_t n);
// n when all were written, else 0.
int gzwrite(gzFile stream, const void* bytes, uint32_t n);
// Flushes the stream's buffer to its descriptor (the flush mode is ignored).
// 0, or EOF on failure.
int gzflush(gzFile stream, int flush_mode);
// Closes the stream and its descriptor. 0, or EOF on failure.
int gzclose(gzFile stream);
// The text of the current errno; error_number is not written.
const char* gzerror(gzFile stream, int* error_number);
// Repositions the stream with the full 64-bit offset. 0 or -1.
int64_t gzseek(gzFile stream, int64_t offset, int whence);

// The stream mode of a gz mode ("wb1" -> "wb") into out (room for 4 bytes);
// false for a refused mode.
bool gz_stream_mode(const char* mode, char out[4]);

}  // namespace zstream
