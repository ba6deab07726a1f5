// The name server's view of the other hosts of its cluster: the FSM entries
// of the name servers on the member hosts its state names (NsState::members),
// asked for over the cluster protocol as any client asks (port mapper, then
// the service list, command 36), so that this name server lists and locates
// the FSMs of every host. A member that cannot be reached within the time
// limit contributes nothing. Called without the peer's mutex held; blocks
// its thread for at most timeout_ms per connect and per reply.
#pragma once

#include <cstdint>
#include <vector>

#include "standins/cluster/ns_state.h"

namespace xrpeer {

// The FSM entries (service type 1) of the name server on the host at
// `address`, whose port mapper listens on pmap_port.
std::vector<NsService> ns_member_fsms(const NsAddress& address, uint16_t pmap_port,
                                      int timeout_ms);

// The FSM entries of every member, in the members' order.
std::vector<NsService> ns_members_fsms(const std::vector<NsAddress>& members,
                                       uint16_t pmap_port, int timeout_ms);

}  // namespace xrpeer
