// The devices of the crash-point harness: a recording stand-in for the
// metadata and journal stripe groups behind meta_io_hook, which logs every
// write the journal writer and the item push send (with the moments it began
// and ended, so that writes in flight together are known), and the images a
// crash leaves: every write that ended is there, each write in flight is
// absent, whole, or torn (its first 512-byte sector only, or all but its
// last). A plain image device runs recovery over such an image and notes
// what it writes, so the image can be put back for the next crash state.
// The log of journal writes is parsed back into log buffers to know which
// write completes which transaction's commit record.
#pragma once

#include <sched.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "metadata/sb/icb.h"
#include "metadata/journal/journal_format.h"
#include "server/physio.h"

namespace crash {

constexpr uint32_t kSector = 512;
constexpr int kMetaFd = 0;
constexpr int kJournalFd = 1;

struct WriteRec {
  int fd = 0;
  uint64_t off = 0;
  std::vector<uint8_t> data;
  uint64_t begin = 0;  // event number when the write was sent
  uint64_t end = 0;    // event number when it completed (0 while in flight)
};

// A synchronous commit of transaction `tid` returned at event `at`.
struct Returned {
  uint64_t at;
  uint64_t tid;
};

using Images = std::array<std::vector<uint8_t>, 2>;

inline bool is_write(int flags) { return flags == PIO_WRITE || flags == PIO_HIPRI_WRITE; }

// The image a transfer of the hook goes to, or null when it lies outside.
inline std::vector<uint8_t>* target(Images& img, int fd, uint64_t off, int length) {
  if ((fd != kMetaFd && fd != kJournalFd) || length < 0) return nullptr;
  std::vector<uint8_t>& v = img[size_t(fd)];
  return off > v.size() || uint64_t(length) > v.size() - off ? nullptr : &v;
}

// The device of one life of the journal: what the writer, the push and the
// transactions send is applied to two images and logged.
class Recorder {
 public:
  Recorder(const std::vector<uint8_t>& meta, const std::vector<uint8_t>& jrn) {
    img_[kMetaFd] = meta;
    img_[kJournalFd] = jrn;
  }
  void install() {
    current() = this;
    meta_io_hook_set(&Recorder::io);
  }
  static void uninstall() { current() = nullptr; }
  // Each write stays in flight this long (0: a yield), as on a device whose
  // forced writes take time.
  void set_write_delay_us(uint32_t us) { delay_us_ = us; }
  void note_returned(uint64_t tid) {
    std::lock_guard<std::mutex> g(m_);
    returned_.push_back({++events_, tid});
  }
  // Read after the life's threads have stopped.
  const std::vector<WriteRec>& writes() const { return writes_; }
  const std::vector<Returned>& returned() const { return returned_; }
  uint64_t events() const { return events_; }
  const std::vector<uint8_t>& image(int fd) const { return img_[fd]; }

 private:
  static Recorder*& current() {
    static Recorder* r = nullptr;
    return r;
  }
  static int io(int fd, uint64_t off, void* buffer, int length, int flags) {
    Recorder* r = current();
    std::vector<uint8_t>* v = r ? target(r->img_, fd, off, length) : nullptr;
    if (!v) return -1;
    std::vector<uint8_t>& img = *v;
    auto* b = static_cast<uint8_t*>(buffer);
    if (!is_write(flags)) {
      std::lock_guard<std::mutex> g(r->m_);
      std::memcpy(b, img.data() + off, size_t(length));
      return length;
    }
    size_t idx;
    {
      std::lock_guard<std::mutex> g(r->m_);
      idx = r->writes_.size();
      WriteRec w;
      w.fd = fd;
      w.off = off;
      w.data.assign(b, b + length);
      w.begin = ++r->events_;
      r->writes_.push_back(std::move(w));
    }
    // Let another sender start its write while this one is in flight.
    if (r->delay_us_)
      std::this_thread::sleep_for(std::chrono::microseconds(r->delay_us_));
    else
      sched_yield();
    std::lock_guard<std::mutex> g(r->m_);
    std::memcpy(img.data() + off, b, size_t(length));
    r->writes_[idx].end = ++r->events_;
    return length;
  }

  std::mutex m_;
  Images img_;
  std::vector<WriteRec> writes_;
  std::vector<Returned> returned_;
  uint64_t events_ = 0;
  uint32_t delay_us_ = 0;
};

// What becomes of a write in flight at the crash.
enum class Fate { kLost, kWhole, kFirstSector, kAllButLast };

// The bytes of w that a fate leaves on the device (offset into w.data, count).
inline std::pair<size_t, size_t> persisted(const WriteRec& w, Fate f) {
  size_t n = w.data.size();
  switch (f) {
    case Fate::kLost: return {0, 0};
    case Fate::kWhole: return {0, n};
    case Fate::kFirstSector: return {0, n < kSector ? n : kSector};
    case Fate::kAllButLast: return {0, n > kSector ? n - kSector : 0};
  }
  return {0, 0};
}

// Images that recovery runs over: a working copy of the state's images;
// every range written (by the state or by recovery) is noted so that the
// copy can be put back from the base images afterwards.
class WorkDevice {
 public:
  explicit WorkDevice(const Images& base) : img_(base) {}
  void install() {
    current() = this;
    meta_io_hook_set(&WorkDevice::io);
  }
  void apply(int fd, uint64_t off, const uint8_t* bytes, size_t n) {
    if (!n) return;
    std::memcpy(img_[fd].data() + off, bytes, n);
    dirty_.push_back({fd, off, n});
  }
  // Back to base for every range written since the last restore.
  void restore(const Images& base) {
    for (const auto& d : dirty_)
      std::memcpy(img_[d.fd].data() + d.off, base[d.fd].data() + d.off, d.n);
    dirty_.clear();
  }
  const uint8_t* at(int fd, uint64_t off) const { return img_[fd].data() + off; }
  const Images& images() const { return img_; }

 private:
  struct Range {
    int fd;
    uint64_t off;
    size_t n;
  };
  static WorkDevice*& current() {
    static WorkDevice* d = nullptr;
    return d;
  }
  static int io(int fd, uint64_t off, void* buffer, int length, int flags) {
    WorkDevice* d = current();
    std::vector<uint8_t>* img = d ? target(d->img_, fd, off, length) : nullptr;
    if (!img) return -1;
    if (is_write(flags))
      d->apply(fd, off, static_cast<const uint8_t*>(buffer), size_t(length));
    else
      std::memcpy(buffer, img->data() + off, size_t(length));
    return length;
  }

  Images img_;
  std::vector<Range> dirty_;
};

// Where the journal area lies on the journal device.
struct Area {
  uint64_t base_block;    // journal_base
  uint32_t blocks;        // journal_size
  uint32_t blk;           // JournalBlkSize
  uint64_t start() const { return base_block * blk; }
  uint64_t end() const { return (base_block + blocks) * blk; }
};

// What must have reached the device for a buffer to be whole: the leading
// bytes of one write, or of two when the buffer is split at the end of the
// area (bytes past jbh_len are rounding that recovery does not read).
struct Need {
  size_t write;
  size_t bytes;
};

// A log buffer the life wrote: its LSN, what must have reached the device
// for it to be whole, and the transactions whose commit record it holds.
struct Buffer {
  uint64_t lsn = 0;
  std::vector<Need> needs;
  std::vector<uint64_t> commits;
};

// The life's log buffers in LSN order.
inline std::vector<Buffer> buffers_of(const std::vector<WriteRec>& writes, const Area& a) {
  std::vector<Buffer> out;
  std::vector<uint8_t> buf;
  Buffer cur;
  size_t want = 0;
  auto parse = [&] {
    journal_walker_t w;
    journal_walk_start(&w, buf.data(), uint32_t(want));
    uint32_t off = 0;
    journal_std_hdr_t h;
    while (journal_walk_next(&w, &off, &h) == JW_RECORD) {
      if (h.type != JOURNAL_TYPE_TRANS) continue;
      journal_trans_header_t th;
      journal_trans_header_decode(buf.data(), want, off, &th);
      if (th.jth_flags == JTH_FLAG_COMMIT) cur.commits.push_back(th.jth_tid);
    }
    out.push_back(cur);
    want = 0;
  };
  for (size_t i = 0; i < writes.size(); ++i) {
    const WriteRec& w = writes[i];
    if (w.fd != kJournalFd || w.off < a.start() || w.off >= a.end()) continue;
    if (want && buf.size() < want && w.off == a.start()) {
      // The rest of a buffer split at the end of the area.
      cur.needs.push_back({i, want - buf.size()});
      buf.insert(buf.end(), w.data.begin(), w.data.end());
      parse();
      continue;
    }
    journal_buf_header_t h;
    if (!journal_buf_header_decode(w.data.data(), w.data.size(), 0, &h) ||
        h.jbh_std_hdr.signature != JOURNAL_LOG_SIGNATURE ||
        h.jbh_std_hdr.type != JOURNAL_TYPE_REC_HEADER)
      continue;
    buf = w.data;
    want = h.jbh_len;
    cur = Buffer{};
    cur.lsn = h.jbh_lsn;
    cur.needs = {{i, want < w.data.size() ? want : w.data.size()}};
    if (buf.size() >= want) parse();
  }
  std::stable_sort(out.begin(), out.end(), [](const Buffer& x, const Buffer& y) {
    return static_cast<int64_t>(x.lsn) < static_cast<int64_t>(y.lsn);
  });
  return out;
}

}  // namespace crash
