// Two file systems may keep their restore journals in one folder; each
// names its files after itself. A file system whose name is another's
// followed by ".tmp.<digits>" (or ".recovered.<digits>") is a different
// file system, and the temporary file its last start left for its next one
// (the transactions its recovery replayed) is its own: a start of the other
// file system must leave it where it is, under its name, unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

void put_be32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = uint8_t(v >> (24 - 8 * i));
}
void put_be64(std::vector<uint8_t>* b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*b)[at + i] = uint8_t(v >> (56 - 8 * i));
}

// A temporary file of file system `fs` as its start makes it: a header
// with the name, and one setattr item its recovery replayed.
std::vector<uint8_t> temp_file_of(const std::string& fs) {
  std::vector<uint8_t> b(1344 + 24 + 8, 0);
  put_be32(&b, 0, 0xC001F001);
  std::memcpy(&b[16], fs.data(), fs.size());
  put_be32(&b, 1336, 3);
  put_be32(&b, 1340, 1);
  put_be32(&b, 1344, 0xFEEDFACE);
  put_be32(&b, 1348, 16);
  put_be64(&b, 1352, 0x500000010ull);
  put_be32(&b, 1360, 8);
  put_be32(&b, 1364, 0xBAADF00D);
  put_be64(&b, 1368, 0x1234);
  return b;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  uint8_t buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  ::close(fd);
  return out;
}

// One life of file system "fsone" in its own process: a start, a few
// commits and a stop.
int run_life(const std::string& world) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(XRFS_RJ_LIFE, XRFS_RJ_LIFE, world.c_str(), "--commits", "3", "--end", "stop",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RestoreJournalNeighbourFs, AStartLeavesAnotherFileSystemsTemporaryFileAlone) {
  // The neighbours' names: "fsone" followed by what fsone's own temporary
  // names (and those earlier versions left) carry after it.
  const char* const cases[] = {
      "fsone.tmp.00000000000000000001",
      "fsone.recovered.00000000000000000001",
  };
  const char* tmp = getenv("TMPDIR");
  const std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/rj_neighbour." + std::to_string(getpid());
  int n = 0;
  for (const char* other_fs : cases) {
    SCOPED_TRACE(other_fs);
    const std::string world = base + "." + std::to_string(n++);
    ASSERT_EQ(0, system(("rm -rf '" + world + "' && mkdir -p '" + world + "/rj'").c_str()));
    const std::string name = std::string(".restore_journal-") + other_fs + ".tmp.00000000000000000009.4242.0";
    const std::string path = world + "/rj/" + name;
    const std::vector<uint8_t> bytes = temp_file_of(other_fs);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
    ::close(fd);

    ASSERT_EQ(0, run_life(world));

    EXPECT_TRUE(read_file(path) == bytes) << "the neighbour's temporary file " << name
                                      << " was renamed or changed by fsone's start";
    system(("rm -rf '" + world + "'").c_str());
  }
}

}  // namespace
