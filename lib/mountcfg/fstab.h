// The Fstab registry store: one client's mount records.
//
// Under HKLM "System\CurrentControlSet\Services\Xrfs\Parameters\Fstab" each
// configured file system has one subkey, named by its fstab_key, else by its
// drive letter and colon when it mounts on a drive letter, else by its
// file-system name. The subkey holds the record's options as values (DWORDs,
// one QWORD, texts, the client GUID), a ProxyGlobal subkey with the DLAN
// globals and a Nics subkey with one subkey per NIC. The client driver reads
// the same keys.
//
// Results: 0, 2 not found or end of enumeration, 12 out of memory, 16 a mount
// point another file system's record mounts on, 22 invalid record, 34 a
// stored value wider than its field (a 16-bit option stored as a DWORD
// beyond 65535), 38 a subkey name longer than a record can name, 111 too
// many NICs or a NIC subkey name longer than a NIC block holds (15), 123 a
// subkey without Fsname, 183 a subkey that holds another file system's
// record, FSTAB_STATUS_CHANGED (the checked changes below), or the
// registry's error unchanged. Values are read by size, whatever their
// registry type, as the client driver reads them.
//
// Ownership: records handed out belong to the caller (MntArgsFree); an
// enumeration lives until FstabEnumClose and its records outlive it.
// No locks: the registry orders concurrent writers, and a write replaces a
// file system's subkey in one registry transaction, so readers see either the
// old or the new subkey. A walk over the subkeys (an enumeration, a find)
// reads them all in one registry transaction too: another process's change
// of one record (a move to another subkey, which shifts the subkeys' order)
// can make the walk neither miss nor repeat any record.
#pragma once

#include <cstdint>

#include "mountcfg/mntargs.h"
#include "winsim/registry.h"
#include "winsim/status.h"

// The store's key under HKEY_LOCAL_MACHINE.
extern const char* const FSTAB_KEY;  // "System\CurrentControlSet\Services\Xrfs\Parameters\Fstab"

// Names of the values and subkeys the store keeps beside the table's rows.
extern const char* const FSTAB_VALUE_MOUNTOPTIONS;   // "MountOptions"
extern const char* const FSTAB_VALUE_MOUNTOPTIONS2;  // "MountOptions2"
extern const char* const FSTAB_VALUE_GUID;           // "GuidWinClient"
extern const char* const FSTAB_VALUE_LASTERR;        // "LastErr"
extern const char* const FSTAB_VALUE_LASTERRTM;      // "LastErrTm"
extern const char* const FSTAB_SUBKEY_PROXYGLOBAL;   // "ProxyGlobal"
extern const char* const FSTAB_SUBKEY_NICS;          // "Nics"

// Seconds within which a failed mount counts as recent.
constexpr uint32_t FSTAB_RECENT_ERROR_SECS = 1800;

// A subkey whose record cannot be read (another tool's or an older
// version's: more NICs than a record holds, a value wider than its field):
// the walks over every record pass over it, and the load of the configured
// file systems keeps it so that its callers can say so while every other
// file system still counts.
struct FstabUnreadable {
  char subkey[sizeof(MntArgs::fstab_key)];
  char fsname[MNT_TEXT_SIZE];  // its Fsname; empty when that cannot be read either
  int status;                  // the read's error
};

// An open enumeration: the store's records as they all stood at its open.
struct FstabEnumEntry {
  MntArgs* record;  // owned until handed out
};
struct FstabEnum {
  FstabEnumEntry* entries;
  DWORD count;
  DWORD index;
};

// Reads the subkey into a new record (*out; none on failure).
int FstabReadMntArgs(const char* subkey, MntArgs** out);
// FstabWriteMntArgsMasked.
int FstabWriteMntArgs(MntArgs* record, const uint64_t* mask);
// Replaces the record's subkey with the options selected by *mask (required);
// the GUID and the DLAN part are always written. A record that fails
// validation, or one whose subkey name or file-system name would not make a
// single registry key name (a backslash, slash or control character in it),
// gives 22; a subkey that holds another file system's record (its Fsname
// differs, case aside) gives 183; a mount point that meets another file
// system's record's (the same drive letter or folder, or one folder inside
// the other) gives 16: either way the store is not touched. The file
// system's other records (under another subkey with its Fsname) go with the
// write: the record written is its one record. A later failure leaves the
// old subkeys in place. A GUID made for the record is kept in it.
int FstabWriteMntArgsMasked(MntArgs* record, const uint64_t* mask);
// 0 when FstabWriteMntArgsMasked would accept the record, else the status it
// would refuse it with (16, 22, 38 or 183), the store untouched; a caller asks
// before it starts a change that the write must complete.
int FstabCheckWrite(const MntArgs* record);
// ---- Changes checked against the record they were based on ----
//
// A program that shows a record and changes it later (a window) changes it
// only while the store still holds what it showed: the test and the change
// are one registry transaction, so no other process's change comes between
// them. A record counts as the same when the file system's record (the one
// FstabFindByFsname finds) lies under the subkey the expected record names
// (FstabSubkeyName: its fstab_key, else the name a write gives it; names
// compared without case) with the same options; the SysLogLevel a read takes
// from the product key is not the record's own and does not count.

// The store no longer holds the record a change was based on: nothing was
// changed.
constexpr int FSTAB_STATUS_CHANGED = ERROR_INVALID_STATE;

// 0 when the file system fsname's record in the store is expected (expected
// null: the store holds no record of fsname), FSTAB_STATUS_CHANGED when not,
// or the store's error.
int FstabCheckUnchanged(const char* fsname, const MntArgs* expected);
// Writes record under *mask and, when expected (the file system's record the
// change was based on; null when it had none) lies under another subkey,
// deletes that subkey: one registry transaction, made only while
// FstabCheckUnchanged(record's fsname, expected) holds. 0,
// FSTAB_STATUS_CHANGED, or what FstabWriteMntArgsMasked and
// FstabDeleteMntArgs give; the store is unchanged on any failure.
int FstabReplaceMntArgs(const MntArgs* expected, MntArgs* record, const uint64_t* mask);
// Deletes the subkey expected names (FstabSubkeyName) as FstabDeleteMntArgs
// does, in one registry transaction with the test that the store still
// holds expected as its file system's record (FSTAB_STATUS_CHANGED and
// nothing deleted when it holds another record of the file system; 0 when
// it holds none any more: there is nothing left to delete).
int FstabDeleteUnchanged(const MntArgs* expected);

// Deletes the subkey named by fstab_key with everything below it; a missing
// subkey is success; an empty fstab_key, or one that is not a single key
// name, gives 22; a subkey that holds another file system's record (its
// Fsname differs, case aside) gives 183 and stays.
int FstabDeleteMntArgs(const MntArgs* record);

// Opens the store, reads every file system's record as it stands now (one
// registry transaction), and returns the first.
int FstabEnumOpen(FstabEnum** out, MntArgs** record);
// The next file system's record; 2 after the last. Subkeys without Fsname,
// and subkeys whose name no record can hold, are skipped; so is a subkey
// whose record cannot be read (FstabUnreadable): one file system's broken
// record is its own problem, never every other's.
int FstabEnumNext(FstabEnum* e, MntArgs** record);
// Closes the enumeration (none accepted) and clears the caller's pointer.
void FstabEnumClose(FstabEnum** e);
// The record whose Fsname equals name ignoring case; 2 and none when none.
int FstabFindByFsname(const char* name, MntArgs** out);

// The DLAN part of the subkey named by the record's fstab_key. The writers
// leave a subkey that holds another file system's record (183).
int FstabReadDlan(MntArgs* record);
int FstabReadProxyGlobal(MntArgs* record);
int FstabWriteDlan(const MntArgs* record);
int FstabWriteProxyGlobal(const MntArgs* record);
int FstabWriteNics(const MntArgs* record);

// The client GUID on an open subkey. The reader makes and stores a new GUID
// when none is stored; the writer makes one when the record has none.
int FstabReadGuid(HKEY subkey, MntArgs* record);
int FstabWriteGuid(HKEY subkey, MntArgs* record);
// A new client GUID: random, with bytes 14 and 15 set to 0xCF.
int FstabMakeGuid(uint8_t guid[16]);

// The last mount attempt of the file system whose record this is (acting
// only when its fstab_key is set and that subkey still holds this file
// system's record: a subkey that is gone is not made again, one that another
// file system's record took is neither read nor written).
// FstabRecentMountError is 1 when the last mount failed within
// FSTAB_RECENT_ERROR_SECS seconds, else 0.
int FstabRecentMountError(const MntArgs* record);
void FstabSetLastErr(const MntArgs* record, int code);

// The subkey name a record is written under: its fstab_key; else, for a
// drive-letter mount point, the letter and colon as typed; else the first
// sizeof(fstab_key) - 1 characters of its file-system name (the name whole
// when shorter). Returns 0, or 22 (and an empty name) when it has none.
int FstabSubkeyName(const MntArgs* record, char out[sizeof(MntArgs::fstab_key)]);
