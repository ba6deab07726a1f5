// The stand-in port mapper: greeting, one query, one reply, close.
#include "standins/cluster/peer_impl.h"
#include "standins/cluster/wire.h"

namespace xrpeer {

void serve_port_mapper(Conn& conn) {
  using namespace wire;
  ClusterPeer::Impl& peer = *conn.peer();
  // The knobs are copied once, so a scenario change made while this connection runs applies only
  // to later connections.
  PmapKnobs knobs = peer.snapshot().pmap;

  // With no greeting, nothing is sent or journaled; the connection stays open until the client
  // closes or the peer stops.
  if (knobs.greeting == PmapGreeting::None) {
    conn.stall();
    return;
  }
  if (knobs.greeting_delay_ms > 0 && !conn.pause(knobs.greeting_delay_ms)) return;
  if (!conn.wait_thawed()) return;
  uint8_t rec[kPmapRecordSize] = {};
  PmapRecord greeting;
  greeting.word[0] = kPmapGreeting;
  greeting.word[1] = knobs.greeting == PmapGreeting::ZeroWord ? 0 : 1;
  encode_pmap(rec, greeting);
  if (!conn.write_all(rec, sizeof rec)) return;

  // A query not complete within 10 seconds ends the connection with nothing journaled.
  if (!conn.read_exact(rec, sizeof rec, 10000)) return;
  PmapRecord query = decode_pmap(rec);
  bool ours = query.word[0] == kPmapQuery && query.word[1] == kProgramXrfs &&
              query.word[2] == kVersionXrfs && query.word[3] == kProtocolTcp;
  // Only the low 16 bits of the program word are journaled.
  peer.journal.add(conn.id(), Channel::PortMapper, int(query.word[1] & 0xFFFF),
                   query.word[0] == kPmapQuery ? (ours ? "xrfs" : "other") : "bad-query");

  PmapRecord reply;
  reply.word[0] = kPmapReply;
  reply.word[1] = ours ? peer.ns_port : 0;
  switch (knobs.reply) {
    case PmapReply::Ok:
      break;
    case PmapReply::OtherForm:
      reply.word[0] = kPmapGreeting;
      break;
    case PmapReply::Port0:
      reply.word[1] = 0;
      break;
    // Only the first 20 bytes of the encoded reply go out, then the connection is held open.
    case PmapReply::Stall20:
      encode_pmap(rec, reply);
      if (conn.write_all(rec, 20)) conn.stall();
      return;
  }
  encode_pmap(rec, reply);
  conn.write_all(rec, sizeof rec);
}

}  // namespace xrpeer
