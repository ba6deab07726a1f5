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
//   window       console File System Name dialog (Start, Activate, Stop):
//                NAME_WIRE_MAX, a longer one (or one holding a NUL)
//                refused in words (name_bytes_fit), the dialog kept open; a name from the tree or the current FSM is kept
//                and sent as its bytes. Labeler wizard field: 255, a
//                longer one (or one holding a NUL) refused in words
//                (name_bytes_fit), then its characters and the install
//                limit (config_name_installable), in the library's words. Client mount
//                sheet: the record's Fsname row, 255 (validation refuses).
//                Client file-system list: a row keeps its file system's name
//                as bytes beside its display text.
//   admin lib    every call that takes one (admin_name_fits): NAME_WIRE_MAX.
//                FSM control (HYAdmin_FSMStart, Activate, Stop, StopByHost,
//                StartAndWait, StopAndWait): a longer one refused with -1 and
//                "File system name is too long (at most 255 characters)"
//                before anything is sent. Locate, search and
//                WaitForStoppedFsm: -1 (search: the text in err; the others
//                trace it), never "not found" or "stopped". FSM connection
//                slots (HYAdmin_FSMConnect): ADMIN_NAME_SIZE - 1 (255), an
//                FsmEntry whose name fills its field refused with -38.
//                Configuration wrappers: CONFIG_FSNAME_MAX.
//   request      name-server record, name at 40 (start, stop, activate,
//                locate, name to id): NAME_WIRE_MAX, a longer one refused
//                before any exchange. File-system list (command 39): 64 an
//                entry, the reply's whole field (one that fills it has no
//                terminator).
//   registry     Fstab value Fsname: MNT_TEXT_SIZE - 1 (255), validation
//                refuses more. The Fstab subkey of a record mounted on a
//                folder is named by the first 31 characters of the name
//                (what the record's fstab_key holds; FstabSubkeyName), the
//                name itself kept whole in Fsname: a name whose first 31
//                characters name another file system's subkey is refused
//                (183). Mount request to the client driver: 255, its
//                record's field.
//   status       FsStatus name: FSSTATUS_NAME_SIZE - 1 (255); FsStatusQuery
//                refuses a longer name (38). NT device "\Device\HyfsDisk_
//                <name>": FSSTATUS_DEVICE_SIZE - 1, a 255-character name's
//                whole. The mount request's answer (128 bytes) is used only
//                where the status has no device.
//   files        "<name>.cfg" in config: CONFIG_FSNAME_MAX (configuration
//                library). FSM list file: FSMLIST_NAME_SIZE - 1 (255) a name;
//                FsmListAddIfAbsent keeps the first 255 characters.
//
// Host name
//   window       console Connect to and File System Name dialogs:
//                NAME_HOST_MAX, a longer one (or one holding a NUL) refused
//                in words; the console's host is kept as its bytes. Client
//                name-server dialog: NAME_HOST_MAX an entry typed, a longer
//                one (or one holding a NUL) refused in words; entries read
//                from the file are kept whole, as their bytes.
//   admin lib    connection slot host (HYAdmin_NSConnect): ADMIN_NAME_SIZE -
//                1 (255), a longer one refused with -38 and "Host name is
//                too long (at most 255 characters)" before a slot is taken;
//                FSM control refuses it with -1 and the same words.
//                FSMHostname, GetHostFromIp: 255 out.
//   request      resolved by the system (a DNS name is at most 253); the host
//                name of an address (command 37) and its cache: 255.
//   registry     FsmPortMapperIp: read into FSM_PMAP_HOST_SIZE bytes
//                (NAME_HOST_MAX and the terminator) by every caller of
//                FsmGetPortMapperHost; a longer value gives -1, never this
//                computer's name in its place.
//   status       -.
//   files        fsnameservers: one entry a line, as long as the line
//                database writes a line (CFG_LINE_BYTES).
//
// Mount point (drive letter or folder)
//   window       client Mount Point page: the record's MntPoint row, 255.
//   admin lib    -.
//   request      mount request to the client driver: 255, its record's text.
//   registry     Fstab value MntPoint: MNT_TEXT_SIZE - 1 (255); validation
//                refuses more (38), and a folder whose canonical form (links
//                followed) is longer than MNT_FOLDER_MAX (38).
//   status       FsStatus mount_points and MntOwnerStatus mount_points: a
//                multi-string of MNT_MOUNT_POINTS_SIZE bytes, every mount
//                point of a volume in its canonical form, which holds every
//                drive letter and three folders the checks accept; a longer
//                list keeps its first entries whole. Whether a mount point
//                is a file system's own is asked of the volume table.
//   files        -.
//
// FSM list entry
//   window       FSM list editor: the entry's name, kept as bytes in its row.
//   admin lib    -.
//   request      -.
//   registry     -.
//   status       -.
//   files        fsmlist: FSMLIST_NAME_SIZE - 1 (255) a name, in a line of
//                CFG_LINE_BYTES; a longer line is refused.
//
// Disk and label name
//   window       console tree: a label's display text only. Labeler's Make
//                Label: the record's name field, a longer name (or one
//                holding a NUL) refused in words (name_bytes_fit).
//   admin lib    DiskInfo label: 255, the record's field.
//   request      name-server disk record (ns_disk_t) label: 255.
//   registry     filter driver's drive list: FILTER_DRIVE_NAME_MAX a name.
//   status       -.
//   files        on-disk label block name: LB_NAME_SIZE - 1 (255);
//                configuration file disk names: CONFIG_NAME_MAX.
//
// Quota user and group
//   window       console Quota pages: NAME_QUOTA_MAX, a longer one (or one
//                holding a NUL) refused in words ("... failed: User name is
//                too long ...", "... contains a NUL character").
//   admin lib    HYAdmin_Get/SetUser/GroupQuota, ListUserQuotas: 255, a
//                longer name (for the list, a record's name that fills its
//                field) refused with 38 before anything is sent.
//   request      quota request (13), the name to the end of the request:
//                NAME_QUOTA_MAX and its terminator; a name without one in
//                the field, sent or in a reply, refused with 38 (FsmQuota).
//   registry, status, files  -.
//
// Configuration and disk-type names
//   window       labeler wizard: the configuration record's element names,
//                CFGREC_ELEM_NAME_MAX (255, every name a file carries),
//                whole; the record's file-system name from a loaded
//                configuration, CFGREC_NAME_SIZE - 1 (255), whole.
//   admin lib    configuration wrappers: CONFIG_NAME_MAX.
//   request      FSM disk records (request 1): 256 a text; a stripe group's
//                name in its status reply: 256 (the reply's whole field; one
//                that fills it has no terminator, and the exported records
//                StripeGroupInfo and FsmDiskInfo carry it so).
//   registry     -.
//   status       -.
//   files        configuration file: CONFIG_NAME_MAX a name.
//
// Name-server entry (an FSM or service the name server lists)
//   window       console tree and panes: the entry's name as bytes beside
//                its display text.
//   admin lib    FsmEntry, ServiceEntry, LocalFsmEntry name: NAME_REPLY_MAX,
//                the whole field (a name that fills it has no terminator and
//                is read with strnlen); ProxyConnection name: NAME_REPLY_MAX,
//                ended by the byte after the field. Locate compares the
//                whole field, so a 256-byte name never matches its 255-byte
//                prefix; HYAdmin_FSMConnect refuses an entry whose name
//                fills its field (-38, "File system name is too long").
//   request      name-server record name at 40: NAME_WIRE_MAX sent;
//                NAME_REPLY_MAX read from a reply (pm_msg_decode), and from a
//                proxy connection's name at 376, whole.
//   registry, status, files  -.
//
// Everything here is constant; any thread may use it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

// Longest name a request carries in the name-server record's 256-byte name
// field (an FSM's or file system's name), its terminator after it.
constexpr size_t NAME_WIRE_MAX = 255;
// Longest name a reply carries in that field: all of it, without a
// terminator when it is full.
constexpr size_t NAME_REPLY_MAX = 256;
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

// The refusal of a name that holds a NUL byte: "<what> contains a NUL
// character".
inline std::string name_nul_text(const char* what) {
  return std::string(what) + " contains a NUL character";
}

// Whether a name given as its bytes with their length (a window's text) is
// carried whole: no NUL byte, which would end it early in every layer below
// and so name another, and at most max bytes. Otherwise false with the
// refusal in *reason.
inline bool name_bytes_fit(const std::string& bytes, size_t max, const char* what,
                           std::string* reason) {
  if (bytes.find('\0') != std::string::npos) {
    *reason = name_nul_text(what);
    return false;
  }
  if (bytes.size() > max) {
    *reason = name_too_long_text(what, max);
    return false;
  }
  return true;
}
