// Backing stores of emulated LUNs: sparse image files and in-memory sparse
// maps, and the block-number wrap of a LUN's data I/O.
//
// A file store keeps one descriptor for the LUN, shared by all its paths.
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
#include "winsim/errors.h"
#include "winsim/status.h"

namespace winsim {
namespace {

class FileStore : public Store {
 public:
  explicit FileStore(int fd) : fd_(fd) {}
  ~FileStore() override { ::close(fd_); }

  int read(uint64_t off, void* buf, size_t n) override {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
      ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(off));
      if (r < 0) {
        if (errno == EINTR) continue;
        return win32_from_errno(errno);
      }
      if (r == 0) {  // past the file's end: a hole
        std::memset(p, 0, n);
        return 0;
      }
      p += r;
      off += static_cast<uint64_t>(r);
      n -= static_cast<size_t>(r);
    }
    return 0;
  }

  int write(uint64_t off, const void* buf, size_t n) override {
    auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
      ssize_t r = ::pwrite(fd_, p, n, static_cast<off_t>(off));
      if (r < 0) {
        if (errno == EINTR) continue;
        return win32_from_errno(errno);
      }
      p += r;
      off += static_cast<uint64_t>(r);
      n -= static_cast<size_t>(r);
    }
    return 0;
  }

 private:
  int fd_;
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
  int fd = ::open(host_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *err = win32_from_errno(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = ERROR_ACCESS_DENIED;
    ::close(fd);
    return nullptr;
  }
  // Grow a short image to the LUN's size; never cut an existing one.
  if (static_cast<uint64_t>(st.st_size) < bytes && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    *err = win32_from_errno(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileStore>(fd);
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
