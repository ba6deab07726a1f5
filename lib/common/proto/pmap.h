// Port-mapper service lookup and the name-server connection.
//
// Every host runs a port mapper on a well-known TCP port (5164, or `altpmap`
// of config/fsports) that greets, takes one query naming a service by program
// number, version and protocol, and answers with the service's port; each
// record is eight big-endian 32-bit words (pmap_rec_t). FsmPmConnect finds
// the name server's port through it, connects and authenticates when shared-
// secret authentication is on, and hands the connected (blocking) socket to
// its caller, who closes it.
// State: only the port-mapper port, fixed on first use under a once-guard and
// never read again. Texts are written into the caller's buffer, bounded by its
// size; nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/name_table.h"
#include "common/net/peeraddr.h"

// The port-mapper record: eight words, big-endian on the wire.
struct pmap_rec_t {
  uint32_t word[8];
};
static_assert(sizeof(pmap_rec_t) == 32);
constexpr size_t PMAP_REC_SIZE = 32;
constexpr uint32_t PMAP_GREETING = 0x61700001u;
constexpr uint32_t PMAP_QUERY = 0x61700002u;
constexpr uint32_t PMAP_REPLY = 0x61700003u;
// The file-system name service: program 'XRFS', version 47, TCP.
constexpr uint32_t XRFS_PMAP_PROGRAM = 0x58524653u;
constexpr uint32_t XRFS_PMAP_VERSION = 47;
constexpr uint32_t XRFS_PMAP_PROTOCOL = 6;
constexpr uint16_t PMAP_DEFAULT_PORT = 5164;
// Smallest error buffer the callers give.
constexpr int FSM_ERR_TEXT_MIN = 128;

void pmap_rec_encode(const pmap_rec_t* rec, uint8_t out[PMAP_REC_SIZE]);
void pmap_rec_decode(const uint8_t in[PMAP_REC_SIZE], pmap_rec_t* rec);

// The port-mapper port of this process.
uint16_t fsm_pmap_port();

// Connects to the name server of host (null: ::ffff:127.0.0.1). Returns the
// socket, or -1 with a text in err (err_size bytes, always terminated).
int FsmPmConnect(const char* host, char* err, int err_size);

// The port of a service asked of the port mapper at address, or 0 when it
// cannot be learned (no port mapper, refused, silent or foreign peer, short
// record, reply of another form).
int FsmPmGetPort(const peer_addr_t* address, uint32_t program, uint32_t version,
                 uint32_t protocol);

// The host whose port mapper this host's tools ask: the registry value
// FsmPortMapperIp of the product key, else (value missing or empty) this
// computer's name. 0, or -1 also when the value names a host longer than
// size holds: it is never replaced by another.
int FsmGetPortMapperHost(int size, char* host);
// The buffer every caller of FsmGetPortMapperHost passes: a host name as
// long as the system carries one (NAME_HOST_MAX) and its terminator.
constexpr int FSM_PMAP_HOST_SIZE = int(NAME_HOST_MAX) + 1;

// Poll result of a wait for readability: > 0 readable, 0 time-out, < 0 error.
// The wait ends within seconds however often signals interrupt it.
int FsmWaitReadable(int socket, int seconds);
// Receives up to count bytes within seconds: count when complete, fewer when
// the peer closed or the deadline passed after a partial receive, 0 on
// time-out, negative on error.
int FsmRecvTimed(int socket, int seconds, char* buffer, int count);

// Connects with a 500 ms limit. With socket_out null the connection is only
// tried and closed. 0, or -1 with a text in err (err_size bytes).
int FsmTcpConnect(const peer_addr_t* address, int port, int* socket_out, char* err, int err_size);

#ifdef XRFS_TESTING
// Forgets the fixed port-mapper port, so the next lookup reads fsports again.
void fsm_pmap_port_reset_for_tests();
#endif
