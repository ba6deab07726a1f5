// Volume discovery (XrDskVolumes: the implicit scan of every path, label
// read, readability test, filter registration and the volume list) over
// 1,000 labelled image LUNs with two paths each, against `blkid -p` over the
// same 1,000 image files; and the same discovery over 125 LUNs, whose time
// the 1,000-LUN scan should not exceed by much more than 8 times (linear).
// The image files are sparse files in a scratch folder, labelled once
// (EFI form) through the disk library before the rounds; before every scan
// and every blkid run their cached pages are dropped, so both read the disk.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/harness/bench_table.h"
#include "common/base/settings.h"
#include "disks/diskscan.h"
#include "disks/drivelist.h"
#include "disks/dvhinfo.h"
#include "disks/label.h"
#include "disks/labelbuild.h"
#include "winsim/devmap.h"
#include "winsim/registry.h"

extern char** environ;

namespace {

const char* const kBlkid = "/usr/sbin/blkid";

void quiet_syslog(int, const char*, ...) {}

std::string lun_store(const std::string& dir, int i) {
  return dir + "/lun" + std::to_string(i) + ".img";
}

// The device map of the first n LUNs: LUN i behind PhysicalDrive(2i) on
// port 2 and PhysicalDrive(2i+1) on port 3.
void map_luns(const std::string& dir, int n) {
  winsim::devmap_clear();
  for (int i = 0; i < n; ++i) {
    winsim::LunConfig lun;
    lun.name = "lun" + std::to_string(i);
    lun.store = lun_store(dir, i);
    lun.blocks = 1u << 21;
    lun.serial80 = "SN" + std::to_string(100000 + i);
    char naa[20];
    std::snprintf(naa, sizeof naa, "600A0B80%08X", i);
    lun.naa = naa;
    std::string why;
    if (winsim::devmap_add_lun(lun, &why) != 0) {
      std::fprintf(stderr, "device map: %s\n", why.c_str());
      std::exit(1);
    }
    for (int p = 0; p < 2; ++p) {
      winsim::PathConfig path;
      path.port = 2 + p;
      path.lunno = i & 0xFF;
      path.tgt_designator = p == 0 ? "5005076801000001" : "5005076801000002";
      if (winsim::devmap_add_path("PhysicalDrive" + std::to_string(2 * i + p), lun.name, path,
                                  &why) != 0) {
        std::fprintf(stderr, "device map: %s\n", why.c_str());
        std::exit(1);
      }
    }
  }
}

// Writes an EFI label named XrfsDisk<i> on each LUN through its first path.
void label_luns(int n) {
  for (int i = 0; i < n; ++i) {
    dvhinfo d;
    std::memset(&d, 0, sizeof d);
    d.flags = DVH_ACTIVE;
    std::snprintf(d.devname, sizeof d.devname, "PhysicalDrive%d", 2 * i);
    std::snprintf(d.cfgname, sizeof d.cfgname, "%s", d.devname);
    label_buffers* b = label_buffers_alloc();
    char name[32];
    std::snprintf(name, sizeof name, "XrfsDisk%d", i);
    int64_t limit = 0;
    if (!b || XrOpen_Device(&d, 0, nullptr) != 0 || XrReadLabel(&d, b, 0, nullptr) != 0 ||
        (d.voltype = XrAnalyzeLabel(&d, b, 0), XrBuildLabel(b, &d, 16, 0, 8, name, 0, 1) != 0) ||
        XrWriteLabel(&d, b, 0, &limit) != 0) {
      std::fprintf(stderr, "labelling %s failed\n", d.devname);
      std::exit(1);
    }
    XrClose_Device(&d);
    label_buffers_free(b);
  }
}

// Writes out and drops the cached pages of the first n image files, so that
// both readers start from the disk (the stand-in's LUNs read around the page
// cache, as disks opened without buffering do; blkid reads through it).
void drop_cache(const std::string& dir, int n) {
  for (int i = 0; i < n; ++i) {
    int fd = open(lun_store(dir, i).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

// Seconds of one discovery over the first n LUNs (2n volume records).
double discovery(const std::string& dir, int n) {
  map_luns(dir, n);
  drop_cache(dir, n);
  ns_disk_t* list = nullptr;
  uint32_t checksum = 0;
  const double t0 = xrbench::now_seconds();
  const int added = XrDskVolumes(&list, &checksum);
  const double s = xrbench::now_seconds() - t0;
  volume_list_free(&list);
  if (added != 2 * n) {
    std::fprintf(stderr, "discovery found %d volumes, expected %d\n", added, 2 * n);
    std::exit(1);
  }
  return s;
}

// Seconds of one `blkid -p` over the image files of the first n LUNs.
double blkid(const std::string& dir, int n) {
  std::vector<std::string> args = {kBlkid, "-p"};
  for (int i = 0; i < n; ++i) args.push_back(lun_store(dir, i));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  drop_cache(dir, n);
  const double t0 = xrbench::now_seconds();
  pid_t pid = 0;
  int status = 0;
  if (posix_spawn(&pid, kBlkid, &fa, nullptr, argv.data(), environ) != 0 ||
      waitpid(pid, &status, 0) != pid) {
    std::perror("blkid");
    std::exit(1);
  }
  const double s = xrbench::now_seconds() - t0;
  posix_spawn_file_actions_destroy(&fa);
  // blkid exits 0 when it identified every file, 2 when it found nothing on one.
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2)) {
    std::fprintf(stderr, "blkid ended with status %d\n", status);
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const xrbench::Args args = xrbench::parse_args(argc, argv);
  const int large = args.smoke ? 16 : 1000;
  const int small = large / 8;
  const std::string measure = "disk scan and label read, " + std::to_string(large) +
                              " image LUNs (2 paths each) vs blkid -p";
  const std::string linear = "disk scan, " + std::to_string(large) + " vs " +
                             std::to_string(small) + " LUNs (linear)";
  xrbench::ScratchDir dir("diskscan");
  setenv("XRFS_HOST_DIR", (dir.path() + "/host").c_str(), 1);
  setenv("XRFSROOT", (dir.path() + "/root").c_str(), 1);
  setenv("XRPATHS", "none", 1);
  lib_settings.program_name = "xrlabel";
  lib_hooks.syslog_hook = quiet_syslog;
  // The filter driver's key, so that discovery registers every labelled path.
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_PARENT, 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                      &disposition) != ERROR_SUCCESS) {
    std::fprintf(stderr, "cannot create the filter driver's key\n");
    return 1;
  }
  RegCloseKey(key);
  map_luns(dir.path(), large);
  label_luns(large);

  const bool have_blkid = access(kBlkid, X_OK) == 0;
  xrbench::Row vs_blkid{measure, "ms", xrbench::Goal::AtMost, 0.25, {}, {}};
  xrbench::Row scaling{linear, "ms", xrbench::Goal::AtMost, 8.8, {}, {}};
  for (int i = 0; i < args.reps; ++i) {
    double big, b = 0, little;
    if (i % 2 == 0) {
      big = discovery(dir.path(), large);
      if (have_blkid) b = blkid(dir.path(), large);
      little = discovery(dir.path(), small);
    } else {
      little = discovery(dir.path(), small);
      if (have_blkid) b = blkid(dir.path(), large);
      big = discovery(dir.path(), large);
    }
    vs_blkid.ours.push_back(big * 1e3);
    vs_blkid.anchor.push_back(b * 1e3);
    scaling.ours.push_back(big * 1e3);
    scaling.anchor.push_back(little * 1e3);
  }
  if (have_blkid)
    xrbench::print_row(vs_blkid);
  else
    xrbench::print_skip(measure, "<= 0.25x", "no blkid (util-linux) on this machine");
  xrbench::print_row(scaling);
  winsim::devmap_clear();
  return 0;
}
