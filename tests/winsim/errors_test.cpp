/*
 * Tests the winsim error layer: a per-thread last-error value, and translations between Linux
 * errno numbers, the C runtime's errno numbering, Winsock numbers and Win32 error codes, plus a
 * table of message texts. Each test feeds fixed pairs to the translation functions and checks both
 * directions where the code offers both. The last-error checks rely on SetLastError and
 * GetLastError touching only the calling thread's value.
 */
#include "winsim/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "winsim/status.h"

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD other = 1234;
  // The new thread has set no error, so it must read 0 even though this thread just stored
  // ERROR_ACCESS_DENIED; join finishes the thread before `other` is checked.
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(ErrnoTranslation, CrtNumberingDiffersFromLinuxAbove34) {
  struct {
    int linux_errno;
    int crt;
  } cases[] = {{ENOENT, 2},  {E2BIG, 7},         {EAGAIN, 11},   {ENOMEM, 12},
               {EACCES, 13}, {EEXIST, 17},       {ENOTDIR, 20},  {EINVAL, 22},
               {ERANGE, 34}, {EDEADLK, 36},      {ENAMETOOLONG, 38}, {ENOSYS, 40},
               {ENOTEMPTY, 41}};
  // Each pair is checked both ways, so the mapping must be one-to-one over these entries: up to
  // ERANGE (34) the runtime number equals the Linux one, while from 36 on they part, e.g. EDEADLK
  // must become 36 and 36 must come back as EDEADLK.
  for (auto& c : cases) {
    EXPECT_EQ(winsim::crt_errno_from_linux(c.linux_errno), c.crt) << c.linux_errno;
    EXPECT_EQ(winsim::linux_errno_from_crt(c.crt), c.linux_errno) << c.crt;
  }
}

TEST(ErrnoTranslation, SocketNumbers) {
  struct {
    int linux_errno;
    int wsa;
  } cases[] = {{EINPROGRESS, WSAEWOULDBLOCK}, {EAGAIN, WSAEWOULDBLOCK},
               {ECONNREFUSED, WSAECONNREFUSED}, {ECONNRESET, WSAECONNRESET},
               {ETIMEDOUT, WSAETIMEDOUT},     {EINTR, WSAEINTR},
               {EAFNOSUPPORT, WSAEAFNOSUPPORT}, {ENOTSOCK, WSAENOTSOCK},
               {EADDRINUSE, WSAEADDRINUSE},   {EHOSTUNREACH, WSAEHOSTUNREACH}};
  // EINPROGRESS and EAGAIN both map to WSAEWOULDBLOCK, so only this one direction is checked.
  for (auto& c : cases) EXPECT_EQ(winsim::wsa_from_errno(c.linux_errno), c.wsa) << c.linux_errno;
}

TEST(ErrnoTranslation, Win32NumbersAndLastError) {
  EXPECT_EQ(winsim::win32_from_errno(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(winsim::win32_from_errno(ENOTDIR), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(winsim::win32_from_errno(EEXIST), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(winsim::win32_from_errno(ENOSPC), ERROR_DISK_FULL);
  EXPECT_EQ(winsim::win32_from_errno(ENAMETOOLONG), ERROR_FILENAME_EXCED_RANGE);
  // The helper both returns the Win32 number and stores it as the thread's last error, which the
  // next line reads back; the Winsock helper stores into that same slot.
  EXPECT_EQ(winsim::set_last_error_from_errno(EACCES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(winsim::set_last_wsa_error_from_errno(ETIMEDOUT), WSAETIMEDOUT);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAETIMEDOUT));
}

// A system error carried as its Win32 number reads, through the runtime's
// errno, as the error it was: the small numbers the two families share
// (5 is access denied to one, an I/O error to the other) are never read in
// the wrong family.
TEST(ErrnoTranslation, Win32NumbersReadAsTheRuntimeErrorTheyStandFor) {
  const struct {
    int linux_errno;
    int crt;
  } cases[] = {{EACCES, W_EACCES}, {EPERM, W_EACCES},       {EISDIR, W_EACCES},
               {ENOENT, W_ENOENT}, {ENOTDIR, W_ENOENT},     {ENOSPC, W_ENOSPC},
               {EDQUOT, W_ENOSPC}, {EIO, W_EIO},            {EROFS, W_EROFS},
               {EEXIST, W_EEXIST}, {ENOMEM, W_ENOMEM},      {EMFILE, W_EMFILE},
               {EBUSY, W_EBUSY},   {EPIPE, W_EPIPE},        {ENOTEMPTY, W_ENOTEMPTY},
               {EINVAL, W_EINVAL}, {ENAMETOOLONG, W_ENAMETOOLONG}};
  // The chain runs errno to Win32 to runtime errno, so Linux errors that share a Win32 code land
  // on one runtime errno, e.g. EPERM and EISDIR both come out as W_EACCES.
  for (const auto& c : cases) {
    const int win32 = winsim::win32_from_errno(c.linux_errno);
    EXPECT_EQ(winsim::crt_errno_from_win32(win32), c.crt) << c.linux_errno;
  }
  EXPECT_STREQ(winsim::crt_strerror(winsim::crt_errno_from_win32(ERROR_ACCESS_DENIED)),
               strerror(EACCES));
  EXPECT_STREQ(winsim::crt_strerror(winsim::crt_errno_from_win32(ERROR_NOT_ENOUGH_MEMORY)),
               strerror(ENOMEM));
  // An error the runtime has no errno for.
  EXPECT_EQ(winsim::crt_errno_from_win32(ERROR_SERVICE_DISABLED), W_EINVAL);
}

TEST(MessageTable, HasTextsLinuxLacks) {
  // The list mixes Win32 codes with Winsock ones (100xx); each text must be non-empty and must not
  // end in a newline.
  for (int code : {2, 3, 5, 6, 8, 87, 111, 1460, 10004, 10035, 10054, 10060, 10061}) {
    const char* t = winsim::win_message_text(code);
    ASSERT_NE(t, nullptr) << code;
    EXPECT_GT(strlen(t), 0u);
    EXPECT_NE(t[strlen(t) - 1], '\n');
  }
  // A code missing from the table gives nullptr, not a generic text.
  EXPECT_EQ(winsim::win_message_text(424242), nullptr);
}
