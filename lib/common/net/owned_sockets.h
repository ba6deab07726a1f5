// The protocol client's connections belong to the process that made them.
//
// Linux has no close-on-fork flag: a child forked while its parent is
// connected, or in the middle of connecting, would keep a copy of each of the
// parent's connections, holding it open at the peer after the parent has let
// it go (and able to read or write the parent's stream). So every stream
// socket the protocol client makes is made here, and registered with its
// identity (device and inode) in the same step, under a lock the fork
// handlers hold across a fork: no fork falls between the two. A forked child
// closes its copy of every registered socket that is still the socket
// registered; the parent's connections are untouched.
//
// A socket is not unregistered when it is closed (its holders close it in
// many places): the registry is indexed by descriptor number, a new socket
// under a number replaces what was registered there, and a number that names
// something else by the time of a fork is left alone in the child.
#pragma once

// A stream socket of family (type flags such as SOCK_NONBLOCK may be given;
// SOCK_CLOEXEC is always added), registered as above. -1 with errno.
int sock_stream_owned(int family, int type_flags);
