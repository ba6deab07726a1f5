// A second program on the labeler's disks: labels or unlabels a device of a
// device map through the disk library, as another labeler on the same host
// would, in a process of its own.
//
//   xrlabel_disk_peer MAP label DEVICE NAME SECTORS [PAUSE]
//   xrlabel_disk_peer MAP unlabel DEVICE
//
// MAP is a device-map text (winsim/devmap.h) whose LUNs are image files, so
// that what this process writes the test's process reads. As a labeler, it
// holds the LUN and the host's label changes (disks/lunlock.h,
// label_change_hold) from before it reads the label to the end of its
// write. PAUSE names a FIFO: after reading the label (its check) it
// waits there for one byte before it builds and writes, the LUN held, so a
// test can act in that window. When XRLABEL_PEER_WAITING names a file, it
// is made when the LUN is found held by another process before the hold is
// waited for (the wait tries the lock again and again, which no other
// process sees). Exit status 0 when the write succeeded, 1 when it failed,
// 2 for a bad command line or map.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/settings.h"
#include "disks/dvhinfo.h"
#include "disks/label.h"
#include "disks/labelbuild.h"
#include "disks/lunlock.h"
#include "winsim/devmap.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  lib_settings.program_name = "xrlabel_disk_peer";
  std::string why;
  if (winsim::devmap_load_file(argv[1], &why) != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], why.c_str());
    return 2;
  }
  const bool label = std::strcmp(argv[2], "label") == 0;
  if (!label && std::strcmp(argv[2], "unlabel") != 0) return 2;
  if (label && argc < 6) return 2;
  dvhinfo d;
  std::memset(&d, 0, sizeof d);
  d.flags = DVH_ACTIVE;
  std::snprintf(d.devname, sizeof d.devname, "%s", argv[3]);
  std::snprintf(d.cfgname, sizeof d.cfgname, "%s", argv[3]);
  if (XrOpen_Device(&d, 0, nullptr) != 0) return 1;
  if (const char* note = std::getenv("XRLABEL_PEER_WAITING")) {
    const int fd = open(lun_label_lock_path(d).c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) close(open(note, O_WRONLY | O_CREAT, 0600));
    if (fd >= 0) close(fd);
  }
  label_change_hold hold;
  if (hold.take(d) != 0) return 1;
  label_buffers* b = label_buffers_alloc();
  label_buffers* work = label_buffers_alloc();
  int rc = 1;
  if (b && work && XrReadLabel(&d, b, 0, nullptr) == 0) {
    d.voltype = XrAnalyzeLabel(&d, b, 0);
    if (label && argc > 6) {
      const int fifo = open(argv[6], O_RDONLY);
      char byte = 0;
      if (fifo < 0 || read(fifo, &byte, 1) != 1) return 2;
      close(fifo);
    }
    if (label) {
      int64_t limit = 0;
      const int type = d.voltype == 7 || d.voltype == 8 ? d.voltype : 0;
      if (XrBuildLabel(b, &d, 16, 0, type, argv[4], std::strtoll(argv[5], nullptr, 10), 1) == 0)
        rc = XrWriteLabel(&d, b, 0, &limit) == 0 ? 0 : 1;
    } else {
      label_buffers_copy(work, b);
      if (XrBuildNullLabel(work, &d) == 0) rc = XrWriteLabel(&d, work, 0, nullptr) == 0 ? 0 : 1;
    }
  }
  XrClose_Device(&d);
  label_buffers_free(b);
  label_buffers_free(work);
  return rc;
}
