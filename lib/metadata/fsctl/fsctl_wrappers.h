// Wrappers for the file system's private control codes, sent on handles of
// the file system's own files and folders.
//
// Each wrapper packs one fixed-size record (the one buffer serves as input and
// output), sends it once and unpacks the answer. Record fields sit at fixed
// byte offsets in little-endian order (the driver's machine order) and are
// written and read by offset. Bytes of a record that a wrapper does not set
// are zero. Only the cookie of fsctl_get_cookie has a meaning to this system;
// the other wrappers are named by their code.
//
// Results: every wrapper returns 0 on success or an errno in the Windows C
// runtime numbering (winsim/status.h), which is also left in errno; a failed
// request copies nothing to the caller's outputs unless noted. An answer that
// does not reach the fields a wrapper reads (the driver's bytes returned) is
// W_EIO, and nothing is copied: the bytes short of it are what went in, not
// the driver's answer. A text answer ends where the driver's answer ends. Output
// pointers must be valid unless marked "may be null"; a null required pointer
// gives W_EFAULT without a request. Text arguments must fit their record field
// with their terminating zero, else W_EINVAL without a request (0x800A0094
// answers W_E2BIG as its callers expect).
//
// Ownership: records and output buffers belong to the caller; a handle from
// fsctl_open belongs to the caller until fsctl_close. No state, no lock: the
// wrappers are safe from any thread (the control dispatch guards its own).
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsim/fsctl.h"

// Size of the text fields of the 256-byte-text records and of the text
// buffers the wrappers fill (terminator included).
constexpr size_t FSCTL_TEXT_SIZE = 256;
// Size of the name and text fields of the 88-byte records and 0x800D0108.
constexpr size_t FSCTL_NAME32_SIZE = 32;
// Name field of 0x800A0094 and its largest data block.
constexpr size_t FSCTL_NAME16_SIZE = 16;
constexpr size_t FSCTL_DATA_MAX = 1024;

// ---- Core ----

// Windows error -> errno (Windows runtime numbering); unknown codes give 22.
int fsctl_map_error(uint32_t win_error);

// One request on the handle behind a runtime descriptor: record serves as
// input and output (size bytes; null with size 0 for none). Returns 0 or the
// Windows error (ERROR_INVALID_HANDLE for a descriptor that is not open); a
// non-zero error is also stored in errno through fsctl_map_error.
uint32_t fsctl_fd(int fd, uint32_t size, uint32_t code, void* record);
// The same on a control handle.
uint32_t fsctl_handle(winsim::CtlHandle handle, uint32_t size, uint32_t code, void* record);

// Opens an existing file or folder of the file system for control requests.
// Null on failure (the last error tells why).
winsim::CtlHandle fsctl_open(const char* path);
// 0, or W_EINVAL (also in errno) for a null handle.
int fsctl_close(winsim::CtlHandle handle);

// Two steps that do nothing; some wrappers run them around a request.
int fsctl_noop_a(int fd);
int fsctl_noop_b(int fd);

// ---- The cookie (inode number) of an open file or folder ----

constexpr uint32_t FSCTL_GET_COOKIE = 0x800A0020u;
constexpr size_t FSCTL_COOKIE_RECORD_SIZE = 64;
constexpr size_t FSCTL_COOKIE_OFF = 8;
// record is the caller's 64 bytes, in and out.
int fsctl_get_cookie(int fd, uint8_t record[FSCTL_COOKIE_RECORD_SIZE]);
// The cookie field of an answered record.
uint64_t fsctl_cookie_of(const uint8_t record[FSCTL_COOKIE_RECORD_SIZE]);

// ---- One wrapper per code ----
// Arguments follow the record layout of each code; u64 "a:b" pairs are built
// from two 32-bit arguments, low word first.

int fsctl_800a0000(int fd, uint64_t* a1, uint64_t* a2, uint32_t a3, uint32_t a4, uint32_t a5);
int fsctl_800a0004(int fd, uint64_t* a1, uint64_t* a2, uint64_t* a3, uint64_t* a4);
// With mode bit 0: sends *a2, answers a text into a3 (FSCTL_TEXT_SIZE bytes,
// always terminated). Without: sends the text a3, answers a u32 into *a2.
int fsctl_800a0008(int fd, uint32_t mode, uint32_t* a2, char* a3);
// a1 0 sends no record.
int fsctl_800a0010(int fd, uint32_t a1);
int fsctl_800a0014(int fd);
int fsctl_800a0018(int fd);
int fsctl_800a001c(int fd);
int fsctl_800a0028(int fd, uint64_t* a1);
int fsctl_800a002c(int fd, uint32_t a1, uint32_t a2, uint32_t a3);
constexpr size_t FSCTL_800A0030_SIZE = 72;
int fsctl_800a0030(int fd, uint32_t a1, uint32_t a2, uint8_t a3[FSCTL_800A0030_SIZE]);
int fsctl_800a0034(int fd);
int fsctl_800a0038(int fd);
int fsctl_800a003c(int fd, uint32_t a1, uint32_t* a2, uint32_t* a3, uint32_t* a4, uint32_t* a5,
                   uint32_t* a6);
int fsctl_800a0040(int fd, uint32_t a1, uint32_t a2);
int fsctl_800a004c(int fd, int8_t a1, const char* a2, uint32_t a3, uint32_t a4, uint32_t a5,
                   uint32_t a6, uint32_t a7);
constexpr size_t FSCTL_800A0050_ANSWER = 32;
int fsctl_800a0050(int fd, int8_t a1, const char* a2, uint8_t a3[FSCTL_800A0050_ANSWER]);
int fsctl_800a0058(int fd, uint32_t* a1);
int fsctl_800a005c(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4);
constexpr size_t FSCTL_800A0060_SIZE = 20;
int fsctl_800a0060(int fd, uint8_t record[FSCTL_800A0060_SIZE]);
// record holds at least 8 bytes and at least its u32 at offset 4 bytes; null
// sends no record.
int fsctl_800a0064(winsim::CtlHandle handle, uint8_t* record);
int fsctl_800a0068(winsim::CtlHandle handle);
int fsctl_800a006c(int fd, uint32_t a1, uint32_t* a2, uint32_t a3);
int fsctl_800a0070(int fd, uint32_t a1, uint32_t a2);
constexpr size_t FSCTL_800A0074_SIZE = 96;
int fsctl_800a0074(int fd, uint8_t record[FSCTL_800A0074_SIZE]);
constexpr size_t FSCTL_800A0078_SIZE = 64;
int fsctl_800a0078(int fd, uint8_t record[FSCTL_800A0078_SIZE]);
int fsctl_800a007c(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5);
int fsctl_800a0080(int fd, uint32_t a1);
constexpr size_t FSCTL_800A0090_SIZE = 272;
int fsctl_800a0090(int fd, uint8_t record[FSCTL_800A0090_SIZE]);
// a4 shorter than FSCTL_NAME16_SIZE, a3 at most FSCTL_DATA_MAX (else W_E2BIG
// without a request); a5 may be null when a3 is 0.
int fsctl_800a0094(int fd, uint32_t a1, uint32_t a2, uint32_t a3, const char* a4, const void* a5);
// The outputs may be null.
int fsctl_800a009c(int fd, uint32_t a1, uint32_t* a2, uint32_t* a3, uint32_t* a4, uint32_t* a5,
                   uint32_t* a6, uint32_t* a7, uint32_t* a8, uint32_t* a9);
int fsctl_800a00a0(int fd, uint32_t a1, uint32_t* a2, uint32_t a3);
int fsctl_800a00a4(int fd, uint32_t a1, uint32_t a2);
int fsctl_800a00c0(int fd, uint32_t a1, uint32_t a2);
int fsctl_800b000c(int fd, uint32_t* a1, uint32_t flags, uint32_t a3);
int fsctl_800b0024(int fd, uint32_t a1, uint32_t a2, uint32_t* a3, uint32_t a4);
constexpr size_t FSCTL_800B0048_SIZE = 200;
int fsctl_800b0048(int fd, uint8_t record[FSCTL_800B0048_SIZE]);
int fsctl_800b0054(int fd, uint32_t a1, uint32_t a2, uint32_t a3);
// a8 receives a text of FSCTL_TEXT_SIZE bytes (always terminated).
int fsctl_800c0044(int fd, uint32_t a1, uint64_t* a2, uint64_t* a3, uint32_t* a4, uint32_t* a5,
                   uint32_t* a6, uint32_t* a7, char* a8, uint32_t a9, uint32_t a10);
// record of size bytes.
int fsctl_800d0088(int fd, uint8_t* record, uint32_t size);
int fsctl_800d00c4(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                   uint32_t a6, uint32_t a7, const char* a8, uint32_t a9, uint32_t a10,
                   uint32_t a11, uint32_t a12);
int fsctl_800d00c8(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, const char* a5,
                   uint32_t* a6, uint32_t* a7, uint32_t a8);
int fsctl_800d00cc(int fd, uint32_t a1, uint32_t a2, uint32_t a3, const char* a4);
// a1 must be 1, 2, 3 or 4: any other value returns -1 (errno W_EINVAL)
// without a request.
int fsctl_800d00d0(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4);
// a10 may be null.
int fsctl_800d00d4(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                   uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9, uint64_t* a10);
constexpr size_t FSCTL_800D00D8_SIZE = 104;
int fsctl_800d00d8(int fd, uint8_t record[FSCTL_800D00D8_SIZE]);
constexpr size_t FSCTL_800D00DC_SIZE = 24;
int fsctl_800d00dc(int fd, uint8_t record[FSCTL_800D00DC_SIZE]);
// Clears bytes 8..15 of the record before the request.
int fsctl_800d00dc_cleared(int fd, uint8_t record[FSCTL_800D00DC_SIZE]);
constexpr size_t FSCTL_800D00E0_SIZE = 24;
int fsctl_800d00e0(int fd, uint8_t record[FSCTL_800D00E0_SIZE]);
int fsctl_800d00e4(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5);
int fsctl_800d0100(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                   uint64_t* a6, uint64_t* a7, uint32_t* a8);
int fsctl_800d0104(int fd);
// a1 non-null and shorter than FSCTL_NAME32_SIZE, else W_EINVAL without a
// request. a2, a3 may be null; they get zeros when the call fails.
int fsctl_800d0108(int fd, const char* a1, uint64_t* a2, uint32_t* a3);
int fsctl_800d010c(int fd, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4);
// record holds at least 8 bytes and at least its u32 at offset 4 bytes.
int fsctl_800d0110(winsim::CtlHandle handle, uint8_t* record);
