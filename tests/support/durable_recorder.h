// Records what winsim's durable files ask of the system (the seam of
// winsim/durable_file.h): every open with its flags, and every positioned
// read and write with the flags of the descriptor it went to. It can also
// play a file system that refuses direct I/O, at open or per transfer, or
// one whose flushes fail.
//
//   durable_rec::Recorder rec;               // installed until it goes away
//   ... write through a device path ...
//   for (auto& w : rec.writes()) EXPECT_TRUE(w.fd_flags & O_DSYNC);
//
// One recorder at a time; the calls may come from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace durable_rec {

struct OpenCall {
  std::string path;
  int flags;
};

struct IoCall {
  bool write;
  int fd_flags;     // the descriptor's status flags (O_DIRECT, O_DSYNC, ...)
  uintptr_t buf;
  size_t n;
  off_t off;
};

struct Refusals {
  bool direct_open = false;  // an open asking for O_DIRECT fails with EINVAL
  bool direct_io = false;    // a transfer on an O_DIRECT descriptor fails with EINVAL
  bool flush = false;        // an fsync (of a made file's folder) fails with EIO
};

// Whether the file system of folder dir takes direct I/O (probed with a
// scratch file there).
bool direct_io_available(const std::string& dir);

class Recorder {
 public:
  explicit Recorder(Refusals refuse = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::vector<OpenCall> opens() const;
  std::vector<IoCall> writes() const;
  std::vector<IoCall> reads() const;
};

}  // namespace durable_rec
