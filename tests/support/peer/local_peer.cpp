// Stand-in peer start-up for client tests; see local_peer.h.
#include "support/peer/local_peer.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/proto/nsreq.h"
#include "common/proto/pmap.h"

namespace xrfs_test {

std::unique_ptr<xrpeer::ClusterPeer> start_local_peer(const std::string& peer_root,
                                                      const std::string& client_root,
                                                      std::string* error) {
  // The peer's config folder must exist before start() runs.
  std::filesystem::create_directories(peer_root + "/config");
  xrpeer::PeerOptions options;
  options.root = peer_root;
  auto peer = std::make_unique<xrpeer::ClusterPeer>(options);
  // On failure start() fills *error, and the unique_ptr destroys the half-made peer.
  if (!peer->start(error)) return nullptr;
  point_client_at(*peer, client_root);
  return peer;
}

void point_client_at(const xrpeer::ClusterPeer& peer, const std::string& client_root) {
  std::filesystem::create_directories(client_root + "/config");
  // trunc replaces any earlier peer's line, so after this call the file holds only this one peer's
  // port.
  std::ofstream(client_root + "/config/fsports", std::ios::trunc)
      << "altpmap " << peer.pmap_port() << "\n";
  // Without this reset the client library would keep using the port it cached from an earlier
  // peer.
  fsm_pmap_port_reset_for_tests();
}

bool replies_carry_whole_names() {
  pm_msg_t msg{};
  // Every byte of the name is 'n' and none is a terminator; after the encode-and-decode round trip
  // the last byte is still 'n' only when the decoder keeps the whole field.
  memset(msg.name, 'n', sizeof msg.name);
  uint8_t wire[PM_MSG_SIZE];
  pm_msg_encode(&msg, wire);
  pm_msg_t back{};
  pm_msg_decode(wire, &back);
  return back.name[PM_NAME_SIZE - 1] == 'n';
}

}  // namespace xrfs_test
