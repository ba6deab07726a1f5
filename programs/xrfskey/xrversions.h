// The versions tool (xrntversions): shows in one message box the build
// strings embedded in the installed server program ("<root>/bin/fsm.exe")
// and client driver ("<SystemRoot>/system32/drivers/xrfs.sys").
//
// A build record is four NUL-terminated strings in an executable's read-only
// data, each after the marker "#!@$ ": "Server Revision ...", "Built for ...",
// "Created on ..." and "Built in ...". The scan copies at most 255 characters
// after each marker into the caller's 256-character outputs.
//
// No state of its own and no locks; the caller owns every buffer.
#pragma once

#include <cstddef>

// Size of each scan output, terminator included.
constexpr size_t BUILD_STRING_SIZE = 256;
// Longest path the tool builds, terminator included.
constexpr size_t VERSIONS_PATH_SIZE = 1024;
// Length of the marker "#!@$ " before each build string. The tool holds the
// marker whole only while it scans (see scan_build_strings).
constexpr size_t BUILD_STRING_MARKER_LENGTH = 5;

// Fills out1..out4 (all four cleared first) with the first four build strings
// of the file. 0 when the scan stopped after the fourth string or at the end
// of the file; -1 when the file cannot be opened, measured, allocated or read
// whole, or when no further "#" follows. The outputs hold what was found in
// every case. This program's own file holds its build record and no other
// marker, so the tool can scan itself.
int scan_build_strings(const char* path, char* out1, char* out2, char* out3, char* out4);

// The four build strings of one file.
struct BuildStrings {
  char text[4][BUILD_STRING_SIZE];
};

// The message box's text: the server half ("\nFile System Server:\n  %s..."
// or "\nServer not installed.\n") followed by the client half, chosen by
// whether the first string of each is empty. Returns the text's length
// (always less than size, which must be at least 2 * VERSIONS_HALF_SIZE).
constexpr size_t VERSIONS_HALF_SIZE = 1280;
size_t versions_text(const BuildStrings& server, const BuildStrings& client, char* text,
                     size_t size);

// The folder the client driver is looked for under: SystemRoot, else "C:/winnt".
const char* versions_system_root();

// Steps after the start: scans both files and shows the box (no owner,
// information icon, OK). The brand strings must be loaded. Returns 0; or,
// when a file lies in the host folder and that folder exists but cannot be
// read, says so on standard error (and in an error box where boxes are
// windows) instead of the report and returns 1.
int xrversions_show();

// The tool's entry: program name "xrfsvers", brand strings, the common
// library's full start, then xrversions_show. Returns its exit code.
int xrversions_main();
