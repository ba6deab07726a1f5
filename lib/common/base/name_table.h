// The names the system carries, and how long a name each layer holds.
//
// A name typed into a window or read from the wire, the registry or a file
// passes several layers on its way down; each keeps it in a field of its own
// size. A name is carried whole, as its bytes (whatever their encoding), or
// refused where it enters, in words, before anything is sent or changed: a
// name cut to fit is another name. Windows show names through a display
// conversion and keep the bytes beside it; the display text is never turned
// back into a name.
//
// The table below gives, for each kind of name and each layer it passes, the
// longest name (in characters, i.e. bytes, terminator excluded) the layer
// carries and what it does with a longer one. "-": the kind does not pass the
// layer. The configuration library's file-system name limit is its own
// (CONFIG_FSNAME_MAX, cfglib/config.h); this table refers to it and does not
// set it.
//
// File-system name (also the FSM's name)
//   window       console Start/Activate/Stop field: NAME_WIRE_MAX, refused
//                in words, dialog kept open; names from the tree are kept as
//                bytes. Labeler wizard field: cut to 255, then
//                CONFIG_FSNAME_MAX and its characters. Client mount sheet:
//                the record's Fsname row, 255 (validation refuses).
//   admin lib    FSM control (HYAdmin_FSMStart, Activate, Stop, StopByHost
//                and the waits): NAME_WIRE_MAX, refused with -1 and a text.
//                Connection slots (HYAdmin_FSMConnect): 255 (FsmEntry name).
//                Locate and search: a longer name is "not found".
//                Configuration wrappers: CONFIG_FSNAME_MAX.
//   request      name-server record, name at 40: NAME_WIRE_MAX, refused
//                before any exchange. File-system list (command 39): 63 a
//                reply entry. FSM connect (locate): NAME_WIRE_MAX.
//   registry     Fstab value Fsname: MNT_TEXT_SIZE - 1 (255). As the Fstab
//                subkey's name (a record mounted on a folder): 31, refused
//                (38). Mount request to the client driver: 255.
//   status       FsStatus name: FSSTATUS_NAME_SIZE - 1 (255); its NT device
//                "\Device\HyfsDisk_<name>": FSSTATUS_DEVICE_SIZE - 1 (17 +
//                255); a longer text is cut, which no accepted name reaches.
//   files        "<name>.cfg" in config: CONFIG_FSNAME_MAX. FSM list file:
//                255 a name (FSMLIST_NAME_SIZE), a longer line refused.
//
// Host name
//   window       console Connect and Start/Activate field: NAME_HOST_MAX,
//                refused in words. Client name-server dialog: 63 a line.
//   admin lib    connection slot host: ADMIN_NAME_SIZE - 1 (255), cut by the
//                slot (so FSM control refuses a longer host first, -1 and a
//                text); FSMHostname and GetHostFromIp: 255 out.
//   request      resolved by the system (a DNS name is at most 253); host
//                name of an address (command 37) and its cache: 255.
//   registry     FsmPortMapperIp: read into the caller's buffer.
//   status       -.
//   files        fsnameservers: one entry a line, 63 characters.
//
// Mount point (drive letter or folder)
//   window       client Mount Point page: the record's MntPoint row, 255.
//   admin lib    -.
//   request      mount request to the client driver: 255 (the record's text).
//   registry     Fstab value MntPoint: 255; longer refused by validation (38).
//   status       FsStatus mount_points: a multi-string of FSSTATUS_MOUNTS_SIZE
//                bytes, every mount point of a volume in its canonical form;
//                a folder the checks accept (MNT_FOLDER_MAX in canonical
//                form, links followed) always fits, with every drive letter.
//                MntOwnerStatus the same. A longer list keeps whole entries.
//   files        -.
//
// FSM list entry
//   window       FSM list editor: the entry's name, kept as bytes in its row.
//   admin lib    -.
//   request      -.
//   registry     -.
//   status       -.
//   files        fsmlist: FSMLIST_NAME_SIZE - 1 (255) a name, a line of
//                CFG_LINE_BYTES; FsmListAddIfAbsent keeps the first 255.
//
// Disk and label name
//   window       labeler's Make Label: the label name typed.
//   admin lib    DiskInfo label: 255 (cut to the record).
//   request      name-server disk record (ns_disk_t) label: 255.
//   registry     filter driver's drive list: FILTER_DRIVE_NAME_MAX.
//   status       -.
//   files        on-disk label block name: LB_NAME_SIZE - 1 (255);
//                configuration file disk names: CONFIG_NAME_MAX.
//
// Quota user and group
//   window       console Quota pages: NAME_QUOTA_MAX, refused in words.
//   admin lib    HYAdmin_Get/SetUser/GroupQuota: the request's name, a
//                longer one cut to 255 by the library.
//   request      quota request (13), name to the end of the request:
//                NAME_QUOTA_MAX and its terminator.
//   registry, status, files  -.
//
// Configuration and disk-type names
//   window       labeler wizard: the configuration record's names,
//                CFGREC_ELEM_NAME_MAX (254).
//   admin lib    configuration wrappers: CONFIG_NAME_MAX.
//   request      FSM disk records (request 1): 255 texts; stripe-group name
//                in a stripe-group status reply: 255.
//   registry     -.
//   status       -.
//   files        configuration file: CONFIG_NAME_MAX a name.
//
// Name-server entry (an FSM or service the name server lists)
//   window       console tree and panes: the entry's name as bytes.
//   admin lib    FsmEntry, ServiceEntry, LocalFsmEntry name: 255.
//   request      name-server record name at 40: NAME_WIRE_MAX.
//   registry, status, files  -.
//
// Everything here is constant; any thread may use it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

// Longest name a name-server record carries in its 256-byte name field (an
// FSM's or file system's name, a host name in a reply).
constexpr size_t NAME_WIRE_MAX = 255;
// Longest host name the administration library keeps for a connection.
constexpr size_t NAME_HOST_MAX = 255;
// Longest user or group name a quota request carries whole.
constexpr size_t NAME_QUOTA_MAX = 255;

// Whether name (not null) has at most max characters.
inline bool name_fits(const char* name, size_t max) {
  return name != nullptr && strnlen(name, max + 1) <= max;
}

// The refusal of a name longer than its layer carries, in the words every
// entry point uses: "<what> is too long (at most <max> characters)".
inline std::string name_too_long_text(const char* what, size_t max) {
  return std::string(what) + " is too long (at most " + std::to_string(max) + " characters)";
}
