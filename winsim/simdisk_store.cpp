// Backing stores of emulated LUNs: sparse image files and in-memory sparse
// maps, and the block-number wrap of a LUN's data I/O.
//
// A file store keeps one durable file for the LUN, shared by all its paths:
// every write through any path is on stable storage when it completes.
// The memory store allocates 64 KiB chunks on first write, so a LUN of 2^33
// blocks costs only what is written. Both are guarded by devsim_mutex().
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>

#include "winsim/devsim.h"
#include "winsim/durable_file.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace winsim {
namespace {

class FileStore : public Store {
 public:
  explicit FileStore(const DurableFile& f) : f_(f) {}
  ~FileStore() override { durable_close(&f_); }

  int read(uint64_t off, void* buf, size_t n) override {
    size_t done = 0;
    if (int e = durable_transfer(f_, false, buf, n, off, &done)) return win32_from_errno(e);
    // Past the file's end: a hole.
    if (done < n) std::memset(static_cast<uint8_t*>(buf) + done, 0, n - done);
    return 0;
  }

  int write(uint64_t off, const void* buf, size_t n) override {
    size_t done = 0;
    if (int e = durable_transfer(f_, true, const_cast<void*>(buf), n, off, &done))
      return win32_from_errno(e);
    return done == n ? 0 : ERROR_WRITE_FAULT;
  }

 private:
  DurableFile f_;
};

class MemStore : public Store {
 public:
  static constexpr uint64_t kChunk = 65536;

  int read(uint64_t off, void* buf, size_t n) override {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
      uint64_t idx = off / kChunk, in = off % kChunk;
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, kChunk - in));
      auto it = chunks_.find(idx);
      if (it == chunks_.end())
        std::memset(p, 0, take);
      else
        std::memcpy(p, it->second.get() + in, take);
      p += take;
      off += take;
      n -= take;
    }
    return 0;
  }

  int write(uint64_t off, const void* buf, size_t n) override {
    auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
      uint64_t idx = off / kChunk, in = off % kChunk;
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, kChunk - in));
      auto& chunk = chunks_[idx];
      if (!chunk) {
        chunk.reset(new (std::nothrow) uint8_t[kChunk]());
        if (!chunk) {
          chunks_.erase(idx);
          return ERROR_NOT_ENOUGH_MEMORY;
        }
      }
      std::memcpy(chunk.get() + in, p, take);
      p += take;
      off += take;
      n -= take;
    }
    return 0;
  }

 private:
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> chunks_;
};

}  // namespace

std::unique_ptr<Store> make_file_store(const std::string& host_file, uint64_t bytes, int* err) {
  *err = 0;
  // A LUN is a disk: what a path reports written is on stable storage.
  DurableFile f;
  if (int e = durable_open(host_file.c_str(), O_CREAT, 0644, &f)) {
    *err = win32_from_errno(e);
    return nullptr;
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = ERROR_ACCESS_DENIED;
    durable_close(&f);
    return nullptr;
  }
  // Grow a short image to the LUN's size (and keep that size); never cut an
  // existing one.
  if (static_cast<uint64_t>(st.st_size) < bytes &&
      (::ftruncate(f.fd, static_cast<off_t>(bytes)) != 0 || ::fdatasync(f.fd) != 0)) {
    *err = win32_from_errno(errno);
    durable_close(&f);
    return nullptr;
  }
  return std::make_unique<FileStore>(f);
}

std::unique_ptr<Store> make_mem_store() { return std::make_unique<MemStore>(); }

int Lun::data_io(bool write, uint64_t off, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  if (cfg.wrap_bits <= 0 || cfg.wrap_bits >= 63)
    return write ? store->write(off, p, n) : store->read(off, p, n);
  // The device drops the block number's high bits: split at each wrap.
  const uint64_t span = (uint64_t{1} << cfg.wrap_bits) * cfg.bs;
  while (n > 0) {
    uint64_t at = off % span;
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, span - at));
    int rc = write ? store->write(at, p, take) : store->read(at, p, take);
    if (rc != 0) return rc;
    p += take;
    off += take;
    n -= take;
  }
  return 0;
}

}  // namespace winsim
