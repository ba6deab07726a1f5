// Loading configuration files into records through the run-time loader, and
// the HA count over the configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "common/base/settings.h"
#include "labelcore_env.h"
#include "labeler/cfgrecord.h"
#include "labeler/cfgrecwriter.h"
#include "server/cfgtables.h"
#include "support/unloadable_configs.h"
#include "winsim/msgbox.h"
#include "winsim/paths.h"
#include "winsim/status.h"

namespace {

using labeltest::config_dir;
using labeltest::new_record;
using labeltest::RecordPtr;
using labeltest::write_file;

const char kBasic[] =
    "FsBlockSize 16K\n"
    "JournalSize 16M\n"
    "InodeCacheSize 8192\n"
    "MaxConnections 40\n"
    "FileLocks Yes\n"
    "Quotas Yes\n"
    "WindowsSecurity No\n"
    "XrRootDir /srv/xr\n"
    "[DiskType dt]\nSectors 20000000\nSectorSize 512\n"
    "[Disk d0]\nType dt\nDeviceName PhysicalDrive3\n"
    "[Disk d1]\nType dt\nStatus DOWN\n"
    "[Disk d2]\nType dt\n"
    "[StripeGroup meta]\nMetadata Yes\nJournal Yes\nExclusive Yes\nNode d0 0\n"
    "[StripeGroup data]\nWrite Disabled\nStripeBreadth 32\nMultiPathMethod Balance\n"
    "Node d1 0\nNode d2 1\n";

int g_hook_calls = 0;

class Load : public labeltest::LabelCoreTest {
 protected:
  winsim::ScriptedMessageBoxSink sink_;
  winsim::ScopedMessageBoxSink scope_{&sink_};

  RecordPtr load(const char* name, const std::string& text, int* rc, std::string* msg) {
    std::string path = config_dir() + "/" + name;
    write_file(path, text);
    return load_file(path, rc, msg);
  }
  RecordPtr load_file(const std::string& path, int* rc, std::string* msg) {
    RecordPtr r = new_record();
    snprintf(r->path, sizeof r->path, "%s", path.c_str());
    char buf[512];
    *rc = cfgrec_load(r.get(), buf, sizeof buf);
    *msg = buf;
    return r;
  }
};

TEST_F(Load, CopiesTheRunTimeValuesAndTables) {
  g_hook_calls = 0;
  cfgrec_set_loaded_hook([] { ++g_hook_calls; });
  int rc;
  std::string msg;
  RecordPtr r = load("fs1.cfg", kBasic, &rc, &msg);
  ASSERT_EQ(rc, 0) << msg;
  EXPECT_EQ(msg, "");
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_STREQ(r->name, "fs1");
  EXPECT_STREQ(lib_settings.fs_name, "fs1");

  const CfgRecGlobals& g = r->g;
  EXPECT_EQ(g.FsBlockSize, 16384);
  EXPECT_EQ(g.JournalSize, 16 << 20);  // blocks x block size
  EXPECT_EQ(g.InodeCacheSize, 8192);
  EXPECT_EQ(g.MaxConnections, 40);
  EXPECT_EQ(g.FileLocks, 1);
  EXPECT_EQ(g.Quotas, 1);
  EXPECT_EQ(g.WindowsSecurity, 0);
  EXPECT_EQ(g.GlobalSuperUser, 0);  // the language's default, not the record's
  EXPECT_STREQ(g.XrRootDir, "/srv/xr");
  // Without InodeExpand keywords the record keeps 0, whatever the loader's
  // defaults are.
  EXPECT_EQ(InodeExpandMin, 8u);
  EXPECT_EQ(g.InodeExpandMin, 0);
  EXPECT_EQ(g.InodeExpandInc, 0);
  EXPECT_EQ(g.InodeExpandMax, 0);
  EXPECT_EQ(g.HaFsType, 0);
  // Withdrawn settings: the loader's reset values.
  EXPECT_EQ(g.AttrTokenSize, 4096);
  EXPECT_EQ(g.Mbufs, 32);

  ASSERT_EQ(cfgrec_dtype_count(r->disk_types), 1);
  EXPECT_EQ(r->disk_types->sectors, 20000000);
  EXPECT_EQ(r->disk_types->sector_size, 512);
  ASSERT_EQ(cfgrec_disk_count(r->disks), 3);
  CfgRecDisk* d0 = cfgrec_disk_find(r->disks, "d0");
  ASSERT_NE(d0, nullptr);
  EXPECT_STREQ(d0->type_name, "dt");
  ASSERT_NE(d0->device_names, nullptr);
  EXPECT_STREQ(d0->device_names->text, "PhysicalDrive3");
  EXPECT_EQ(d0->used, 1);
  // The file's DOWN is not carried over.
  EXPECT_EQ(cfgrec_disk_find(r->disks, "d1")->status, 0);

  ASSERT_EQ(cfgrec_sg_count(r->stripe_groups), 2);
  CfgRecStripeGroup* meta = cfgrec_sg_find(r->stripe_groups, "meta");
  CfgRecStripeGroup* data = cfgrec_sg_find(r->stripe_groups, "data");
  ASSERT_TRUE(meta && data);
  EXPECT_EQ(meta->MetaData, 1);
  EXPECT_EQ(meta->Journal, 1);
  EXPECT_EQ(meta->Exclusive, 1);
  EXPECT_EQ(meta->part_constant, 8);
  EXPECT_EQ(data->Write, 0);
  EXPECT_EQ(data->Read, 1);
  EXPECT_EQ(data->StripeBreadth, 32);
  EXPECT_EQ(data->MultiPathMethod, CFGREC_MP_ROTATE);  // not carried by a load
  EXPECT_STREQ(data->nodes->text, "d1");
  EXPECT_STREQ(data->nodes->next->text, "d2");

  uint32_t code = 0;
  char text[256];
  EXPECT_EQ(cfgrec_validate(r.get(), CFGREC_PART_ALL, &code, sizeof text, text), 1) << text;
}

TEST_F(Load, ExplicitExpansionAndHaType) {
  int rc;
  std::string msg;
  std::string text = std::string("HaFsType HaUnmanaged\nInodeExpandMin 16\nInodeExpandInc 64\n"
                                 "InodeExpandMax 4096\n") +
                     kBasic;
  RecordPtr r = load("fs2.cfg", text, &rc, &msg);
  ASSERT_EQ(rc, 0) << msg;
  EXPECT_EQ(r->g.HaFsType, CFGREC_HA_UNMANAGED);
  EXPECT_EQ(r->g.InodeExpandMin, 16);
  EXPECT_EQ(r->g.InodeExpandInc, 64);
  EXPECT_EQ(r->g.InodeExpandMax, 4096);
}

TEST_F(Load, WrittenRecordLoadsBackEqual) {
  int rc;
  std::string msg;
  RecordPtr first = load("fs3.cfg", kBasic, &rc, &msg);
  ASSERT_EQ(rc, 0) << msg;
  first->g.ThreadPoolSize = 48;
  first->g.Debug = 0x20;
  std::string path = config_dir() + "/fs4.cfg";
  ASSERT_EQ(cfgrec_write(first.get(), path.c_str()), 0);

  RecordPtr second = new_record();
  strcpy(second->path, path.c_str());
  char buf[512];
  ASSERT_EQ(cfgrec_load(second.get(), buf, sizeof buf), 0) << buf;
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, first.get(), second.get()), 0);
  EXPECT_STREQ(second->name, "fs4");
}

// Names are kept whole, as long as a file carries them: the file system's
// name from the file name, and element names of 255 characters, which the
// writer then writes back unchanged.
TEST_F(Load, LongNamesAreKeptWhole) {
  const std::string fs(150, 'f');
  const std::string disk = std::string(254, 'd') + "1";
  const std::string group = std::string(254, 'g') + "1";
  const std::string text = "[DiskType dt]\nSectors 20000000\nSectorSize 512\n[Disk " + disk +
                           "]\nType dt\n[StripeGroup " + group +
                           "]\nMetadata Yes\nJournal Yes\nNode " + disk + " 0\n";
  int rc;
  std::string msg;
  RecordPtr first = load((fs + ".cfg").c_str(), text, &rc, &msg);
  ASSERT_EQ(rc, 0) << msg;
  EXPECT_EQ(std::string(first->name), fs);
  ASSERT_NE(first->disks, nullptr);
  EXPECT_EQ(std::string(first->disks->name), disk);
  ASSERT_NE(first->stripe_groups, nullptr);
  EXPECT_EQ(std::string(first->stripe_groups->name), group);
  ASSERT_NE(first->stripe_groups->nodes, nullptr);
  EXPECT_EQ(std::string(first->stripe_groups->nodes->text), disk);

  const std::string path = config_dir() + "/again.cfg";
  ASSERT_EQ(cfgrec_write(first.get(), path.c_str()), 0);
  RecordPtr second = load_file(path, &rc, &msg);
  ASSERT_EQ(rc, 0) << msg;
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, first.get(), second.get()), 0);
  EXPECT_EQ(std::string(second->disks->name), disk);
}

// A record at its own perfect-fit limit, 32768 blocks of 512K (16G), is
// written and loads back with that value.
TEST_F(Load, PerfectFitAtTheRecordsLimitLoadsBack) {
  int rc;
  std::string msg;
  RecordPtr first = load("fs5.cfg", kBasic, &rc, &msg);
  ASSERT_EQ(rc, 0) << msg;
  first->g.FsBlockSize = 512 * 1024;
  first->g.JournalSize = 64 << 20;
  first->g.PerfectFitSize = 32768;
  unsigned code = 0;
  char why[256] = "";
  ASSERT_EQ(cfgrec_validate(first.get(), CFGREC_PART_GLOBALS, &code, sizeof why, why), 1) << why;
  std::string path = config_dir() + "/fs6.cfg";
  ASSERT_EQ(cfgrec_write(first.get(), path.c_str()), 0);

  RecordPtr second = new_record();
  strcpy(second->path, path.c_str());
  char buf[512];
  ASSERT_EQ(cfgrec_load(second.get(), buf, sizeof buf), 0) << buf;
  EXPECT_EQ(second->g.PerfectFitSize, 32768);
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, first.get(), second.get()), 0);
}

// Inode-expansion values of a record at every block size, among them those
// whose bytes are 32K, 128K and 8M (8, 32 and 2048 blocks of 4K; 2, 8 and 512
// of 16K; ...), the language's old default set that a load resets: written
// and loaded back, the record and the server's run-time values (with the
// Inode Delete Max default, ten times the maximum) hold the record's values.
TEST_F(Load, ExpansionValuesLoadBackAtEveryBlockSize) {
  int rc;
  std::string msg;
  RecordPtr base = load("fs7.cfg", kBasic, &rc, &msg);
  ASSERT_EQ(rc, 0) << msg;
  const int64_t kSets[][3] = {{32768, 131072, 8388608}, {8 * 4096, 32 * 4096, 2048 * 4096},
                              {65536, 65536, 1 << 24}};
  for (int32_t bs = 4096; bs <= 512 * 1024; bs *= 2) {
    for (const auto& set : kSets) {
      // Each set given in bytes, as blocks of this size.
      if (set[0] % bs != 0 || set[1] % bs != 0 || set[2] % bs != 0) continue;
      const int64_t mn = set[0] / bs, inc = set[1] / bs, mx = set[2] / bs;
      SCOPED_TRACE("block size " + std::to_string(bs) + ": " + std::to_string(mn) + ", " +
                   std::to_string(inc) + ", " + std::to_string(mx));
      RecordPtr r = new_record();
      ASSERT_EQ(cfgrec_copy(r.get(), base.get()), 0);
      r->g.FsBlockSize = bs;
      r->g.JournalSize = 64 << 20;
      r->g.InodeExpandMin = mn;
      r->g.InodeExpandInc = inc;
      r->g.InodeExpandMax = mx;
      char why[256] = "";
      ASSERT_EQ(cfgrec_validate(r.get(), CFGREC_PART_ALL, nullptr, sizeof why, why), 1) << why;
      std::string path = config_dir() + "/fs8.cfg";
      ASSERT_EQ(cfgrec_write(r.get(), path.c_str()), 0);

      RecordPtr back = new_record();
      strcpy(back->path, path.c_str());
      char buf[512];
      ASSERT_EQ(cfgrec_load(back.get(), buf, sizeof buf), 0) << buf;
      EXPECT_EQ(back->g.InodeExpandMin, mn);
      EXPECT_EQ(back->g.InodeExpandInc, inc);
      EXPECT_EQ(back->g.InodeExpandMax, mx);
      EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, r.get(), back.get()), 0);

      set_fs_name("fs8");
      ASSERT_EQ(cfg_load_path(CFG_MODE_SERVER, path.c_str(), nullptr, nullptr), 0);
      EXPECT_EQ(InodeExpandMin, static_cast<uint64_t>(mn));
      EXPECT_EQ(InodeExpandInc, static_cast<uint64_t>(inc));
      EXPECT_EQ(InodeExpandMax, static_cast<uint64_t>(mx));
      EXPECT_EQ(InodeDeleteMax, 10 * static_cast<uint64_t>(mx));
    }
  }
}

TEST_F(Load, Failures) {
  RecordPtr r = new_record();
  char buf[256];
  std::string missing = config_dir() + "/none.cfg";
  strcpy(r->path, missing.c_str());
  EXPECT_EQ(cfgrec_load(r.get(), buf, sizeof buf), W_ENOENT);
  EXPECT_EQ(std::string(buf), "Failed to open '" + winsim::backslashed(missing) + "'");

  // The name is checked before anything is built from it.
  const std::string before = lib_settings.fs_name;
  strcpy(r->path, (config_dir() + "/bad name.cfg").c_str());
  write_file(r->path, kBasic);
  EXPECT_EQ(cfgrec_load(r.get(), buf, sizeof buf), W_EINVAL);
  EXPECT_STREQ(buf, "Invalid file system name 'bad name'");
  EXPECT_EQ(lib_settings.fs_name, before);

  int rc;
  std::string msg;
  load("broken.cfg", "FsBlockSize Yes\n", &rc, &msg);
  EXPECT_EQ(rc, -1);
  std::string head =
      "Error parsing file '" + winsim::backslashed(config_dir() + "/broken.cfg") + "'.\n\n";
  EXPECT_EQ(msg.substr(0, head.size()), head);
  EXPECT_GT(msg.size(), head.size());

  // A name held by a FIFO (or a folder) is refused at once: the load waits
  // for no writer.
  const std::string fifo = config_dir() + "/fifo.cfg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  strcpy(r->path, fifo.c_str());
  EXPECT_EQ(cfgrec_load(r.get(), buf, sizeof buf), W_EINVAL);
  EXPECT_EQ(std::string(buf), "Failed to open '" + winsim::backslashed(fifo) + "'");
  unlink(fifo.c_str());

  // A short message buffer is filled, not overrun.
  char small[8];
  strcpy(r->path, missing.c_str());
  EXPECT_EQ(cfgrec_load(r.get(), small, sizeof small), W_ENOENT);
  EXPECT_STREQ(small, "Failed ");
}

TEST_F(Load, ScanCountsHaNonHaAndBroken) {
  std::string ha = std::string("HaFsType HaUnmanaged\n") + kBasic;
  write_file(config_dir() + "/a.cfg", kBasic);
  write_file(config_dir() + "/b.cfg", ha);
  write_file(config_dir() + "/c.cfg", ha);
  // Not configuration files by name: never loaded, even though broken.
  write_file(config_dir() + "/fs1.cfg.bak", "junk junk\n");
  write_file(config_dir() + "/a.cfg.cfg", "junk junk\n");
  write_file(config_dir() + "/notes.txt", "junk junk\n");
  int h = -1, n = -1, b = -1;
  cfgrec_scan_dir(&h, &n, &b);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(sink_.count(), 0u);

  // HaShared and HaManaged count as broken without a box; an unloadable
  // file as broken with one.
  write_file(config_dir() + "/d.cfg", std::string("HaFsType HaShared\n") + kBasic);
  write_file(config_dir() + "/e.cfg", std::string("HaFsType HaManaged\n") + kBasic);
  write_file(config_dir() + "/f.cfg", "FsBlockSize Yes\n");
  write_file(config_dir() + "/bad name.cfg", kBasic);
  cfgrec_scan_dir(&h, &n, &b);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(b, 4);
  ASSERT_EQ(sink_.count(), 2u);
  for (const auto& call : sink_.calls()) {
    EXPECT_EQ(call.caption, "Halcyra");
    EXPECT_EQ(call.type & MB_ICONMASK, MB_ICONSTOP);
  }
  std::string texts = sink_.calls()[0].text + "|" + sink_.calls()[1].text;
  EXPECT_NE(texts.find("Could not load configuration for 'f'\n\nError parsing file '"),
            std::string::npos)
      << texts;
  EXPECT_NE(texts.find("Could not load configuration for 'bad name'\n\nInvalid file system name"),
            std::string::npos)
      << texts;
}

// Good, broken and unloadable files in one folder: the scan loads every one,
// counts each and shows one box per file it cannot load, naming it.
TEST_F(Load, ScanWalksAMixedFolderToTheEnd) {
  write_file(config_dir() + "/good.cfg", kBasic);
  write_file(config_dir() + "/broken.cfg", "FsBlockSize Yes\n");
  const auto unloadable = xrfs_test::unloadable_configs();
  for (const auto& c : unloadable) write_file(config_dir() + "/" + c.name + ".cfg", c.text);
  write_file(config_dir() + "/good2.cfg", kBasic);
  // A spare disk type without sectors leaves the file loadable.
  write_file(config_dir() + "/spare.cfg", std::string(kBasic) + "[DiskType spare]\n");
  int h = -1, n = -1, b = -1;
  cfgrec_scan_dir(&h, &n, &b);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(b, static_cast<int>(1 + unloadable.size()));
  ASSERT_EQ(sink_.count(), 1 + unloadable.size());
  std::string texts;
  for (const auto& call : sink_.calls()) texts += call.text + "|";
  EXPECT_NE(texts.find("Could not load configuration for 'broken'\n\n"), std::string::npos);
  for (const auto& c : unloadable) {
    EXPECT_NE(texts.find("Could not load configuration for '" + std::string(c.name) + "'\n\n"),
              std::string::npos)
        << c.name << "\n" << texts;
  }
}

// Every name the configuration library installs names a file the labeler
// loads, counts and writes: a file system installed under a long name never
// becomes a broken configuration that refuses every new one.
TEST_F(Load, EveryInstallableNameLoadsAndWrites) {
  config_context* ctx = nullptr;
  ASSERT_EQ(config_context_new(&ctx, CONFIG_MSG_ERROR), 0);
  const std::string name(CONFIG_FSNAME_INSTALL_MAX, 'n');
  EXPECT_EQ(config_name_installable(ctx, name.c_str()), 0);
  config_context_free(ctx);
  const std::string path = config_dir() + "/" + name + ".cfg";
  write_file(path, kBasic);
  int h = -1, n = -1, b = -1;
  cfgrec_scan_dir(&h, &n, &b);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(sink_.count(), 0u) << (sink_.count() ? sink_.calls()[0].text : "");

  int rc;
  std::string msg;
  RecordPtr first = load_file(path, &rc, &msg);
  ASSERT_EQ(rc, 0) << msg;
  EXPECT_EQ(std::string(first->name), name);
  EXPECT_EQ(std::string(first->path), path);
  first->g.ThreadPoolSize = 48;
  ASSERT_EQ(cfgrec_write(first.get(), path.c_str()), 0);
  EXPECT_EQ(std::string(first->path), path);
  RecordPtr second = load_file(path, &rc, &msg);
  ASSERT_EQ(rc, 0) << msg;
  EXPECT_EQ(cfgrec_compare(CFGREC_PART_ALL, first.get(), second.get()), 0);
  unlink(path.c_str());
}

TEST_F(Load, LoadFileCountsOneName) {
  write_file(config_dir() + "/one.cfg", kBasic);
  int h = 0, n = 0, b = 0;
  cfgrec_load_file("one", &h, &n, &b);
  EXPECT_EQ(n, 1);
  cfgrec_load_file("two", &h, &n, &b);  // no such file
  EXPECT_EQ(b, 1);
  ASSERT_EQ(sink_.count(), 1u);
  // The path the scan builds from the root, in one form whatever the root's.
  EXPECT_EQ(sink_.calls()[0].text.rfind("Could not load configuration for 'two'\n\nFailed to open '" +
                                            winsim::backslashed(config_dir()) + "\\two.cfg'\n",
                                        0),
            0u)
      << sink_.calls()[0].text;
  cfgrec_load_file("..\\x", &h, &n, &b);  // never becomes a path
  EXPECT_EQ(b, 2);
  EXPECT_EQ(sink_.calls()[1].text.rfind("Could not load configuration for '..\\x'\n\nInvalid file system name", 0),
            0u);
}

}  // namespace
