// A port that sock_bind_range reports bound belongs to the caller alone: a
// second socket asking for the same single port while the first holds it
// gets no port.
#include <gtest/gtest.h>

#include <ostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net/peeraddr.h"

namespace {

// A port that nothing holds at the moment, found by letting the system pick.
int unused_port(int type) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

struct SinglePortCase {
  const char* name;
  int type;
};

inline std::ostream& operator<<(std::ostream& os, const SinglePortCase& c) { return os << c.name; }

class BindSinglePortHeld : public testing::TestWithParam<SinglePortCase> {};

TEST_P(BindSinglePortHeld, SecondSocketGetsNoPort) {
  const int port = unused_port(GetParam().type);
  int first = socket(AF_INET, GetParam().type, 0);
  int second = socket(AF_INET, GetParam().type, 0);
  int no_v6 = -1;
  ASSERT_EQ(port, sock_bind_range(&first, &no_v6, port, port));
  const int again = sock_bind_range(&second, &no_v6, port, port);
  EXPECT_NE(port, again) << "the port is held by the first socket, yet reported bound again";
  close(first);
  close(second);
}

INSTANTIATE_TEST_SUITE_P(Sockets, BindSinglePortHeld,
                         testing::Values(SinglePortCase{"stream", SOCK_STREAM},
                                         SinglePortCase{"datagram", SOCK_DGRAM}),
                         [](const testing::TestParamInfo<SinglePortCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
