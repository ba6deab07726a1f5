// Feeds peer bytes to the protocol client's readers: the input is sent as
// the peer's reply on a socket pair, once the request has been read (as a
// peer answers: bytes waiting before a request refuse it), and read back by
// FsmRequest (header checks, request code, length, capacity, bytes past the
// reply, error flag); its first 40 bytes are checked as a challenge response.
// Nothing may read or write past a buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/proto/auth.h"
#include "common/proto/fsmcomm.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private root with a secret, so the checks run the digest.
  const std::string& base = fuzz_env::make_private_root();
  const char secret[] = "FuzzSecret9\n";
  fuzz_env::write_file(base + "/root/config/.auth_secret",
                       reinterpret_cast<const uint8_t*>(secret), sizeof secret - 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;  // stays within the socket buffer
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // The peer reads the request, then sends its bytes and closes: no waiting.
  std::thread peer([&] {
    uint8_t request[1024];
    size_t got = 0;
    while (got < sizeof request) {
      ssize_t r = recv(sv[1], request + got, sizeof request - got, 0);
      if (r <= 0) break;
      got += size_t(r);
    }
    if (got == sizeof request && size > 0) send(sv[1], data, size, MSG_NOSIGNAL);
    shutdown(sv[1], SHUT_WR);
  });
  // The capacity comes from the input so both sides of the bound are reached.
  int capacity = 1024 + (size > 0 ? (data[0] & 3) * 1024 : 0);
  std::vector<uint8_t> buf(static_cast<size_t>(capacity));
  fsm_put_be16(buf.data(), 24, 11);
  int code = 0;
  int rc = FsmRequest(sv[0], buf.data(), 1024, capacity, &code, 1);
  if (rc == 0 && code != 0) abort();
  shutdown(sv[0], SHUT_WR);  // a peer still reading the request stops there
  peer.join();
  close(sv[0]);
  close(sv[1]);

  if (size >= 40) {
    auth_chal_t rec;
    memcpy(rec.bytes, data, 40);
    int a = auth_check_answer(&rec);
    int b = auth_check_response(&rec, fsm_get_be64(data, 32));
    if (a != b) abort();  // same nonce: the two checks agree
    // Answering a challenge in place makes a response that checks good.
    if (auth_answer_challenge(&rec) == 0 && fsm_get_be32(rec.bytes, 0) == 1 &&
        auth_check_response(&rec, fsm_get_be64(rec.bytes, 8)) != 1)
      abort();
  }
  return 0;
}
