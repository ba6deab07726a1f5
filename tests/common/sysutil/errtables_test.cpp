// The Win32/errno tables, value by value, unknown values included.
#include <gtest/gtest.h>

#include "common/sysutil/sysutil.h"

namespace {

struct Pair {
  int in;
  int out;
};

// Several inputs, among them -1 and 10060, come out as 22. Codes 2 and 3 both give 2.
TEST(ErrTables, Win32ToErrno) {
  const Pair cases[] = {{0, 0},   {2, 2},  {3, 2},    {5, 1},  {8, 12}, {12, 13}, {80, 17},
                        {111, 7}, {6, 22}, {1, 22},   {4, 22}, {87, 22}, {183, 22},
                        {-1, 22}, {10060, 22}};
  for (const Pair& c : cases) EXPECT_EQ(win32_to_errno(c.in), c.out) << "code " << c.in;
}

// Values the table does not cover, negatives and large ones included, give 1117. The two tables
// are not inverses: win32_to_errno(3) is 2, but errno_to_win32(2) is 2, not 3.
TEST(ErrTables, ErrnoToWin32) {
  const Pair cases[] = {
      {0, 0},      {1, 5},      {13, 5},     {2, 2},     {3, 87},    {22, 87},   {7, 111},
      {8, 11},     {9, 6},      {12, 14},    {14, 1784}, {16, 170},  {17, 80},   {19, 1200},
      {23, 36},    {24, 4},     {28, 112},   {29, 132},  {32, 109},  {34, 534},  {36, 1131},
      {38, 206},   {40, 120},   {41, 145},   {10060, 1460},
      // Not in the table: the I/O device error.
      {4, 1117},   {5, 1117},   {11, 1117},  {18, 1117}, {20, 1117}, {35, 1117}, {37, 1117},
      {39, 1117},  {42, 1117},  {-1, 1117},  {10035, 1117}, {10061, 1117}};
  for (const Pair& c : cases) EXPECT_EQ(errno_to_win32(c.in), c.out) << "errno " << c.in;
}

}  // namespace
