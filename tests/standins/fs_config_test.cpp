// The stand-in's reading of a configured file system: what its FSM serves
// from the configuration file the wizard writes, and the names (and files) it
// refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "standins/cluster/fs_config.h"
#include "support/test_env.h"

using namespace xrpeer;

namespace {

// The wizard's file for two disks of 2000000 sectors, lines ending in CR LF.
const char kConfig[] =
    "#\r\n# File System 'cfgfs'\r\n#\r\n\r\n"
    "FsBlockSize\t\t16K\r\nJournalSize\t\t16M\r\n"
    "\r\n[DiskType Disk_Generic]\r\nSectors 2000000\r\nSectorSize 512\r\n"
    "\r\n[Disk XrfsDisk0]\r\nStatus UP\r\nType Disk_Generic\r\n"
    "\r\n[Disk XrfsDisk1]\r\nStatus UP\r\nType Disk_Generic\r\n"
    "\r\n[StripeGroup Generic]\r\nStatus UP\r\nType Regular\r\nMetaData Yes\r\nJournal Yes\r\n"
    "Read Enabled\r\nWrite Enabled\r\nStripeBreadth 16\r\nNode XrfsDisk0 0\r\nNode XrfsDisk1 1\r\n";

std::string make_root(const std::string& name) {
  std::string root = xrfs_test::base_dir() + "/" + name;
  std::filesystem::create_directories(root + "/config");
  std::ofstream(root + "/config/cfgfs.cfg", std::ios::binary) << kConfig;
  return root;
}

}  // namespace

TEST(FsConfig, ServesTheFilesStripeGroupsAndDisks) {
  const std::string root = make_root("fs-config");
  FsmData base = fsm_default_data();
  FsmData d;
  ASSERT_TRUE(fs_config_read(root, "cfgfs", base, &d));
  EXPECT_EQ(d.stat.block_size, 16384u);
  ASSERT_EQ(d.sgs.size(), 1u);
  EXPECT_EQ(d.sgs[0].name, "Generic");
  EXPECT_EQ(d.sgs[0].status, 0x1u | 0x4u | 0x8u) << "up, metadata, journal";
  EXPECT_EQ(d.sgs[0].breadth, 16u);
  EXPECT_EQ(d.sgs[0].total, 2u * 2000000u * 512u / 16384u);
  EXPECT_LT(d.sgs[0].free, d.sgs[0].total);
  EXPECT_EQ(d.stat.total, d.sgs[0].total);
  ASSERT_EQ(d.disks.size(), 2u);
  EXPECT_EQ(d.disks[1].text[0], "XrfsDisk1");
  EXPECT_EQ(d.disks[1].text[1], "Generic");
  EXPECT_EQ(d.disks[1].value0, 2000000u);
  EXPECT_EQ(d.disks[1].value8, 512u);
  // What the file does not say comes from the scenario's record.
  EXPECT_EQ(d.clients.size(), base.clients.size());
  EXPECT_EQ(d.quotas.size(), base.quotas.size());
}

TEST(FsConfig, OnlyNamesOfTheConfigFolder) {
  const std::string root = make_root("fs-config-names");
  std::ofstream(root + "/outside.cfg") << kConfig;
  // A folder under a configuration file's name is no configuration.
  std::filesystem::create_directories(root + "/config/folder.cfg");
  FsmData d;
  for (const char* name : {"", "../outside", ".hidden", "a/b", "missing", "folder"})
    EXPECT_FALSE(fs_config_read(root, name, fsm_default_data(), &d)) << name;
  EXPECT_TRUE(fs_config_name_ok("fs-1.b_2"));
}
