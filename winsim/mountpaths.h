// Mount-point paths: one canonical form for a folder that a volume can be
// mounted on, and the one way from a mount point to its host folder.
//
// A mount point lies on a drive: a letter, a colon and a backslash ("X:" alone
// is the same root), then folder names separated by backslashes. Its
// canonical form keeps the letter and the names as spelled, drops "." parts
// and empty ones (repeated and trailing backslashes) and lets ".." take away
// the name before it: "c:\Mnt\.\zz\..\a\" is "c:\Mnt\a", "C:\" stays "C:\".
// Two mount points name the same folder when their canonical forms are equal
// ignoring case (ASCII letters), as on the platform; a drive's root is only
// ever the same as that drive's root. A path without a drive
// letter (rooted "\x", relative "x\y", drive-relative "C:x"), with a forward
// slash, or with a ".." above its drive's root has no canonical form: it is
// not a mount point on this machine.
//
// A link on the host (the counterpart of a junction) is another name of the
// folder it leads to: where an existing name of the path is a link to a
// folder in a drive's folder, the canonical form goes on from that folder's
// own path ("C:\L\a" is "C:\Mnt\a" while C:\L leads to C:\Mnt). A link to
// a folder outside every drive's folder leaves the machine: a path through
// it has no canonical form. A link to nothing (a dead mount folder) is a
// name like any other.
//
// mount_point_host_path is the mapper every mount-point folder goes through:
// its result always lies in a drive's folder under the host folder, links
// followed, never elsewhere on the host (host_path, which other callers use, passes POSIX and
// relative paths through). A name that exists on the host under another case
// resolves to that entry, so a folder has one host folder whatever case its
// name is typed in; when several entries differ only in case, the first in
// byte order is taken.
//
// The forms and comparisons look at the host's folders for the names that
// exist (their case and their links); mount_point_is_drive_root looks at the
// text alone. Any thread may call them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace winsim {

// The canonical form of a mount point. Returns false and sets the last error
// to ERROR_PATH_NOT_FOUND when the path is not on a drive (see above).
bool mount_point_canonical(std::string_view path, std::string* out);

// Whether two mount points name the same folder: their keys are equal.
bool mount_point_same(std::string_view a, std::string_view b);

// What mount_point_same compares, for a caller that compares one mount point
// with many (it canonicalises each text once):
//   - a drive's root in any spelling ("E:", "e:\.") is that drive, told by
//     its text alone, without reading any folder: a drive letter never equals
//     a folder, even a folder that is a link to a drive's root;
//   - a folder is its canonical form, ignoring case;
//   - a text without a canonical form matches only itself, ignoring case and
//     one trailing backslash, so that a record stored in such a form still
//     finds itself.
std::string mount_point_key(std::string_view path);

// The keys and canonical forms of many mount points, for one pass of
// comparisons (a caller's loop over a table or a list): a folder their walks
// pass through is listed once for the whole pass, so comparing one mount
// point with n others costs what the n texts and the folders hold, not n
// listings of a folder of n entries. What a pass has listed is not listed
// again: make one object per pass, not one for ever. One thread at a time.
class MountPointKeys {
 public:
  MountPointKeys();
  ~MountPointKeys();
  MountPointKeys(const MountPointKeys&) = delete;
  MountPointKeys& operator=(const MountPointKeys&) = delete;

  // As mount_point_key.
  std::string key(std::string_view path);
  // As mount_point_canonical, without setting the last error.
  bool canonical(std::string_view path, std::string* out);

  struct Listings;

 private:
  std::unique_ptr<Listings> listings_;
};

// Whether path is the folder mount_point or lies below it (whole names
// compared: "C:\Mnt\ab" is not below "C:\Mnt\a"). False when either has no
// canonical form.
bool mount_point_contains(std::string_view mount_point, std::string_view path);

// The host folder of a mount point: <host>/drives/<letter>/<names>. Returns
// false (last error ERROR_PATH_NOT_FOUND) for a path without a canonical form.
bool mount_point_host_path(std::string_view path, std::string* out);

// Whether the text names a drive's root in any spelling ("E:", "e:\",
// "E:\.", "E:\\", "E:\a\..\"): the root is the drive, not a folder on it.
bool mount_point_is_drive_root(std::string_view path);

}  // namespace winsim
