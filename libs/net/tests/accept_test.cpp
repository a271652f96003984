// The listener keeps serving when the process runs out of descriptors.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/client.hpp"
#include "server_fixture.hpp"

namespace net {
namespace {

// Takes every free descriptor under a lowered soft limit; gives them and the
// limit back when destroyed.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    while (true) {
      int fd = ::dup(0);
      if (fd < 0) {
        exhausted_ = errno == EMFILE;
        break;
      }
      taken_.push_back(fd);
    }
  }
  ~DescriptorsTaken() { give_back(); }

  bool exhausted() const { return exhausted_; }
  void give_back() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool exhausted_ = false;
};

TEST(Accept, OutOfDescriptorsPausesAndServesOnceSomeAreFree) {
  testing::TestServer server;
  auto early = BlockingClient::connect(server.addr(), Framing::lines);
  ASSERT_TRUE(early) << early.error().message;

  // The client's socket exists before the table is full; connecting needs no
  // new descriptor, and the kernel completes the handshake into the backlog.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval patience{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  DescriptorsTaken full;
  ASSERT_TRUE(full.exhausted());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(server.addr().substr(server.addr().rfind(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Several refused accepts meanwhile.
  std::this_thread::sleep_for(Listener::kAcceptPause * 3);
  full.give_back();
  EXPECT_EQ(server.accept_pauses(), 1) << "one report for the whole run of refused accepts";

  ASSERT_EQ(::send(fd, "late\n", 5, MSG_NOSIGNAL), 5);
  char echo[16] = {};
  auto n = ::recv(fd, echo, sizeof echo, 0);
  ::close(fd);
  EXPECT_EQ(std::string(echo, n > 0 ? static_cast<std::size_t>(n) : 0), "late\n");
  // The connection accepted before keeps working too.
  ASSERT_TRUE(early->write("early"));
  auto reply = early->read();
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, "early");
}

}  // namespace
}  // namespace net
