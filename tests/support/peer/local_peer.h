// A stand-in cluster peer in the test process, and the client side's way to
// it: the installation root's config/fsports names the peer's port mapper.
//
// The caller owns the returned peer; stopping it (its destructor) ends its
// listeners. Not thread-safe: fixtures call these from their set-up.
#pragma once

#include <memory>
#include <string>

#include "standins/cluster/peer.h"

namespace xrfs_test {

// Starts a peer whose host root is peer_root (its config folder made) and
// names it in client_root's port settings; null with *error on failure.
std::unique_ptr<xrpeer::ClusterPeer> start_local_peer(const std::string& peer_root,
                                                      const std::string& client_root,
                                                      std::string* error);

// Writes client_root's config/fsports afresh with the peer's port-mapper port
// and drops the client library's cached port, so the next lookup reads it.
void point_client_at(const xrpeer::ClusterPeer& peer, const std::string& client_root);

// Whether a name-server reply's name that fills its 256-byte field reaches
// the client library's callers whole (the peer sends such a name whole; the
// record's decoder may keep its last byte for a terminator).
bool replies_carry_whole_names();

}  // namespace xrfs_test
