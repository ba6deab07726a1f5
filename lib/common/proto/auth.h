// Shared-secret authentication between name servers and their clients.
//
// When the installation holds "<root>/config/.auth_secret", each side of a
// name-server connection proves it knows the secret: it answers the other
// side's 64-bit nonce with the keyed digest (common/proto/md5keyed.h) of the key
// block built from the secret, seeded with the nonce's two halves. The
// 40-byte challenge record auth_chal_t carries version 1, the sender's nonce,
// the answer d0..d3 and the nonce that answer answers (all big-endian).
// A response is accepted only when the nonce it answers is the one this side
// sent, so a peer cannot pass by reflecting a record or replaying an old one.
// Nonces take their random half from getrandom. Note that a short secret can
// be found offline from one observed exchange: use a long random secret.
//
// Lock: one process-wide mutex guards the key block and the generation of
// auth_secret_exists (common/proto/auth_secret.h) it was loaded under; a digest
// copies the block under that lock. The secret line is wiped after use and
// never logged. Exchange routines block the calling thread on its socket,
// each exchange bounded by the TIMEDWAIT_VALUE time-out (fsmcomm.h).
// Texts go to the syslog hook at level 6 (3 for the server's send failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The challenge record as it travels; read and written by offset.
struct auth_chal_t {
  uint8_t bytes[40];
};
static_assert(sizeof(auth_chal_t) == 40);
static_assert(std::is_standard_layout_v<auth_chal_t>);
enum : size_t {
  AUTH_CHAL_VERSION = 0,   // u32, 1
  AUTH_CHAL_NONCE = 8,     // u64, the sender's nonce
  AUTH_CHAL_ANSWER = 16,   // four u32: d0, d1, d2, d3
  AUTH_CHAL_ANSWERED = 32, // u64, the nonce the answer answers
};
constexpr uint32_t AUTH_CHAL_VERSION_1 = 1;
// Name-server command of the bare authentication query record.
constexpr uint16_t PM_MSG_AUTH_QUERY = 19;
// Status of the query reply meaning "authentication not required".
constexpr uint16_t AUTH_STATUS_NOT_REQUIRED = 2;

// Reads the secret file and rebuilds the key block: 0, or -1 (logged). A
// first line without a letter or a digit gives the all-zero block, which
// anyone can compute: it is refused ("failed to read secret file").
int auth_load_secret();
// Key block of the first 64 bytes of the secret line as read (zero past its
// end): for each position i < 64 holding an ASCII letter or digit c, word
// i % 16 += c << (i / 4). Every position counts, also after a zero byte.
void auth_key_block_from_bytes(const char line[64], uint32_t key[16]);
// The same for a NUL-terminated line (positions from its end on add nothing).
void auth_key_block_from_line(const char* line, uint32_t key[16]);

// The keyed digest of the key block seeded with (seed1, seed2), loading the
// secret first when needed: 0, or -1 when it cannot be loaded.
int auth_digest(uint32_t seed1, uint32_t seed2, uint32_t d[4]);

// Version 1 and the nonce upper << 32 | lower, the rest zero. Returns 1.
int auth_make_challenge(auth_chal_t* record, uint32_t upper, uint32_t lower);
// Answers the nonce at 8: d0..d3 at 16..31, the nonce's bytes copied to 32.
// 0, or -1 when the secret cannot be loaded (the record is then unchanged).
int auth_answer_challenge(auth_chal_t* record);
// 1 when the version is 1 and the answer is right for the nonce at 32,
// 0 when not, -1 when the secret cannot be loaded.
int auth_check_answer(const auth_chal_t* record);
// auth_check_answer, and the nonce at 32 must be `sent`, the nonce this side
// sent in its challenge: 1 good, 0 bad, -1 no secret.
int auth_check_response(const auth_chal_t* record, uint64_t sent);

// Fresh nonces: time half and random half (getrandom).
uint64_t auth_client_nonce();  // random << 32 | bswap32(time)
uint64_t auth_server_nonce();  // bswap32(time) << 32 | random

// The client's side after the query said "required": 1 authenticated, 0 not.
int client_authenticate(int socket);
// The server's side: send the challenge (1, or -1; *nonce keeps the nonce
// sent), then check the client's response and answer its nonce (1 or 0).
int server_send_challenge(int socket, uint64_t* nonce);
int server_authenticate_response(int socket, uint64_t nonce);

// The bare authentication query and, when the name server requires it, the
// client's side of the exchange. 1 authenticated (or not required while this
// host has no secret), 0 failed. With this host's secret present, a name
// server answering "not required" fails: every host of a cluster shares the
// secret, so the answer can only come from an impostor or a misconfiguration.
int ns_auth_query(int socket);

// Administrator password check of "<root>/config/.admin_password" ("%x:%x:%x:%x"
// of the digest). The digest loads the secret first (-1 when it cannot).
int auth_password_digest(const char* password, uint8_t digest[16]);
int check_admin_password(const char* password);

// 8-byte message tag. Not a real message authentication code (its seed is a
// 32-bit sum of the message's words, so words can be reordered): do not rely on
// it for anything.
int auth_sign_message(uint32_t seed, uint8_t* message, int length);
int auth_verify_message(uint8_t* message, int* length);
// 32-bit wrap-around sum of the big-endian words below (length / 4) * 4.
uint32_t auth_sum_words(const uint8_t* message, int length);

// Small word functions kept with the module; nothing calls them.
uint32_t auth_word_scramble(uint32_t word);
void auth_pair_scale_up(uint32_t pair[2]);
void auth_pair_scale_down(uint32_t pair[2]);
void auth_words_to_be(uint32_t* words, int count);

#ifdef XRFS_TESTING
// Forgets the key block, so the next use loads the file again.
void auth_reset_for_tests();
#endif
