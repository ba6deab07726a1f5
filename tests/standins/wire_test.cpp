// The stand-in's codecs against golden bytes, and its scenario text.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "standins/cluster/nskey.h"
#include "standins/cluster/scenario.h"
#include "standins/cluster/wire.h"

using namespace xrpeer;

// The buffer is filled with 0xAA before encoding, so any byte encode_header left unwritten,
// padding included, would show up as a mismatch against want.
TEST(StandinWire, FrameHeaderGoldenBytes) {
  wire::FrameHeader h;
  h.magic = wire::kFrameMagic;
  h.mark = wire::kFrameMark;
  h.length = 1024;
  h.msg_class = 2;
  h.code = 18;
  h.error_flag = 0xFF;
  h.subcode = 0x0102;
  h.error_code = 1;
  h.sequence = 1;
  uint8_t b[24];
  memset(b, 0xAA, sizeof b);
  // Every field is set to a value other than zero where it can be, so a field written to the wrong
  // offset or in the wrong byte order breaks the memcmp.
  wire::encode_header(b, h);
  const uint8_t want[24] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0x00, 0x04, 0x00, 2, 18, 0, 0xFF,
                            0x01, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(b, want, 24));
  // The round trip checks that decode_header reads back what encode_header wrote, not only that
  // the bytes match.
  wire::FrameHeader back = wire::decode_header(b);
  EXPECT_EQ(back.length, 1024u);
  EXPECT_EQ(back.sequence, 1u);  // host (little-endian) order on the wire
  EXPECT_EQ(back.error_code, 1);
  EXPECT_TRUE(wire::is_framed(b));
  // Changing this one byte is enough to make is_framed reject the header, so is_framed looks at
  // byte 4.
  b[4] = 0xC5;
  EXPECT_FALSE(wire::is_framed(b));
}

// Both the encoder and the decoder are checked: the query must match all 32 bytes, including the
// zero tail, and the reply is decoded from bytes the test writes by hand.
TEST(StandinWire, PortMapperRecordsGoldenBytes) {
  wire::PmapRecord q;
  q.word[0] = wire::kPmapQuery;
  q.word[1] = wire::kProgramXrfs;
  q.word[2] = 47;
  q.word[3] = 6;
  uint8_t b[32];
  wire::encode_pmap(b, q);
  const uint8_t want[32] = {0x61, 0x70, 0x00, 0x02, 'X', 'R', 'F', 'S', 0, 0, 0, 47, 0, 0, 0, 6};
  EXPECT_EQ(0, memcmp(b, want, 32));
  // Only the first eight bytes are given; aggregate initialization zero-fills the other 24, so
  // decode_pmap must accept a reply whose later words are zero.
  const uint8_t reply[32] = {0x61, 0x70, 0x00, 0x03, 0x00, 0x01, 0x14, 0x2D};
  wire::PmapRecord r = wire::decode_pmap(reply);
  EXPECT_EQ(r.word[0], wire::kPmapReply);
  EXPECT_EQ(r.word[1] & 0xFFFF, 5165u);
}

// answer[1] and answer[2] are never set, and want holds zeros for them, so the expected bytes
// depend on Challenge starting those words at zero.
TEST(StandinWire, ChallengeGoldenBytes) {
  wire::Challenge c;
  c.version = 1;
  c.nonce = 0x0102030405060708ull;
  c.answer[0] = 0x11121314;
  c.answer[3] = 0x41424344;
  c.answered = 0x8877665544332211ull;
  uint8_t b[40];
  wire::encode_challenge(b, c);
  const uint8_t want[40] = {0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                            0x11, 0x12, 0x13, 0x14, 0, 0, 0, 0, 0, 0, 0, 0,
                            0x41, 0x42, 0x43, 0x44,
                            0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(0, memcmp(b, want, 40));
  wire::Challenge d = wire::decode_challenge(b);
  EXPECT_EQ(d.nonce, c.nonce);
  EXPECT_EQ(d.answered, c.answered);
  EXPECT_EQ(d.answer[3], c.answer[3]);
}

// Only letters and digits are taken: "ab" and "ab .,-\n" must give the same block, so spaces,
// punctuation and the newline are skipped and do not take up a position.
TEST(StandinKeyBlock, LettersAndDigitsOfTheFirst64Characters) {
  uint32_t k[16];
  peer_key_block_from_line("ab", k);
  EXPECT_EQ(k[0], uint32_t('a'));
  EXPECT_EQ(k[1], uint32_t('b'));
  for (int i = 2; i < 16; ++i) EXPECT_EQ(k[i], 0u) << i;
  uint32_t k2[16];
  peer_key_block_from_line("ab .,-\n", k2);
  EXPECT_EQ(0, memcmp(k, k2, sizeof k));

  // Position 16 lands on word 0 again, shifted by 16 / 4 = 4 bits.
  std::string line(70, 'a');
  // All 70 characters are letters, but only the first 64 count: positions 0, 16, 32 and 48 fold
  // into word 0, and characters 64 to 69 add nothing more.
  peer_key_block_from_line(line.c_str(), k);
  uint32_t w0 = 0;
  // For 'a' (97) this is 97 + (97 << 4) + (97 << 8) + (97 << 12) = 97 × 4369 = 423793.
  for (int i = 0; i < 64; i += 16) w0 += uint32_t('a') << (i / 4);
  EXPECT_EQ(k[0], w0);
  // Bytes above 0x7F are not letters, whatever the locale.
  peer_key_block_from_line("\xe9", k);
  EXPECT_EQ(k[0], 0u);
}

// Several ns.cmd lines for one command add up rather than replace each other: command 11 keeps
// both its error code and its delay, and command 36 keeps three knobs.
TEST(StandinScenario, ParsesEveryKnob) {
  const char* text =
      "# a comment\n"
      "auth required\n"
      "auth.fault echo   # trailing comment\n"
      "auth.status 2\n"
      "pmap.listen off\n"
      "pmap.greeting zero\n"
      "pmap.greeting-delay 250\n"
      "pmap.reply stall20\n"
      "ns.cmd 11 error 5\n"
      "ns.cmd 11 delay 100\n"
      "ns.cmd 2052 unsupported\n"
      "ns.cmd 36 close-after 10\n"
      "ns.cmd 36 oversize 2048\n"
      "ns.cmd 36 trickle 3\n"
      "ns.cmd 37 wrong-magic\n"
      "ns.cmd 37 bad-mark\n"
      "ns.cmd 38 silent\n"
      "ns.cmd 39 status 8\n"
      "ns.cmd 30 twice\n";
  Scenario sc;
  std::string err;
  // The comment after "echo" and the run of spaces before it must not end up in the value.
  ASSERT_TRUE(parse_scenario(text, &sc, &err)) << err;
  EXPECT_EQ(sc.auth, AuthMode::Required);
  EXPECT_EQ(sc.auth_knobs.fault, AuthFault::Echo);
  EXPECT_EQ(sc.auth_knobs.status, 2);
  EXPECT_FALSE(sc.pmap.listening);
  EXPECT_EQ(sc.pmap.greeting, PmapGreeting::ZeroWord);
  EXPECT_EQ(sc.pmap.greeting_delay_ms, 250);
  EXPECT_EQ(sc.pmap.reply, PmapReply::Stall20);
  EXPECT_EQ(sc.command(11).error_code, 5);
  EXPECT_EQ(sc.command(11).delay_ms, 100);
  EXPECT_TRUE(sc.command(2052).unsupported);
  EXPECT_EQ(sc.command(36).close_after, 10);
  EXPECT_EQ(sc.command(36).oversize, 2048u);
  EXPECT_EQ(sc.command(36).trickle_ms, 3);
  EXPECT_TRUE(sc.command(37).wrong_magic);
  EXPECT_TRUE(sc.command(37).bad_mark);
  EXPECT_TRUE(sc.command(38).silent);
  EXPECT_EQ(sc.command(39).status, 8);
  EXPECT_TRUE(sc.command(30).twice);
  // A knob set for one command (twice on 30) must not show on another.
  EXPECT_FALSE(sc.command(39).twice);
  // A command no line names still gets settings, with close_after at -1 by default.
  EXPECT_EQ(sc.command(99).close_after, -1);
}

// Each bad line has a single fault of its own: a key or word the parser does not know, a missing
// or extra argument, or a number it refuses.
TEST(StandinScenario, RejectsBadLinesAndKeepsTheScenario) {
  const char* bad[] = {
      "auth sometimes",      "auth",           "auth.fault loud",     "pmap.listen maybe",
      "pmap.reply later",    "ns.cmd x error 5", "ns.cmd 11 error",   "ns.cmd 11 error 0",
      "ns.cmd 11 oversize 12", "ns.cmd 11 silent 3", "ns.cmd 70000 silent", "color blue",
      "pmap.greeting-delay -1", "ns.cmd 30 twice 2",
  };
  for (const char* line : bad) {
    Scenario sc;
    sc.auth = AuthMode::Refuse;
    std::string text = std::string("auth off\n") + line + "\n";
    std::string err;
    EXPECT_FALSE(parse_scenario(text, &sc, &err)) << line;
    EXPECT_NE(err.find("line 2"), std::string::npos) << err;
    EXPECT_EQ(sc.auth, AuthMode::Refuse) << line;
  }
}
