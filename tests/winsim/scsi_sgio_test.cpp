// The real-device mapping (SG_IO, SCSI_IOCTL_GET_IDLUN, block sizes) against a
// mocked ioctl: these machines have no SCSI devices.
#include "winsim/sgio.h"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstring>

#include "winsim/status.h"

namespace {

// What the fake ioctl last saw, header and CDB, and what it hands back for each request kind.
struct Mock {
  sg_io_hdr_t seen;
  uint8_t cdb[16];
  unsigned char status = 0;
  unsigned short host_status = 0, driver_status = 0;
  int resid = 0;
  std::vector<uint8_t> data, sense;
  int fail_errno = 0;
  int dev_id = 0;
  uint64_t size = 0;
  int bs = 0;
};
// mock_ioctl is a plain function with no context argument, so it reaches the fixture's Mock
// through this pointer, set in SetUp and cleared in TearDown.
Mock* g_mock = nullptr;

int mock_ioctl(int, unsigned long req, void* arg) {
  Mock& m = *g_mock;
  // A nonzero fail_errno fails every request with -1 and that errno, as a real ioctl reports
  // failure.
  if (m.fail_errno) {
    errno = m.fail_errno;
    return -1;
  }
  if (req == SG_IO) {
    auto* h = static_cast<sg_io_hdr_t*>(arg);
    m.seen = *h;
    // The CDB is copied at once since cmdp points into the caller's record.
    std::memcpy(m.cdb, h->cmdp, h->cmd_len);
    if (!m.data.empty())
      std::memcpy(h->dxferp, m.data.data(), std::min<size_t>(m.data.size(), h->dxfer_len));
    if (!m.sense.empty())
      std::memcpy(h->sbp, m.sense.data(), std::min<size_t>(m.sense.size(), h->mx_sb_len));
    // sb_len_wr tells how much sense was written, at most mx_sb_len.
    h->sb_len_wr = static_cast<unsigned char>(std::min<size_t>(m.sense.size(), h->mx_sb_len));
    h->status = m.status;
    h->host_status = m.host_status;
    h->driver_status = m.driver_status;
    h->resid = m.resid;
    return 0;
  }
  if (req == SCSI_IOCTL_GET_IDLUN) {
    static_cast<int*>(arg)[0] = m.dev_id;
    return 0;
  }
  if (req == BLKGETSIZE64) {
    *static_cast<uint64_t*>(arg) = m.size;
    return 0;
  }
  if (req == BLKSSZGET) {
    *static_cast<int*>(arg) = m.bs;
    return 0;
  }
  // Any other request fails with ENOTTY.
  errno = ENOTTY;
  return -1;
}

class SgIo : public ::testing::Test {
 protected:
  void SetUp() override { g_mock = &m; }
  void TearDown() override { g_mock = nullptr; }
  // The same record layout as the pass-through fixture, with a 10-byte CDB of opcode 0x25, READ
  // CAPACITY(10); only the low byte of xfer is stored, so xfer must stay below 256.
  void request(uint8_t* req, uint32_t xfer) {
    std::memset(req, 0, 4176);
    req[0] = 44;
    req[6] = 10;
    req[7] = 24;
    req[8] = 1;
    req[12] = static_cast<uint8_t>(xfer);
    req[16] = 2;
    req[20] = 80;
    req[24] = 48;
    req[28] = 0x25;
  }
  Mock m;
};

TEST_F(SgIo, MapsTheRequestOntoTheHeader) {
  uint8_t req[4176];
  request(req, 8);
  m.data = {0, 0, 0xFF, 0xFF, 0, 0, 2, 0};
  m.resid = 0;
  DWORD got = 0;
  ASSERT_EQ(winsim::sgio_pass_through(mock_ioctl, 3, req, 44, req, 88, &got), 0);
  // The header takes its fields from the record; the record's 2-second timeout becomes 2000 ms,
  // and got is 80 + 8.
  EXPECT_EQ(m.seen.interface_id, 'S');
  EXPECT_EQ(m.seen.dxfer_direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(m.seen.cmd_len, 10);
  EXPECT_EQ(m.seen.mx_sb_len, 24);
  EXPECT_EQ(m.seen.timeout, 2000u);
  EXPECT_EQ(m.seen.dxfer_len, 8u);
  EXPECT_EQ(m.cdb[0], 0x25);
  EXPECT_EQ(req[12], 8);
  EXPECT_EQ(std::memcmp(req + 80, m.data.data(), 8), 0);
  EXPECT_EQ(got, 88u);
}

TEST_F(SgIo, ResidueStatusAndSenseComeBack) {
  uint8_t req[4176];
  request(req, 200);
  m.status = 2;
  m.driver_status = 0x08;  // sense valid: not a failure
  // Residue 150 of 200 leaves 50 transferred; the 14 bytes of sense fit the 24-byte area, so 14
  // comes back at byte 7.
  m.resid = 150;
  m.sense = {0x70, 0, 6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0};
  DWORD got = 0;
  ASSERT_EQ(winsim::sgio_pass_through(mock_ioctl, 3, req, 44, req, 280, &got), 0);
  EXPECT_EQ(req[2], 2);
  EXPECT_EQ(req[7], 14);
  EXPECT_EQ(req[48 + 2], 6);
  EXPECT_EQ(req[12], 50);

  m.resid = 100000;  // nonsense residue: nothing transferred, no underflow
  ASSERT_EQ(winsim::sgio_pass_through(mock_ioctl, 3, req, 44, req, 280, &got), 0);
  EXPECT_EQ(req[12], 0);
  EXPECT_EQ(req[13], 0);
}

TEST_F(SgIo, TransportFailuresFailTheRequest) {
  uint8_t req[4176];
  request(req, 8);
  m.host_status = 0x01;  // no connect
  DWORD got;
  EXPECT_EQ(winsim::sgio_pass_through(mock_ioctl, 3, req, 44, req, 88, &got), ERROR_IO_DEVICE);
  m.host_status = 0;
  m.driver_status = 0x06;  // timeout
  EXPECT_EQ(winsim::sgio_pass_through(mock_ioctl, 3, req, 44, req, 88, &got), ERROR_IO_DEVICE);
  m.fail_errno = EINVAL;  // loop and virtio devices answer so
  EXPECT_EQ(winsim::sgio_pass_through(mock_ioctl, 3, req, 44, req, 88, &got),
            ERROR_INVALID_PARAMETER);
  m.fail_errno = 0;
  // An output of 50 bytes cannot hold data at offset 80, so the request is refused.
  EXPECT_EQ(winsim::sgio_pass_through(mock_ioctl, 3, req, 44, req, 50, &got),
            ERROR_INVALID_PARAMETER);
}

TEST_F(SgIo, AddressAndGeometry) {
  m.dev_id = 4 | 2 << 8 | 1 << 16 | 7 << 24;  // target 4, lun 2, channel 1, host 7
  uint8_t a[8];
  DWORD got;
  // The 8-byte SCSI_ADDRESS carries its length at 0, then port (host), path (channel), target and
  // lun at 4 to 7.
  ASSERT_EQ(winsim::sgio_get_address(mock_ioctl, 3, a, 8, &got), 0);
  EXPECT_EQ(a[0], 8);
  EXPECT_EQ(a[4], 7);
  EXPECT_EQ(a[5], 1);
  EXPECT_EQ(a[6], 4);
  EXPECT_EQ(a[7], 2);

  // 10 cylinders of 255 heads, 63 sectors and 4096-byte sectors: size / (255 * 63 * 4096) gives
  // cylinders 10 at 0, with tracks per cylinder at 12, sectors per track at 16 and bytes per
  // sector at 20.
  m.size = uint64_t{255} * 63 * 4096 * 10;
  m.bs = 4096;
  uint8_t g[24];
  ASSERT_EQ(winsim::blockdev_geometry(mock_ioctl, 3, g, 24, &got), 0);
  EXPECT_EQ(g[0], 10);
  EXPECT_EQ(g[12], 255);
  EXPECT_EQ(g[16], 63);
  EXPECT_EQ(g[20] | g[21] << 8, 4096);
}

}  // namespace
