// Private to the stand-in name server: the answers to its commands, built
// from the peer's state (ns_state.h) with the stand-in's own codec of the
// 1024-byte name-server record.
//
// Each answer locks the peer's mutex while it reads or changes the state
// (applying the timed changes first) and returns the whole reply: a framed
// message for framed commands, a bare 1024-byte record for the activate
// requests. The scenario's reply faults are applied by the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "standins/cluster/peer_impl.h"

namespace xrpeer {

// Commands of the name server, as this stand-in knows them.
namespace nscmd {
constexpr int kLocateActiveOld = 2, kEntryOld = 3, kStartOld = 4, kStopOld = 5;
constexpr int kActivateOld = 10, kPing = 11, kLocateOld = 12, kStop2Old = 13;
constexpr int kHostIds = 17, kDisksOld = 21, kDisksMid = 23, kLocalEntry = 28;
constexpr int kProxyConn = 30, kEvent = 31, kActivateIpOld = 34, kEntry = 36;
constexpr int kAddrToName = 37, kNameToId = 38, kFsList = 39, kStatus = 40, kWord41 = 41;
constexpr int kLocateActive = 130, kEntryMid = 131, kStartMid = 132, kStopMid = 133;
constexpr int kLocate = 140, kStop2Mid = 141;
constexpr int kStart = 2052, kStop = 2053, kActivate = 2058, kStop2 = 2061, kDisks = 2062;
constexpr int kLaunch = 2075, kActivateIp = 2082;
}  // namespace nscmd

// Record offsets.
namespace nsoff {
constexpr size_t kCommand = 24, kPort = 26, kStatus = 28, kIndex = 30, kWord32 = 32;
constexpr size_t kWord36 = 36, kName = 40, kAddress = 296, kPayload = 312;
constexpr size_t kRecord = 1024;
}  // namespace nsoff

bool ns_is_activate(int command);
// The reply to one framed command (whose body is req, at least 1024 bytes).
std::vector<uint8_t> ns_answer_framed(ClusterPeer::Impl& peer, uint64_t conn, int command,
                                      const std::vector<uint8_t>& req);
// The bare reply to an activate record.
std::vector<uint8_t> ns_answer_activate(ClusterPeer::Impl& peer, uint64_t conn, int command,
                                        const uint8_t* rec);
// Marks a reply (framed or bare) "unsupported message": flag 0xFF, code 1.
void ns_mark_unsupported(std::vector<uint8_t>& reply);

}  // namespace xrpeer
