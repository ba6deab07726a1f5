// The stand-in name server's commands, driven by raw sockets: the reply
// bytes at their offsets, the state changes of start, activate and stop, the
// disk list's packing and the scenario lines of the state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "standins/cluster/fsm.h"
#include "standins/cluster/peer.h"
#include "standins/cluster/scenario.h"
#include "standins/standin_test_util.h"
#include "support/test_env.h"

using namespace xrpeer;
using namespace standin_test;

namespace {

// Joins two bytes with the first as the high byte, so bytes 0x1B 0x59 read as 7001, the port the
// service entry carries.
uint16_t be16(const uint8_t* b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }
uint32_t be32(const uint8_t* b, size_t off) {
  return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 |
         b[off + 3];
}
// Joins two big-endian words, high word first: 0x00000011 then 0x22334455 give 0x1122334455, the
// sector count the disk list carries.
uint64_t be64(const uint8_t* b, size_t off) { return uint64_t(be32(b, off)) << 32 | be32(b, off + 4); }
// Writes the high byte first, so be16 at the same offset reads the value back.
void put16(uint8_t* b, size_t off, uint16_t v) {
  b[off] = uint8_t(v >> 8);
  b[off + 1] = uint8_t(v);
}
// Shifts by 24, 16, 8 and 0, so byte i gets the i-th most significant byte of the value.
void put32(uint8_t* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (24 - 8 * i));
}

// A name-server record with its command; framed unless bare.
std::vector<uint8_t> record(uint16_t command, bool bare = false) {
  // Every field not set below stays zero; the peer reads zero for any index, flag or name left
  // unset.
  std::vector<uint8_t> r(1024, 0);
  if (!bare) {
    // ask tells a framed reply from a bare one by this word at offset 0.
    put32(r.data(), 0, 0xC0C1C2C3);
    // The top byte carries the 0xC4 mark and the low 24 bits carry the record length; ask masks
    // the reply's word with 0xFFFFFF to find how much to read.
    put32(r.data(), 4, 0xC4000000u | 1024);
  }
  // The command sits just past the 24-byte header, in bare and framed records alike.
  put16(r.data(), 24, command);
  return r;
}
void set_name(std::vector<uint8_t>& r, const std::string& name) {
  // The name is copied without a terminator; it ends at the zero fill of the record.
  memcpy(r.data() + 40, name.data(), name.size());
}

class NsCommandsTest : public testing::Test {
 protected:
  // An empty scan function starts the peer without a disk scan.
  void SetUp() override { start_peer({}); }
  // (Re)starts the peer, with a disk scan when one is given.
  void start_peer(std::function<std::vector<NsDisk>()> scan) {
    // The old connection is closed so that the next ask connects to the new peer's name-server
    // port.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    peer_.reset();
    // The config folder must exist because ConfiguredFileSystemStarts writes configuration files
    // into it.
    root_ = xrfs_test::base_dir() + "/ns-root";
    std::filesystem::create_directories(root_ + "/config");
    PeerOptions opt;
    opt.root = root_;
    opt.scan_disks = std::move(scan);
    peer_ = std::make_unique<ClusterPeer>(opt);
    std::string err;
    ASSERT_TRUE(peer_->start(&err)) << err;
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    peer_.reset();
  }
  // Edits only the name-server part of the scenario, through the peer's own update_scenario.
  void state(const std::function<void(NsState&)>& change) {
    peer_->update_scenario([&](Scenario& s) { change(s.ns); });
  }
  // One framed exchange: the whole reply (header and body), empty on failure.
  std::vector<uint8_t> ask(const std::vector<uint8_t>& req) {
    // Connects once, on first use; later asks in the same test reuse the connection.
    if (fd_ < 0) fd_ = connect_to(AF_INET, peer_->ns_port());
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(send(fd_, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    std::vector<uint8_t> head(24);
    if (read_some(fd_, head.data(), 24, 3000) != 24) return {};
    // A reply whose magic differs, as with the wrong-magic knob, is read as bare: a fixed 1024
    // bytes.
    bool framed = be32(head.data(), 0) == 0xC0C1C2C3;
    // For a framed reply the length counts the header too; command 21, for example, announces
    // 1992.
    size_t total = framed ? (be32(head.data(), 4) & 0xFFFFFF) : 1024;
    std::vector<uint8_t> reply(total);
    memcpy(reply.data(), head.data(), 24);
    // A body shorter than announced within the wait yields an empty vector, just as a short header
    // does.
    if (read_some(fd_, reply.data() + 24, total - 24, 3000) != total - 24) return {};
    return reply;
  }
  std::unique_ptr<ClusterPeer> peer_;
  std::string root_;
  int fd_ = -1;
};

TEST_F(NsCommandsTest, EntryFormsAtTheirOffsets) {
  state([](NsState& s) {
    NsService fsm;
    fsm.name = "fs1";
    fsm.port = 7001;
    fsm.index_word = 0x8003;
    fsm.pid = 42;
    fsm.address = NsAddress{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
    s.services.push_back(fsm);
  });
  // The same single service is answered by three commands, which differ only in the type word and
  // in where the address goes.
  for (uint16_t cmd : {36, 131, 3}) {
    auto req = record(cmd);
    auto reply = ask(req);
    ASSERT_EQ(reply.size(), 1024u) << cmd;
    // Byte 11 is zero in a normal reply; an unknown command sets it to 0xFF.
    EXPECT_EQ(reply[11], 0);
    // Command 36 answers with type 1, while 131 and 3 echo their own command number.
    EXPECT_EQ(be16(reply.data(), 24), cmd == 36 ? 1 : cmd) << "type only in 36";
    EXPECT_EQ(be16(reply.data(), 26), 7001);
    EXPECT_EQ(be16(reply.data(), 28), 0);
    EXPECT_EQ(be16(reply.data(), 30), 0x8003);
    EXPECT_EQ(be32(reply.data(), 36), 42u);
    EXPECT_STREQ(reinterpret_cast<char*>(reply.data() + 40), "fs1");
    // Command 3 places the four IPv4 bytes at 32 and leaves the 16-byte address area at 296 zero.
    if (cmd == 3) {
      const uint8_t v4[4] = {10, 1, 2, 3};
      EXPECT_EQ(0, memcmp(reply.data() + 32, v4, 4));
      EXPECT_EQ(reply[296 + 10], 0) << "the oldest form has no 16-byte address";
    } else {
      EXPECT_EQ(reply[296 + 12], 10);
      EXPECT_EQ(reply[296 + 11], 0xff);
    }
  }
  auto req = record(36);
  // Index 1 is past the only service, so the status at 28 becomes 1.
  put16(req.data(), 30, 1);
  EXPECT_EQ(be16(ask(req).data(), 28), 1) << "past the end";
}

TEST_F(NsCommandsTest, StartActivateLocateStop) {
  // With auto-activation off, a started file system stays in standby until command 2058 activates
  // it.
  state([](NsState& s) {
    NsFileSystem fs;
    fs.name = "fsA";
    fs.auto_activate = false;
    s.file_systems.push_back(fs);
  });
  auto start = record(2052);
  set_name(start, "fsA");
  EXPECT_EQ(be16(ask(start).data(), 28), 0);
  // A second start of a running file system is refused with status 2.
  EXPECT_EQ(be16(ask(start).data(), 28), 2) << "already running";

  auto locate = record(130);
  set_name(locate, "fsA");
  // Command 130 finds only an active FSM, so a standby one answers 5, while command 140 below
  // finds it in either state.
  EXPECT_EQ(be16(ask(locate).data(), 28), 5) << "standby only";
  auto any = record(140);
  set_name(any, "fsA");
  auto found = ask(any);
  ASSERT_EQ(be16(found.data(), 28), 0);
  uint16_t port = be16(found.data(), 26);
  EXPECT_NE(port, 0);
  // The byte at 296 + 12 is the first IPv4 byte of a mapped loopback address, 127.
  EXPECT_EQ(found[296 + 12], 127);
  int fsm = connect_to(AF_INET, port);
  EXPECT_GE(fsm, 0) << "the FSM listener runs";
  if (fsm >= 0) close(fsm);

  // Local entry: state 1 (standby), then activation makes it 2.
  auto local = record(28);
  auto l = ask(local);
  EXPECT_EQ(be16(l.data(), 24), 1);
  // The local entry's state word sits at 312.
  EXPECT_EQ(be16(l.data(), 312), 1);

  // Activation is sent bare, and the reply comes back bare, with a zero first word.
  auto act = record(2058, true);
  set_name(act, "fsA");
  auto a = ask(act);
  ASSERT_EQ(a.size(), 1024u);
  EXPECT_EQ(be32(a.data(), 0), 0u) << "bare reply";
  EXPECT_EQ(be16(a.data(), 28), 0);
  auto active = ask(locate);
  EXPECT_EQ(be16(active.data(), 28), 0);
  // Once active, the entry's index word has its top bit set.
  EXPECT_EQ(be16(active.data(), 30) & 0x8000, 0x8000);
  EXPECT_EQ(be16(ask(local).data(), 312), 2);

  auto old = record(2);  // older pair: IPv4 at 32, no 16-byte address
  set_name(old, "fsA");
  auto o = ask(old);
  EXPECT_EQ(be16(o.data(), 28), 0);
  EXPECT_EQ(o[32], 127);
  EXPECT_EQ(o[35], 1);
  EXPECT_EQ(o[296 + 12], 0);

  auto stop = record(2053);
  set_name(stop, "fsA");
  EXPECT_EQ(be16(ask(stop).data(), 28), 0);
  // After a stop the local state is 0, locating answers 1, the listener is gone, and a second stop
  // answers 1.
  EXPECT_EQ(be16(ask(local).data(), 312), 0) << "ended";
  EXPECT_EQ(be16(ask(locate).data(), 28), 1);
  EXPECT_EQ(connect_to(AF_INET, port), -1) << "listener closed";
  EXPECT_EQ(be16(ask(stop).data(), 28), 1);
}

TEST_F(NsCommandsTest, ReloadedKnobsKeepTheStateAndReachRunningFsms) {
  state([](NsState& s) {
    NsFileSystem fs;
    fs.name = "fsA";
    s.file_systems.push_back(fs);
  });
  auto start = record(2052);
  set_name(start, "fsA");
  ASSERT_EQ(be16(ask(start).data(), 28), 0);
  auto any = record(140);
  set_name(any, "fsA");
  // The port is that of the FSM already running, which the reload must keep.
  uint16_t port = be16(ask(any).data(), 26);

  Scenario fresh;
  std::string why;
  ASSERT_TRUE(parse_scenario("auth.fault echo\n"
                             "pmap.greeting zero\n"
                             "ns.cmd 11 wrong-magic\n"
                             "ns.fs other running=1\n"
                             "fsm.req * 2 error 5\n",
                             &fresh, &why))
      << why;
  // Only the knob lines are taken from a reload; the ns.fs line for "other" is dropped.
  peer_->reload_knobs(fresh);

  Scenario now = peer_->scenario();
  EXPECT_EQ(now.auth_knobs.fault, AuthFault::Echo);
  EXPECT_EQ(now.pmap.greeting, PmapGreeting::ZeroWord);
  ASSERT_EQ(now.ns.file_systems.size(), 1u) << "state lines of a reload are not taken";
  EXPECT_EQ(now.ns.file_systems[0].name, "fsA");
  ASSERT_EQ(now.ns.running.count("fsA"), 1u);
  EXPECT_EQ(now.ns.running["fsA"].server->port(), port) << "the FSM kept running";
  // The line "fsm.req * 2 error 5" reaches the running FSM's data as error code 5 for knob 2.
  EXPECT_EQ(now.ns.running["fsA"].server->data().knob(2).error_code, 5);
  EXPECT_EQ(be16(ask(any).data(), 26), port);
  // wrong-magic adds one to the magic, so the reply starts with 0xC0C1C2C4 and ask reads it as a
  // bare 1024-byte reply.
  EXPECT_EQ(be32(ask(record(11)).data(), 0), 0xC0C1C2C4u) << "the command knob is in force";
}

TEST_F(NsCommandsTest, StartRefusals) {
  state([](NsState& s) {
    // Each file system spoils exactly one flag, so each refusal can be told apart by its status.
    auto add = [&](const char* name, auto set) {
      NsFileSystem fs;
      fs.name = name;
      set(fs);
      s.file_systems.push_back(fs);
    };
    add("nc", [](NsFileSystem& f) { f.configured = false; });
    add("nl", [](NsFileSystem& f) { f.local = false; });
    add("np", [](NsFileSystem& f) { f.primary = false; });
    add("ha", [](NsFileSystem& f) { f.ha_ok = false; });
    add("in", [](NsFileSystem& f) { f.internal_only = true; });
  });
  struct {
    const char* name;
    int status;
  } cases[] = {{"unknown", 1}, {"nc", 3}, {"nl", 4}, {"np", 10}, {"ha", 11}};
  for (auto& c : cases) {
    auto r = record(2052);
    set_name(r, c.name);
    EXPECT_EQ(be16(ask(r).data(), 28), c.status) << c.name;
  }
  // Command 10 is sent bare and refuses the internal-only file system with status 6.
  auto act = record(10, true);
  set_name(act, "in");
  EXPECT_EQ(be16(ask(act).data(), 28), 6);
  set_name(act, "unknown");
  EXPECT_EQ(be16(ask(act).data(), 28), 1);
}

// A file system the scenario does not name starts once the host holds its
// configuration file, and each start serves what the file holds then.
TEST_F(NsCommandsTest, ConfiguredFileSystemStarts) {
  auto start = record(2052);
  set_name(start, "fresh");
  // With no scenario entry and no file, the start fails with status 1, as for an unknown name.
  EXPECT_EQ(be16(ask(start).data(), 28), 1) << "no configuration file yet";
  auto write = [this](const char* sg) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next request.
    std::ofstream(root_ + "/config/fresh.cfg")
        << "FsBlockSize 4K\n[DiskType T]\nSectors 8192\nSectorSize 512\n[Disk d0]\nType T\n"
        << "[StripeGroup " << sg << "]\nStatus UP\nNode d0 0\n";
  };
  write("first");
  EXPECT_EQ(be16(ask(start).data(), 28), 0);
  EXPECT_EQ(peer_->scenario().fsm.data_for("fresh").sgs.at(0).name, "first");
  auto stop = record(2053);
  set_name(stop, "fresh");
  // The stop comes first because a start of a running file system answers 2 rather than reloading
  // it.
  EXPECT_EQ(be16(ask(stop).data(), 28), 0);
  write("second");
  // The rewritten file is read on this start, so the served stripe group changes to "second".
  EXPECT_EQ(be16(ask(start).data(), 28), 0);
  EXPECT_EQ(peer_->scenario().fsm.data_for("fresh").sgs.at(0).name, "second");

  // A name that would leave the configuration folder is not looked up.
  std::ofstream(root_ + "/escape.cfg") << "[StripeGroup x]\n";
  set_name(start, "../escape");
  EXPECT_EQ(be16(ask(start).data(), 28), 1);
}

// With a disk scan, a request with the refresh flag lists what the scan
// finds then; one without it lists the last scan's disks.
TEST_F(NsCommandsTest, RefreshScansTheHostsDisks) {
  // The counter is shared so that the copy of the lambda held by the peer and the test see the
  // same count.
  auto scans = std::make_shared<int>(0);
  start_peer([scans] {
    NsDisk d;
    d.label = "scan" + std::to_string(++*scans);
    return std::vector<NsDisk>{d};
  });
  auto req = record(2062);
  put32(req.data(), 36, 4);
  // Reads the entry count at 26, then the first entry's label, which lies 40 bytes into the entry
  // at 40; if no entries come back, the result is empty.
  auto label_of = [](const std::vector<uint8_t>& reply) {
    return reply.size() > 80 && be16(reply.data(), 26) > 0
               ? std::string(reinterpret_cast<const char*>(reply.data() + 40 + 40))
               : std::string();
  };
  EXPECT_EQ(label_of(ask(req)), "") << "nothing scanned before the first refresh";
  // Offset 30 with bit 0x8000 set is the refresh flag; each such request runs the scan again.
  put16(req.data(), 30, 0x8000);
  EXPECT_EQ(label_of(ask(req)), "scan1");
  EXPECT_EQ(label_of(ask(req)), "scan2");
  put16(req.data(), 30, 0);
  // Without the flag the last scan's disk is listed and no scan runs, so the count stays 2.
  EXPECT_EQ(label_of(ask(req)), "scan2");
  EXPECT_EQ(*scans, 2);
}

TEST_F(NsCommandsTest, DiskListPacking) {
  state([](NsState& s) {
    NsDisk d;
    d.w4 = 4;
    d.w8 = 8;
    d.path_flags = 0x8;
    d.sectors = 0x1122334455ull;
    d.w24 = 24;
    d.w28 = 28;
    d.b32 = 1;
    d.b33 = 2;
    d.b34 = 3;
    d.sector_size = 4096;
    d.label = "L";
    d.s2 = "two";
    d.device_path = "/dev/p";
    d.raw_device = "raw";
    d.s5 = "";
    d.s6 = "six";
    d.s7 = "seven";
    d.s8 = "eight";
    // Three identical disks make any entry read the same; generation 9 is echoed at 32.
    s.disks.disks = {d, d, d};
    s.disks.generation = 9;
  });
  auto req = record(2062);
  put16(req.data(), 26, 8152);
  // Starting at index 1 of three disks leaves two entries.
  put16(req.data(), 30, 1);
  put32(req.data(), 36, 5);
  auto reply = ask(req);
  ASSERT_GE(reply.size(), 1024u);
  EXPECT_EQ(be16(reply.data(), 26), 2) << "two entries from index 1";
  EXPECT_EQ(be32(reply.data(), 32), 9u);
  const uint8_t* e = reply.data() + 40;
  // Each entry starts with its length, a multiple of 4, followed by fixed words and then the
  // strings.
  uint32_t len = be32(e, 0);
  EXPECT_EQ(len % 4, 0u);
  EXPECT_EQ(be32(e, 4), 4u);
  EXPECT_EQ(be32(e, 8), 8u);
  EXPECT_EQ(be32(e, 12), 0x8u);
  EXPECT_EQ(be64(e, 16), 0x1122334455ull);
  EXPECT_EQ(be32(e, 24), 24u);
  EXPECT_EQ(be32(e, 28), 28u);
  EXPECT_EQ(e[32], 1);
  EXPECT_EQ(e[33], 2);
  EXPECT_EQ(e[34], 3);
  EXPECT_EQ(be32(e, 36), 4096u);
  const char* p = reinterpret_cast<const char*>(e + 40);
  // The strings follow at entry offset 40 in order, each ending in a zero byte; the empty s5 is
  // just a zero byte.
  for (const char* want : {"L", "two", "/dev/p", "raw", "", "six", "seven", "eight"}) {
    EXPECT_STREQ(p, want);
    p += strlen(p) + 1;
  }
  // Past the end: status non-zero.
  put16(req.data(), 30, 3);
  EXPECT_NE(be16(ask(req).data(), 28), 0);

  // The old form: exactly 1992 bytes, one record at 1024.
  auto old = record(21);
  auto o = ask(old);
  ASSERT_EQ(o.size(), 1992u);
  // The old record has fixed offsets: sectors at 8, label at 24, s7 at 280, s2 at 376, raw device
  // at 696, flags at 952 and sector size at 960.
  const uint8_t* r = o.data() + 1024;
  EXPECT_EQ(be64(r, 8), 0x1122334455ull);
  EXPECT_STREQ(reinterpret_cast<const char*>(r + 24), "L");
  EXPECT_STREQ(reinterpret_cast<const char*>(r + 280), "seven");
  EXPECT_STREQ(reinterpret_cast<const char*>(r + 376), "two");
  EXPECT_STREQ(reinterpret_cast<const char*>(r + 696), "raw");
  EXPECT_EQ(be32(r, 952), 0x8u);
  EXPECT_EQ(be32(r, 960), 4096u);
}

TEST_F(NsCommandsTest, OtherCommands) {
  state([](NsState& s) {
    s.host_ids = {"0x0011223344ff"};
    NsAddress a{};
    a[15] = 1;
    s.host_names[a] = "hostsix";
    s.name_ids["n"] = {0x0102030405060708ull, 77};
    s.word41 = 0xabcdef01;
    s.fs_list = {{"fsx", 5}};
    s.fs_list_generation = 4;
  });
  auto ids = ask(record(17));
  // The host-id reply is 1186 bytes, with a count byte at 1024 and the id text from 1026.
  ASSERT_EQ(ids.size(), 1186u);
  EXPECT_EQ(ids[1024], 1);
  EXPECT_STREQ(reinterpret_cast<char*>(ids.data() + 1026), "0x0011223344ff");

  auto q = record(37);
  // Byte 15 set to 1 in the address area gives ::1, the key stored in host_names.
  q[296 + 15] = 1;
  auto n = ask(q);
  EXPECT_EQ(be16(n.data(), 28), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(n.data() + 40), "hostsix");

  auto id = record(38);
  set_name(id, "n");
  auto i = ask(id);
  // The name-id pair comes back as a 64-bit value at 312 and a 32-bit value at 320.
  EXPECT_EQ(be64(i.data(), 312), 0x0102030405060708ull);
  EXPECT_EQ(be32(i.data(), 320), 77u);

  EXPECT_EQ(be32(ask(record(41)).data(), 32), 0xabcdef01u);
  auto fs = ask(record(39));
  // The file-system list has its count at 312 and its generation at 320; the name starts at 328,
  // and the value 5 sits 64 bytes after it.
  EXPECT_EQ(be32(fs.data(), 312), 1u);
  EXPECT_EQ(be32(fs.data(), 320), 4u);
  EXPECT_EQ(be16(fs.data(), 324), 16);
  EXPECT_STREQ(reinterpret_cast<char*>(fs.data() + 328), "fsx");
  EXPECT_EQ(be64(fs.data(), 328 + 64), 5u);

  auto unknown = ask(record(999));
  EXPECT_EQ(unknown[11], 0xFF);
  // An unknown command gets an error reply with code 1 at 14.
  EXPECT_EQ(be16(unknown.data(), 14), 1);
}

TEST(NsScenario, StateLines) {
  Scenario sc;
  std::string err;
  const char* text =
      "ns.fs fs1 local=0 start-delay=50 auto-activate=0 running=1\n"
      "ns.service 8 daemon index=0x8005 addr=::1\n"
      "ns.local 1 fs1 state=2 flags=0x100 raw322=0x0102\n"
      "ns.disk label=L path=/dev/x sectors=100 b33=7\n"
      "ns.disk-rescan label=M\n"
      "ns.disk-generation 3\n"
      "ns.disk-fault unterminated 1\n"
      "ns.proxy p1 10.0.0.1 v360=9\n"
      "ns.hostname 10.0.0.2 h2\n"
      "ns.hostid 0x001122334455\n"
      "ns.nameid n 5 6\n"
      "ns.fslist f 3\n"
      "ns.word41 0x10\n"
      "ns.member 10.213.7.2\n"
      "ns.cmd 17 length 1185\n";
  ASSERT_TRUE(parse_scenario(text, &sc, &err)) << err;
  ASSERT_EQ(sc.ns.file_systems.size(), 1u);
  EXPECT_FALSE(sc.ns.file_systems[0].local);
  EXPECT_EQ(sc.ns.file_systems[0].start_delay_ms, 50);
  // running=1 in an ns.fs line sets run_at_start.
  EXPECT_TRUE(sc.ns.file_systems[0].run_at_start);
  ASSERT_EQ(sc.ns.services.size(), 1u);
  EXPECT_EQ(sc.ns.services[0].index_word, 0x8005);
  EXPECT_EQ(sc.ns.services[0].address, ns_loopback_v6());
  // raw322=0x0102 is stored high byte first, so its first byte is 1.
  EXPECT_EQ(sc.ns.locals[0].raw322[0], 1);
  EXPECT_EQ(sc.ns.disks.disks[0].b33, 7);
  EXPECT_TRUE(sc.ns.disks.has_rescan);
  EXPECT_EQ(sc.ns.disks.fault, DiskFault::Unterminated);
  EXPECT_EQ(sc.ns.disks.fault_entry, 1);
  EXPECT_EQ(sc.ns.proxies[0].value360, 9u);
  EXPECT_EQ(sc.ns.host_ids.size(), 1u);
  EXPECT_EQ(sc.ns.name_ids["n"].second, 6u);
  EXPECT_EQ(sc.ns.word41, 0x10u);
  ASSERT_EQ(sc.ns.members.size(), 1u);
  EXPECT_EQ(ns_address_text(sc.ns.members[0]), "10.213.7.2");
  // "length 1185" sets the oversize of command 17.
  EXPECT_EQ(sc.command(17).oversize, 1185u);

  for (const char* wrong : {"ns.fs fs1 local=2", "ns.service x y", "ns.disk colour=red",
                            "ns.disk-fault sideways", "ns.hostname nowhere h",
                            "ns.endless disks", "ns.member nowhere"}) {
    // A fresh scenario for each line keeps one rejected line from affecting the next.
    Scenario keep;
    EXPECT_FALSE(parse_scenario(wrong, &keep, &err)) << wrong;
    EXPECT_NE(err.find("line 1"), std::string::npos);
  }
}

}  // namespace
