// failing_server_test_helper serve-group-controllers --socket-fd=N --agent-pid=P
// A controller server that fails at the worst moment: it takes one request,
// makes a controller as the real server does (the requester's child, which
// announces its pid on the report pipe and then sleeps), appends that pid to
// the file FAILING_SERVER_PIDS and ends without answering.
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tessan-agent/process/supervision/controllerserver.h"

int main(int argc, char** argv) {
  int sock = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--socket-fd=", 0) == 0) sock = std::atoi(a.c_str() + 12);
  }
  if (sock < 0) return 2;
  std::vector<char> buf(lumetra::process::kMaxControllerRequestBytes);
  std::vector<char> control(CMSG_SPACE(sizeof(int) * lumetra::process::kMaxControllerRequestFiles));
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  if (::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) <= 0) return 1;
  int report = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    if (count > 0) report = reinterpret_cast<const int*>(CMSG_DATA(c))[count - 1];
  }
  if (report < 0) return 1;
  long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0);
  if (pid == 0) {
    ::close(sock);
    const auto self = static_cast<int32_t>(::syscall(SYS_getpid));
    (void)!::write(report, &self, sizeof self);
    ::sleep(100);
    ::_exit(0);
  }
  if (pid < 0) return 1;
  if (const char* file = std::getenv("FAILING_SERVER_PIDS")) std::ofstream(file, std::ios::app) << pid << "\n";
  return 1;
}
