// The winsim parts this library brings: GUIDs, message-box sinks and the
// volume, mount-point and DOS-device tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mount_fixture.h"
#include "winsim/errors.h"
#include "winsim/guid.h"
#include "winsim/hoststore.h"
#include "winsim/msgbox.h"
#include "winsim/volumes.h"

namespace {

using mount_test::MountTest;

TEST(Guid, RandomVersion4AndTextForms) {
  GUID a{}, b{};
  ASSERT_EQ(CoCreateGuid(&a), 0);
  ASSERT_EQ(CoCreateGuid(&b), 0);
  // Two fresh GUIDs must differ, and each must carry the random-version marks: a top nibble of 4
  // in Data3 and the two top bits 10 in the first Data4 byte.
  EXPECT_NE(memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);

  GUID g{0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};
  uint8_t bytes[16];
  // The three leading fields come out low byte first and Data4 byte by byte, so the 16 bytes read
  // 4 3 2 1, 6 5, 8 7, then 9 to 16.
  winsim::guid_to_bytes(g, bytes);
  const uint8_t expect[16] = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(memcmp(bytes, expect, 16), 0);
  char text[winsim::GUID_TEXT_SIZE];
  winsim::guid_to_text(g, text);
  EXPECT_STREQ(text, "{01020304-0506-0708-090A-0B0C0D0E0F10}");
  GUID back{};
  // Parsing takes lower-case hex and gives back the same GUID that printed in upper case.
  ASSERT_TRUE(winsim::guid_from_text("{01020304-0506-0708-090a-0b0c0d0e0f10}", &back));
  EXPECT_EQ(memcmp(&back, &g, sizeof g), 0);
  // A last group one digit short, or a missing opening brace with a trailing character, is
  // refused.
  EXPECT_FALSE(winsim::guid_from_text("{01020304-0506-0708-090a-0b0c0d0e0f1}", &back));
  EXPECT_FALSE(winsim::guid_from_text("01020304-0506-0708-090a-0b0c0d0e0f10}x", &back));
}

TEST(MessageBox, DefaultButtonsAndScript) {
  // With no MB_DEFBUTTON flag the answer is the first button of the set.
  EXPECT_EQ(winsim::message_box_default_answer(MB_OK), IDOK);
  EXPECT_EQ(winsim::message_box_default_answer(MB_YESNO), IDYES);
  EXPECT_EQ(winsim::message_box_default_answer(MB_YESNO | MB_DEFBUTTON2), IDNO);
  EXPECT_EQ(winsim::message_box_default_answer(MB_YESNOCANCEL | MB_DEFBUTTON3), IDCANCEL);
  // MB_OK has only one button, so a third default button falls back to IDOK.
  EXPECT_EQ(winsim::message_box_default_answer(MB_OK | MB_DEFBUTTON3), IDOK);

  // The scripted sink answers from its pushed answers first and records every call, including its
  // text, caption and answer.
  winsim::ScriptedMessageBoxSink sink;
  {
    winsim::ScopedMessageBoxSink scope(&sink);
    sink.push_answer(IDNO);
    EXPECT_EQ(MessageBoxA(nullptr, "t1", "c1", MB_YESNO), IDNO);
    // No answer is left in the script, so the default button, the second of OK/Cancel, answers;
    // the null text is recorded as an empty string.
    EXPECT_EQ(MessageBoxA(nullptr, nullptr, nullptr, MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL);
  }
  auto calls = sink.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "t1");
  EXPECT_EQ(calls[0].caption, "c1");
  EXPECT_EQ(calls[0].answer, IDNO);
  EXPECT_EQ(calls[1].text, "");
  // Out of the scope the standard-error sink answers with the default.
  testing::internal::CaptureStderr();
  // After the scope ends the scripted sink no longer gets calls: its count stays at 2 while
  // standard error gets "Caption: text".
  EXPECT_EQ(MessageBoxA(nullptr, "text", "Caption", MB_YESNO | MB_DEFBUTTON2), IDNO);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Caption: text\n");
  EXPECT_EQ(sink.count(), 2u);
}

class VolumeTest : public MountTest {
 protected:
  static std::string add(const char* guid, const char* device, const char* fs = "HYFS") {
    winsim::VolumeSpec v;
    v.name = std::string("\\\\?\\Volume{") + guid + "}\\";
    v.nt_device = device;
    v.fs_type = fs;
    v.label = "lbl";
    v.serial = 42;
    EXPECT_EQ(winsim::volume_add(v), 0);
    return v.name;
  }
};

TEST_F(VolumeTest, SystemVolumeIsAlwaysThere) {
  EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA("c:"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA("Q:\\"), DRIVE_NO_ROOT_DIR);
  char name[80];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("C:\\", name, sizeof name));
  EXPECT_STREQ(name, winsim::SYSTEM_VOLUME_NAME);
  // A mount point needs its trailing backslash: "C:" alone is refused as an invalid name.
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("C:", name, sizeof name));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  char fs[16];
  ASSERT_TRUE(GetVolumeInformationA(name, nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_STREQ(fs, "NTFS");
  // Bit n stands for the drive letter n places after A, so only bit 2 (C:) is set before anything
  // is mounted.
  EXPECT_EQ(GetLogicalDrives(), 1u << 2);
  ASSERT_EQ(winsim::host_reboot(), 0);
  EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);  // back after a restart
}

TEST_F(VolumeTest, MountPointsAndPaths) {
  std::string v = add("aaaaaaaa-0000-4000-8000-000000000001", "\\Device\\HyfsDisk_fs1");
  ASSERT_TRUE(SetVolumeMountPointA("E:\\", v.c_str()));
  EXPECT_FALSE(SetVolumeMountPointA("E:\\", v.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  // A folder mount point needs the folder to exist, which make_dir supplies next.
  EXPECT_FALSE(SetVolumeMountPointA("C:\\mnt\\fs1\\", v.c_str()));  // no such folder
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  make_dir("C:\\mnt\\fs1");
  ASSERT_TRUE(SetVolumeMountPointA("C:\\mnt\\fs1\\", v.c_str()));

  char out[300];
  ASSERT_TRUE(GetVolumePathNameA("c:\\mnt\\fs1\\sub\\file", out, sizeof out));
  EXPECT_STREQ(out, "c:\\mnt\\fs1\\");
  // "fs10" only begins with "fs1", so its volume path is the drive root, not the mount point.
  ASSERT_TRUE(GetVolumePathNameA("C:\\mnt\\fs10", out, sizeof out));
  EXPECT_STREQ(out, "C:\\");
  // A drive with no volume still yields its root as the volume path.
  ASSERT_TRUE(GetVolumePathNameA("R:\\x", out, sizeof out));
  EXPECT_STREQ(out, "R:\\");

  DWORD needed = 0;
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameA(v.c_str(), out, sizeof out, &needed));
  // The reply is a list of NUL-ended paths closed by one more NUL: 4 bytes for "E:\", 12 for
  // "C:\mnt\fs1\", and 1, making 17.
  EXPECT_EQ(std::string(out, needed), std::string("E:\\\0C:\\mnt\\fs1\\\0\0", 17));
  // Five bytes cannot hold the list; the call fails with ERROR_MORE_DATA but still reports the 17
  // bytes it needs.
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameA(v.c_str(), out, 5, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(needed, 17u);

  char device[64];
  // The returned count covers the device name, its NUL and the closing NUL of the list, hence
  // strlen + 2.
  EXPECT_EQ(QueryDosDeviceA("E:", device, sizeof device), strlen("\\Device\\HyfsDisk_fs1") + 2);
  EXPECT_STREQ(device, "\\Device\\HyfsDisk_fs1");
  EXPECT_GT(QueryDosDeviceA("Volume{aaaaaaaa-0000-4000-8000-000000000001}", device, sizeof device), 0u);
  // E: is now a drive too, adding bit 4 beside C:'s bit 2.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4));

  ASSERT_TRUE(DeleteVolumeMountPointA("E:\\"));
  // A mount point already deleted cannot be deleted again.
  EXPECT_FALSE(DeleteVolumeMountPointA("E:\\"));
  EXPECT_EQ(QueryDosDeviceA("E:", device, sizeof device), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(winsim::volume_remove(v), 0);
  // Removing the volume also drops its remaining folder mount point, so the folder is no longer a
  // root.
  EXPECT_EQ(GetDriveTypeA("C:\\mnt\\fs1\\"), DRIVE_NO_ROOT_DIR);  // mount points go with it
}

// Every spelling of a folder names its one mount point: "." and ".." parts,
// doubled and trailing backslashes and the case of its names; a folder whose
// name merely begins with another's is another folder.
TEST_F(VolumeTest, EverySpellingOfAFolderIsItsOneMountPoint) {
  std::string va = add("cccccccc-0000-4000-8000-000000000001", "\\Device\\HyfsDisk_alpha");
  std::string vb = add("cccccccc-0000-4000-8000-000000000002", "\\Device\\HyfsDisk_beta");
  make_dir("C:\\Mnt\\a");
  make_dir("C:\\Mnt\\ab");
  // The mount point is set through a spelling with a "." part; the path list below shows it stored
  // as the plain "C:\Mnt\a\".
  ASSERT_TRUE(SetVolumeMountPointA("C:\\Mnt\\.\\a\\", va.c_str())) << GetLastError();
  char out[300];
  DWORD needed = 0;
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameA(va.c_str(), out, sizeof out, &needed));
  EXPECT_EQ(std::string(out, needed), std::string("C:\\Mnt\\a\\\0\0", 11));

  struct Spelling {
    const char* folder;
    const char* root;  // GetVolumePathName of a file in it
  } const spellings[] = {
      {"C:\\Mnt\\a\\", "C:\\Mnt\\a\\"},
      {"C:\\Mnt\\.\\a\\", "C:\\Mnt\\a\\"},
      {"C:\\Mnt\\zz\\..\\a\\", "C:\\Mnt\\a\\"},
      {"C:\\Mnt\\\\a\\", "C:\\Mnt\\a\\"},
      {"C:\\.\\Mnt\\a\\\\", "C:\\Mnt\\a\\"},
      {"c:\\MNT\\A\\", "c:\\MNT\\A\\"},
  };
  for (const Spelling& s : spellings) {
    SCOPED_TRACE(s.folder);
    char name[80];
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointA(s.folder, name, sizeof name)) << GetLastError();
    EXPECT_EQ(name, va);
    EXPECT_EQ(GetDriveTypeA(s.folder), static_cast<UINT>(DRIVE_FIXED));
    ASSERT_TRUE(GetVolumePathNameA((std::string(s.folder) + "sub\\file").c_str(), out, sizeof out));
    // GetVolumePathName keeps the caller's letter case, so the upper-case spelling gets its root
    // back in upper case.
    EXPECT_STREQ(out, s.root);
    // Every spelling finds the one mount point already taken by va, so vb cannot be mounted there.
    EXPECT_FALSE(SetVolumeMountPointA(s.folder, vb.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  }

  // "ab" is not "a": nothing is mounted there, and it takes another volume.
  char name[80];
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("C:\\Mnt\\ab\\", name, sizeof name));
  ASSERT_TRUE(GetVolumePathNameA("C:\\Mnt\\ab\\file", out, sizeof out));
  EXPECT_STREQ(out, "C:\\");
  // Once "ab" gets its own volume, files under it resolve to that mount point and not to the root.
  ASSERT_TRUE(SetVolumeMountPointA("C:\\Mnt\\.\\ab\\", vb.c_str())) << GetLastError();
  ASSERT_TRUE(GetVolumePathNameA("C:\\Mnt\\ab\\file", out, sizeof out));
  EXPECT_STREQ(out, "C:\\Mnt\\ab\\");

  // Detaching through any spelling detaches the one mount point, and only it.
  ASSERT_TRUE(DeleteVolumeMountPointA("c:\\mnt\\zz\\..\\A"));
  // Deleting through a lower-case spelling with ".." removed the mount point of "a", while "ab"
  // keeps vb.
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("C:\\Mnt\\a\\", name, sizeof name));
  EXPECT_FALSE(DeleteVolumeMountPointA("C:\\Mnt\\a\\"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("C:\\Mnt\\ab\\", name, sizeof name));
  EXPECT_EQ(name, vb);

  // A folder on no drive is no mount point.
  EXPECT_FALSE(SetVolumeMountPointA("Mnt\\rel\\", vb.c_str()));
  // A path with no drive letter is refused as an invalid name.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST_F(VolumeTest, DosDevicesAndEnumeration) {
  // A raw target path defines X: straight onto the given NT device name.
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "X:", "\\Device\\Mup\\server\\share"));
  char device[64];
  EXPECT_GT(QueryDosDeviceA("x:", device, sizeof device), 0u);
  EXPECT_STREQ(device, "\\Device\\Mup\\server\\share");
  // Four bytes cannot hold the device name, so the query returns 0 with ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(QueryDosDeviceA("X:", device, 4), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // X: is the 24th letter, so its bit is 1 << 23; removing the definition clears it.
  EXPECT_NE(GetLogicalDrives() & (1u << 23), 0u);
  ASSERT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "X:", nullptr));
  EXPECT_EQ(GetLogicalDrives() & (1u << 23), 0u);

  std::string v = add("bbbbbbbb-0000-4000-8000-000000000001", "\\Device\\HyfsDisk_fs2");
  char name[80];
  HANDLE find = FindFirstVolumeA(name, sizeof name);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // Enumeration yields the system volume first and then the volume added here, after which
  // ERROR_NO_MORE_FILES ends it.
  EXPECT_STREQ(name, winsim::SYSTEM_VOLUME_NAME);
  ASSERT_TRUE(FindNextVolumeA(find, name, sizeof name));
  EXPECT_EQ(name, v);
  EXPECT_FALSE(FindNextVolumeA(find, name, sizeof name));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindVolumeClose(find));

  // A closed or made-up search handle is refused, never dereferenced.
  EXPECT_FALSE(FindVolumeClose(find));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  int not_a_search = 0;
  EXPECT_FALSE(FindNextVolumeA(&not_a_search, name, sizeof name));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
