// The device map: which "\\.\" device names exist and what answers them.
//
// A LUN is one backing store (a sparse image file or an in-memory sparse map)
// with one SCSI identity. A path is one Windows device name ("PhysicalDrive3")
// onto a LUN, with its own SCSI address, its own port and target designators
// and its own fault knobs. Several paths naming one LUN share its store, so
// what one path writes the others read. A path may instead name a real block
// device (dev=/dev/...), only when the map says so explicitly; its SCSI
// answers then come from the device through SG_IO, or from a LUN named by
// identity=.
//
// The map is one process-wide table guarded by the device layer's mutex. It
// is set in code (tests, fixtures) or, in builds with tests, read from the
// text file named by the environment variable XRFS_DEVMAP on first use. With
// no map no device name exists. Text form, one entry a line of words
// separated by blanks, '#' outside quotes starting a comment. A value holding
// blanks, '#' or quotes is written in double quotes, where \" and \\ stand
// for a double quote and a backslash (devmap_quote makes that form), so a
// store in any folder can be named: store="/srv/my disks/a #1.img". (Maps
// written before quotes were taken read the same unless a value began with a
// double quote.)
//   lun A store=/tmp/a.img [create] blocks=2097152 bs=512 vendor=SIMVEND
//         product=SIMLUN rev=0001 serial80=SN0001 naa=600A0B8000120001
//         [heads=255 sectors=63] [wrap=31|32] [vpd=C0:0102...] [mode=25:....]
//   lun B store=mem blocks=8589934592 bs=512
//   path PhysicalDrive0 lun=A port=2 pathid=0 target=0 lunno=0 tgtid=5005076801000001
//         [portid=...] [inq6=0x50] [vpd=C0:...] [mode=25:...] [mode=AC:...] [passive=1]
//   path PhysicalDrive6 dev=/dev/loop3 identity=B
//   path Harddisk9 kind=nondisk
//   fault PhysicalDrive0 op=read action=fail error=23 [skip=N] [times=N|-1]
//         [ms=N] [bytes=N] [opcode=0x1A] [asc=0x29] [ascq=0] [nocancel=1]
// A fault line names a path given earlier; op is open, address, geometry,
// layout, devnum, scsi, read or write; action is fail, pend, hang, short,
// check (error= is then the sense key) or overreport.
// Mode pages are keyed by page code; key 0x80|code holds a page's default
// values (page control 2), as a MODE SENSE of page byte 0xAC asks for them.
// A path's own VPD and mode pages replace the LUN's pages of the same code.
// The map owns its LUNs and stores. A store file the text form names must
// exist, unless its entry holds the word "create": a misspelt path is
// refused with its line rather than handed over as a blank disk. With
// "create" (and for a LUN set in code) a missing store file is created,
// sparse. A text is taken whole or not at all: a refused line leaves the
// map as it was and makes no store file (one the load made before a store
// it could not open is removed again); otherwise the map never removes a
// store file. A write to a store file is on
// stable storage when it completes (winsim/durable_file.h), as on a disk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace winsim {

struct LunConfig {
  std::string name;               // the map's name of the LUN
  std::string store = "mem";      // host path of a sparse image file, or "mem"
  bool create = true;             // a missing store file is made (the text
                                  // form: only with the word "create")
  uint64_t blocks = 0;            // logical blocks
  uint32_t bs = 512;              // logical block size in bytes
  std::string vendor = "SIMVEND";  // INQUIRY vendor (8), product (16), revision (4)
  std::string product = "SIMLUN";
  std::string rev = "0001";
  std::string serial80;           // VPD page 0x80 serial; empty: no page 0x80
  std::string naa;                // hex of the LUN's NAA designator (VPD 0x83, association 0)
  int heads = 255;                // mode page 4 heads; cylinders follow from the size
  int sectors = 63;               // mode page 3 sectors per track
  int wrap_bits = 0;              // 31 or 32: data I/O at block b reaches block b mod 2^bits
  std::map<int, std::vector<uint8_t>> vpd;   // further VPD pages, whole page bytes
  std::map<int, std::vector<uint8_t>> mode;  // further or replaced mode pages, page bytes
};

struct PathConfig {
  int port = 0;                   // SCSI address of the path
  int pathid = 0;
  int target = 0;
  int lunno = 0;
  std::string tgt_designator;     // hex of the target designator (VPD 0x83, association 2)
  std::string port_designator;    // hex of the port designator (VPD 0x83, association 1)
  bool nondisk = false;           // the name exists but is no disk
  std::string dev;                // a real block device: I/O goes to it
  std::string identity;           // with dev=: the LUN whose SCSI answers the path gives
  int inquiry_byte6 = -1;         // standard INQUIRY byte 6 seen on this path; -1: 0
  std::map<int, std::vector<uint8_t>> vpd;   // this path's VPD pages (0xC0 state, ...)
  std::map<int, std::vector<uint8_t>> mode;  // this path's mode pages (0x25, 0x2C / 0xAC)
  bool passive = false;           // data reads and writes fail with ERROR_NOT_READY
                                  // (NOT READY, ASC 04/0B), as on a passive array path
};

// What a fault applies to.
enum class DevOp { Open, GetAddress, Geometry, Layout, DeviceNumber, Scsi, Read, Write };

// A fault knob of one path. It applies to the calls of its kind from the
// (skip+1)-th on, `times` times (-1: for good).
struct Fault {
  enum Action {
    Fail,        // the request fails with `error`
    Pend,        // the request pends and completes `ms` virtual milliseconds later
    Hang,        // the request pends until a test completes it
    Short,       // data transfer of `bytes` bytes at most
    Check,       // SCSI: CHECK CONDITION with sense key `error`, `asc`, `ascq`
    Overreport,  // SCSI: the answer claims `bytes` bytes transferred, whatever it sent
  };
  DevOp op = DevOp::Read;
  Action action = Fail;
  int scsi_opcode = -1;           // Scsi: only this operation code (-1: any)
  int skip = 0;
  int times = 1;
  int error = 0;
  uint32_t ms = 0;
  uint32_t bytes = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
  bool nocancel = false;          // Pend, Hang: the request ignores CancelIoEx, as a
                                  // device that does not take the cancel
};

// One device request as the stand-in saw it complete.
struct IoLogEntry {
  std::string path;
  DevOp op;
  uint64_t offset;                // byte offset (data I/O)
  uint32_t length;                // bytes transferred (data I/O) or the SCSI operation code
  int result;                     // Win32 number, 0 for success
  std::vector<uint8_t> cdb;       // the command block of a SCSI request
};

// All return a Win32 number (0 on success); err, when given, receives a line
// describing a refused entry.
int devmap_add_lun(const LunConfig& lun, std::string* err = nullptr);
int devmap_add_path(const std::string& name, const std::string& lun, const PathConfig& path,
                    std::string* err = nullptr);
int devmap_load_text(const std::string& text, std::string* err = nullptr);
// A value as the text form takes it: unchanged when it needs no quotes, else
// in double quotes with '"' and '\' escaped.
std::string devmap_quote(const std::string& value);
int devmap_load_file(const std::string& host_file, std::string* err = nullptr);
// Empties the map: no device name exists afterwards, and XRFS_DEVMAP is not read
// again. Handles already open keep their LUN alive; pending requests are dropped.
void devmap_clear();

int devmap_add_fault(const std::string& path, const Fault& fault);
void devmap_clear_faults(const std::string& path);

std::vector<IoLogEntry> devmap_io_log();
void devmap_clear_io_log();

// Reads or writes a LUN's store directly (no path, no faults, no wrap).
int devmap_lun_read(const std::string& lun, uint64_t offset, void* buf, size_t n);
int devmap_lun_write(const std::string& lun, uint64_t offset, const void* buf, size_t n);

// Requests issued but not completed (hung or not yet due).
size_t devmap_pending_count();
// Completes every pending request now, as the device would at last; returns
// how many completed.
size_t devmap_complete_pending();
// Forgets pending requests without completing them (their OVERLAPPED blocks
// are not touched again).
void devmap_drop_pending();

#ifdef XRFS_TESTING
// Back to the start state: empty map, XRFS_DEVMAP read again on next use.
void devmap_reset_for_tests();
#endif

}  // namespace winsim
