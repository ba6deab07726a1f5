// A file system for the journal benchmarks: a metadata LUN and a journal LUN
// of the disk stand-in, both sparse image files in a scratch folder on the
// file system under test, labelled by the disk library, found by volume
// discovery and opened as stripe groups 0 and 1 through the physical I/O
// layer, with the ICB, the superblock and a journal descriptor of a 64 MiB
// area written on them, and the server's run-time values set to match. What
// the journal writer and recovery reach is the real device path; with
// memory_device() the same bytes are served from memory instead.
//
// Process-wide: one JournalFs per process, used from the thread that made
// it (the journal's own threads reach the devices through the physical I/O
// layer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xrbench {

class JournalFs {
 public:
  static constexpr uint32_t kBlock = 4096;                 // file-system and journal block
  static constexpr uint64_t kAreaBase = 16;                // journal blocks into group 1
  static constexpr uint32_t kAreaBlocks = (64u << 20) / kBlock;
  static constexpr uint64_t kReplayFirst = 1024;           // metadata blocks replay may touch
  static constexpr uint32_t kReplayBlocks = 256;

  // Builds everything in dir (which must exist). Exits with a message when a
  // step fails.
  explicit JournalFs(const std::string& dir);
  ~JournalFs();
  JournalFs(const JournalFs&) = delete;
  JournalFs& operator=(const JournalFs&) = delete;

  // The image file of the journal LUN and the byte offset of the journal
  // area in it; the same for the metadata LUN (no area).
  const std::string& journal_image() const { return journal_image_; }
  const std::string& meta_image() const { return meta_image_; }
  uint64_t area_offset() const;
  uint64_t area_bytes() const { return uint64_t(kAreaBlocks) * kBlock; }

  // Writes bytes at byte offset `at` of the journal area, on the LUN (and on
  // the memory device when it serves).
  void write_area(uint64_t at, const std::vector<uint8_t>& bytes);
  // Serves every metadata transfer from memory copies of the two groups
  // (taken now) instead of the LUNs, or goes back to the LUNs.
  void memory_device(bool on);
  // Counts the bytes read from the journal's stripe group while on (the
  // transfers still go to the LUNs or the memory device). Set from the
  // thread that made the file system, with no journal thread writing.
  void count_journal_reads(bool on);
  uint64_t journal_bytes_read() const;
  std::vector<uint8_t>& mem_meta() { return mem_meta_; }
  std::vector<uint8_t>& mem_journal() { return mem_journal_; }

 private:
  std::string dir_, meta_image_, journal_image_;
  std::vector<uint8_t> mem_meta_, mem_journal_;
};

}  // namespace xrbench
