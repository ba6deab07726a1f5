// SCSI pass-through and the data-in commands of the disk library.
//
// A command goes to the LUN as one 4176-byte pass-through request (the 44-byte
// header of the system's 32-bit SCSI_PASS_THROUGH record, sense bytes at 48,
// data at 80) on a block of the I/O pool, tag "scsip". Only data-in commands
// are sent: INQUIRY, MODE SENSE(6), READ CAPACITY(10) and (16). Every length
// the device reports is clamped to what was asked for and to the caller's
// buffer before anything is copied.
//
// No locks: callers send one command at a time per process; scsi_cmd_name
// formats into one static buffer.
#pragma once

#include <cstdint>

#include "winsim/winio.h"

constexpr int MAX_PASS_THROUGH_TRANSFER = 4096;
// do_scsi_passthru: MODE SENSE(6) answered with UNIT ATTENTION; send it once more.
constexpr int SCSI_RETRY_UNIT_ATTENTION = 0xEEDFACE;

// Layout of the pass-through request block.
enum : int {
  SPT_REQUEST_SIZE = 4176,
  SPT_HEADER_LENGTH = 44,
  SPT_OFF_STATUS = 2,
  SPT_OFF_CDB_LENGTH = 6,
  SPT_OFF_SENSE_LENGTH = 7,
  SPT_OFF_DATA_IN = 8,
  SPT_OFF_TRANSFER_LENGTH = 12,
  SPT_OFF_TIMEOUT = 16,
  SPT_OFF_DATA_OFFSET = 20,
  SPT_OFF_SENSE_OFFSET = 24,
  SPT_OFF_CDB = 28,
  SPT_SENSE_AT = 48,
  SPT_SENSE_SIZE = 24,
  SPT_DATA_AT = 80,
};

// CDB length of an operation code by its group code.
int scsi_cdb_length(uint8_t opcode);

// 0 success (the answer in buf, the rest of buflen zeroed); -1 request failed
// or refused; -2 non-zero SCSI status; SCSI_RETRY_UNIT_ATTENTION for MODE
// SENSE(6) answered with CHECK CONDITION and UNIT ATTENTION sense.
int do_scsi_passthru(HANDLE h, void* buf, int buflen, const uint8_t* cdb, int verbosity);

// INQUIRY (page, EVPD bit 0 of evpd); on success the first outlen bytes of the
// 256-byte answer buffer go to out (at most 256).
int scsi_inquiry(HANDLE h, const char* name, void* out, int outlen, int page, int evpd,
                 int verbosity);
// MODE SENSE(6), retried once after UNIT ATTENTION. 0 with the page (from its
// page-code byte, cut to outlen, zero padded) in out; 1 when the answer holds
// no usable page (out untouched); else the result of do_scsi_passthru.
int scsi_mode_sense(HANDLE h, const char* name, void* out, int outlen, int page, int flag,
                    int verbosity);
// READ CAPACITY(10), and READ CAPACITY(16) when the 10 answer is all ones.
int scsi_read_capacity(HANDLE h, const char* name, int64_t* last_lba, int32_t* block_len,
                       int verbosity);
// 1 when a multipath RDAC driver owns the device; never on this platform.
int rdac_driver_present(HANDLE h, const char* name, int verbosity);
// Sum modulo 2^32 of the big-endian 32-bit words at 0, 4, 8, ... below n.
uint32_t label_checksum(const void* buf, int n);
// Text naming a command for traces, in a static buffer the next call overwrites.
const char* scsi_cmd_name(const uint8_t* cdb);
// Prints the status and sense bytes of a pass-through request block.
void print_sense(const uint8_t* request);
