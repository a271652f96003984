// Test support: a loopback HTTPS server with a certificate authority made at
// test time by the openssl command line, and small archive builders.
//
//   TestAuthority ca;             // CA + server certificate for 127.0.0.1; sets SSL_CERT_FILE
//   HttpsServer server(ca);
//   server.serve("/game.tgz", {.body = bytes});
//   server.url("/game.tgz")       // "https://127.0.0.1:<port>/game.tgz"
//   server.received("/post")      // every request to that path: method, headers, body
//   server.serve_websocket("/ws") // wss://127.0.0.1:<port>/ws echoes each message back
//
//   class MyTest : public test_support::HttpsSuite {};   // one of each per suite, a sandbox per test
//
// Each connection is served on a thread of its own, so a held or stalled
// response does not hold up the others. Connections are kept open between
// requests unless the client or the response asks to close.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/temp_dir.hpp"

struct ssl_ctx_st;

namespace test_support {

namespace fs = std::filesystem;

// A throwaway CA and a server certificate for 127.0.0.1 (and localhost)
// signed by it. While it lives, SSL_CERT_FILE names the CA.
class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  fs::path ca_file() const { return dir_ / "ca.pem"; }  // for programs that do not inherit SSL_CERT_FILE
  fs::path cert() const { return dir_ / "server.pem"; }
  fs::path key() const { return dir_ / "server.key"; }

 private:
  TempDir dir_;
};

struct Request;

struct Response {
  int status = 200;
  std::string reason = "OK";
  std::string body{};
  bool declare_length = true;  // false: no Content-Length, the end of the body is the end of the connection
  std::string headers{};       // more header lines, each ending in "\r\n"
  bool close = false;          // close the connection after this response
  // The body is sent in pieces of this many bytes with a pause between them.
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};
  // Runs on the connection's thread before the response goes out, which
  // waits for it: a test's gate.
  std::function<void()> hold{};
  // Runs after `hold` and may rewrite this response from the request it
  // answers: a stand-in whose answers depend on what it is sent.
  std::function<void(const Request&, Response&)> answer{};
};

// One request as it arrived (a chunked body is joined).
struct Request {
  std::string method;
  std::string target;  // the request target, query included
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first header of that name (any case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// One accepted WebSocket connection, handed to a handler on the
// connection's thread. Pings are answered and fragments joined inside
// receive().
class WebSocketPeer {
 public:
  struct Message {
    bool binary = false;
    std::string payload;
  };

  // The next whole message; none once the client closed or the connection
  // failed (after which nothing more is received).
  std::optional<Message> receive();
  // One unfragmented frame; false when the connection failed.
  bool send(std::string_view payload, bool binary = true);
  // Raw bytes as they stand, for frames a well-behaved server never sends.
  bool send_raw(std::string_view bytes);
  // A close frame with `code` (once).
  void close(std::uint16_t code = 1000);
  // The upgrade request.
  const Request& request() const { return request_; }

  struct Stream;
  WebSocketPeer(Stream& stream, Request request) : stream_(stream), request_(std::move(request)) {}

 private:
  bool write_frame(std::uint8_t opcode, std::string_view payload);
  Stream& stream_;
  Request request_;
  bool closed_ = false;
};

using WebSocketHandler = std::function<void(WebSocketPeer&)>;

// Sends every message back as it came, until the client closes.
void echo(WebSocketPeer& peer);

class HttpsServer {
 public:
  explicit HttpsServer(const TestAuthority& ca);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // `response` for every request to `path` (the target without its query).
  // Paths not served get 404 "no such file".
  void serve(const std::string& path, Response response);
  // WebSocket upgrades on `path` go to `handler`.
  void serve_websocket(const std::string& path, WebSocketHandler handler = echo);

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;      // "https://127.0.0.1:<port><path>"
  std::string wss_url(const std::string& path) const;  // "wss://127.0.0.1:<port><path>"

  // Requests that reached `path` so far (served or not).
  int requests(const std::string& path) const;
  std::vector<Request> received(const std::string& path) const;
  // TLS connections accepted so far.
  int connections() const { return connections_; }

 private:
  void accept_loop();
  void serve_connection(int fd);
  bool wait_unless_stopping(std::chrono::milliseconds pause);

  ssl_ctx_st* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable_any stop_signal_;
  std::vector<std::thread> workers_;
  std::set<int> open_fds_;
  std::map<std::string, Response> routes_;
  std::map<std::string, WebSocketHandler> websocket_routes_;
  std::map<std::string, std::vector<Request>> received_;
};

// A suite sharing one authority and one server, with a fresh sandbox folder
// for each test.
class HttpsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestAuthority();
    server_ = new HttpsServer(*ca_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
  }
  void SetUp() override { sandbox_dir_ = std::make_unique<TempDir>(); sandbox_ = sandbox_dir_->path(); }
  void TearDown() override { sandbox_dir_.reset(); }

  static inline TestAuthority* ca_ = nullptr;
  static inline HttpsServer* server_ = nullptr;
  std::unique_ptr<TempDir> sandbox_dir_;
  fs::path sandbox_;
};

// One archive entry for the builders below.
struct ArchiveItem {
  std::string name{};
  std::string content{};  // regular files
  std::string symlink{};  // non-empty: a symbolic link to this target
  std::string hardlink{};  // non-empty: a hard link to this earlier entry (tar only)
  bool directory = false;
  unsigned mode = 0644;
};

// A tar.gz (zip = false) or zip archive of `items`, in order.
std::string make_archive(const std::vector<ArchiveItem>& items, bool zip);

}  // namespace test_support
