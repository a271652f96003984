// Test support for the HTTP server: a server on a loopback port with its own
// threads, and a raw peer over a plain POSIX socket that writes exactly the
// bytes a test gives and reads answers with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/http_server.hpp"

namespace net::testing {

class HttpTestServer {
 public:
  explicit HttpTestServer(std::shared_ptr<Router> router, HttpServerOptions options = {}) {
    auto listener = Listener::bind(io_, "127.0.0.1:0");
    EXPECT_TRUE(listener) << listener.error().message;
    addr_ = *listener->local_address();
    listener_.emplace(std::move(*listener));
    boost::asio::co_spawn(io_, serve_http(*listener_, std::move(router), options), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~HttpTestServer() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  const std::string& addr() const { return addr_; }
  int port() const { return std::stoi(addr_.substr(addr_.rfind(':') + 1)); }

 private:
  boost::asio::io_context io_;
  std::optional<Listener> listener_;
  std::string addr_;
  std::vector<std::thread> threads_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class Peer {
 public:
  explicit Peer(int port, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(patience.count() / 1000), static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // "127.0.0.1:<port>" of this end, as the server sees it.
  std::string local_address() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }

  // False when the server already closed the connection.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The next answer; none when the connection closed or nothing came in time.
  // `head`: the answer to a HEAD request, which has no body whatever its
  // Content-Length says.
  std::optional<Reply> reply(bool head = false) {
    auto end = fill_until("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    Reply reply;
    reply.status = std::stoi(head_text.substr(9, 3));
    std::size_t line = head_text.find("\r\n");
    while (line != std::string::npos) {
      std::size_t next = head_text.find("\r\n", line + 2);
      std::string field = head_text.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      auto colon = field.find(':');
      std::string name = field.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
      line = next;
    }
    if (head || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1) return reply;
    if (reply.headers.contains("content-length")) {
      std::size_t length = std::stoul(reply.headers["content-length"]);
      if (!fill(length)) return std::nullopt;
      reply.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    } else if (reply.headers["transfer-encoding"] == "chunked") {
      while (true) {
        auto size_end = fill_until("\r\n");
        if (size_end == std::string::npos) return std::nullopt;
        std::size_t size = std::stoul(buffer_.substr(0, size_end), nullptr, 16);
        buffer_.erase(0, size_end + 2);
        if (!fill(size + 2)) return std::nullopt;
        reply.body += buffer_.substr(0, size);
        buffer_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else {
      while (read_more()) {
      }
      reply.body = std::move(buffer_);
      buffer_.clear();
    }
    return reply;
  }

  // Whether the server closed the connection (end of stream or reset)
  // before the patience ran out; bytes that come first are dropped.
  bool closed() {
    while (true) {
      char byte[512];
      auto n = ::recv(fd_, byte, sizeof byte, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  bool read_more() {
    char chunk[4096];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool fill(std::size_t size) {
    while (buffer_.size() < size) {
      if (!read_more()) return false;
    }
    return true;
  }
  std::size_t fill_until(const std::string& marker) {
    while (buffer_.find(marker) == std::string::npos) {
      if (!read_more()) return std::string::npos;
    }
    return buffer_.find(marker);
  }

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace net::testing
