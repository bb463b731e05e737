// The program's socket reads and writes, and its closes. Compiled into every program that
// links the agent's server: a program's own definitions are the ones every
// library it loads calls, so the framework's reads and writes of the
// connections the frame gate has adopted pass through the gate, and every
// other descriptor's go to the system unchanged.
#include <sys/socket.h>
#include <unistd.h>

#include "tessan-agent/grpcserver/framegate.h"

extern "C" ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  return lumetra::grpcserver::GatedRecvmsg(fd, msg, flags);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  return lumetra::grpcserver::GatedSendmsg(fd, msg, flags);
}

extern "C" int close(int fd) { return lumetra::grpcserver::GatedClose(fd); }

extern "C" int dup2(int oldfd, int newfd) { return lumetra::grpcserver::GatedDup2(oldfd, newfd); }

extern "C" int dup3(int oldfd, int newfd, int flags) { return lumetra::grpcserver::GatedDup3(oldfd, newfd, flags); }
