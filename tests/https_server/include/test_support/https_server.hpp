// Test support: a loopback HTTPS server with a certificate authority made at
// test time by the openssl command line, and small archive builders.
//
//   TestAuthority ca;             // CA + server certificate for 127.0.0.1; sets SSL_CERT_FILE
//   HttpsServer server(ca);
//   server.serve("/game.tgz", {.body = bytes});
//   server.url("/game.tgz")       // "https://127.0.0.1:<port>/game.tgz"
//
//   class MyTest : public test_support::HttpsSuite {};   // one of each per suite, a sandbox per test
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

inline fs::path fresh_temp_dir(const std::string& tag) {
  static std::atomic<int> counter = 0;
  fs::path dir = fs::temp_directory_path() /
                 ("joviad-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A throwaway CA and a server certificate for 127.0.0.1 signed by it.
class TestAuthority {
 public:
  TestAuthority() : dir_(fresh_temp_dir("ca")) {
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                       "basicConstraints=CA:FALSE\n"
                                       "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    const std::string d = dir_.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj /CN=JoviadTestCA -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    run("openssl req" + ec + "-keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  ~TestAuthority() {
    ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(dir_);
  }
  fs::path ca_file() const { return dir_ / "ca.pem"; }  // for programs that do not inherit SSL_CERT_FILE
  fs::path cert() const { return dir_ / "server.pem"; }
  fs::path key() const { return dir_ / "server.key"; }

 private:
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("failed: " + command);
  }
  fs::path dir_;
};

struct Response {
  int status = 200;
  std::string reason = "OK";
  std::string body{};
  bool declare_length = true;
  std::string headers{};  // more header lines, each ending in "\r\n"
  // The body is sent in pieces of this many bytes with a pause between them.
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};
  // Runs on the server's thread before the response goes out, which waits
  // for it (and every later request with it): a test's gate.
  std::function<void()> hold{};
};

class HttpsServer {
 public:
  explicit HttpsServer(const TestAuthority& ca) {
    // A client that hangs up early must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, ca.cert().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, ca.key().c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("server certificate not loaded");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~HttpsServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  void serve(const std::string& path, Response response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::size_t start = request.find(' ') + 1;
      std::string path = request.substr(start, request.find(' ', start) - start);
      Response response{.status = 404, .reason = "Not Found", .body = "no such file"};
      {
        std::lock_guard lock(mutex_);
        ++hits_[path];
        if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
      }
      if (response.hold) response.hold();
      std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
      if (response.declare_length) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
      head += response.headers + "Connection: close\r\n\r\n";
      SSL_write(ssl, head.data(), static_cast<int>(head.size()));
      std::size_t piece = response.piece ? response.piece : response.body.size();
      for (std::size_t at = 0; at < response.body.size(); at += piece) {
        if (at) std::this_thread::sleep_for(response.pause);
        std::size_t n = std::min(piece, response.body.size() - at);
        if (SSL_write(ssl, response.body.data() + at, static_cast<int>(n)) <= 0) break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Response> routes_;
  std::map<std::string, int> hits_;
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
  void SetUp() override { sandbox_ = fresh_temp_dir("sandbox"); }
  void TearDown() override { fs::remove_all(sandbox_); }

  static inline TestAuthority* ca_ = nullptr;
  static inline HttpsServer* server_ = nullptr;
  fs::path sandbox_;
};

// One archive entry for the builders below.
struct ArchiveItem {
  std::string name{};
  std::string content{};  // regular files
  std::string symlink{};  // non-empty: a symbolic link to this target
  bool directory = false;
  unsigned mode = 0644;
};

// A tar.gz (zip = false) or zip archive of `items`, in order.
inline std::string make_archive(const std::vector<ArchiveItem>& items, bool zip) {
  std::vector<char> out(1 << 20);
  std::size_t used = 0;
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& item : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    if (item.directory) {
      archive_entry_set_filetype(e, AE_IFDIR);
    } else if (!item.symlink.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, item.symlink.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size()));
    }
    archive_entry_set_perm(e, item.mode);
    archive_write_header(a, e);
    if (!item.content.empty()) archive_write_data(a, item.content.data(), item.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

}  // namespace test_support
