/*
 * Serves canned HTTPS and WebSocket answers to programs under test, using certificates from a
 * throwaway authority, and packs small archives in memory. An acceptor thread gives each
 * connection a worker of its own, which reads a request, records it, copies the matching route and
 * answers from that copy. HTTP parsing and WebSocket frames draw on one read-ahead buffer per
 * connection, so bytes that arrive early pass from one to the other. Routes, recorded requests,
 * the worker list and the open descriptors share one mutex, which is not held while a test's
 * callbacks run.
 */
#include "test_support/https_server.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace test_support {
namespace {

// Limits that keep a confused client from growing the test program.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 256 * 1024 * 1024;
// Bounds the joined payload of all fragments of a message, not just a single frame.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Setting bit 0x20 folds ASCII letters to lower case: 'T' (0x54) becomes 't' (0x74), while '-'
// (0x2d) already has the bit. Names of different length never match.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// Looks for `token` as a whole item of a comma-separated header value, so "keep-alive, Upgrade"
// holds "upgrade" but "upgraded" does not. An absent header holds nothing.
bool has_token(const std::optional<std::string>& value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    if (same_name(trim(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// The SHA-1 digest is 20 bytes, which base64 turns into 28 characters. EVP_EncodeBlock also writes
// a closing NUL that its result does not count, so the buffer needs 29 bytes.
std::string websocket_accept(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  unsigned char encoded[64] = {};
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

}  // namespace

// A TLS connection with the bytes read ahead of what was taken.
struct WebSocketPeer::Stream {
  SSL* ssl = nullptr;
  // Decrypted bytes not consumed yet. After a request this may already hold the start of the next
  // one, or the first WebSocket frames.
  std::string pending;

  bool fill() {
    char buffer[16 * 1024];
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // Blocks until `n` bytes are there, then moves them to `out`. With n = 0 it succeeds without
  // reading; on failure `out` keeps its old value.
  bool take(std::size_t n, std::string& out) {
    while (pending.size() < n)
      if (!fill()) return false;
    out.assign(pending, 0, n);
    pending.erase(0, n);
    return true;
  }
  bool write(std::string_view bytes) {
    // Testing for empty first means SSL_write is never called with zero bytes, a case OpenSSL
    // leaves undefined.
    while (!bytes.empty()) {
      int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // One request head and body; none when the connection ended or sent
  // something that is not HTTP/1.1.
  std::optional<Request> read_request(const std::function<void()>& on_expect_continue) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHead || !fill()) return std::nullopt;
    }
    // The head keeps the "\r\n" of its last line, so each header line ends the same way and the
    // search in the loop below always finds an end. The blank line is dropped, and what follows it
    // stays in `pending`.
    std::string head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    Request request;
    std::size_t line_end = head.find("\r\n");
    std::string_view line(head.data(), line_end);
    std::size_t space = line.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
    // characters from position 4.
    std::size_t space2 = line.find(' ', space + 1);
    if (space == std::string_view::npos || space2 == std::string_view::npos) return std::nullopt;
    request.method = line.substr(0, space);
    request.target = line.substr(space + 1, space2 - space - 1);
    for (std::size_t at = line_end + 2; at < head.size();) {
      std::size_t next = head.find("\r\n", at);
      std::string_view field(head.data() + at, next - at);
      std::size_t colon = field.find(':');
      if (colon != std::string_view::npos)
        request.headers.emplace_back(std::string(field.substr(0, colon)), trim(field.substr(colon + 1)));
      at = next + 2;
    }
    // Has to come before the body is read: a client that sent this header may hold the body back
    // until it sees the interim answer.
    if (has_token(request.header("Expect"), "100-continue")) on_expect_continue();
    // Chunked framing wins over Content-Length when both are present. With neither, the body stays
    // empty.
    if (has_token(request.header("Transfer-Encoding"), "chunked")) {
      while (true) {
        std::size_t size_end;
        while ((size_end = pending.find("\r\n")) == std::string::npos)
          if (pending.size() > kMaxHead || !fill()) return std::nullopt;
        // strtoull stops at the first character that is no hex digit, so a chunk extension or the
        // line end closes the number: "a\r\n" gives 10.
        std::size_t size = std::strtoull(pending.c_str(), nullptr, 16);
        pending.erase(0, size_end + 2);
        std::string chunk;
        // The two extra bytes are the line end after the chunk's data. For "3\r\nhel\r\n" this
        // takes "hel\r\n" and keeps 3 bytes; for the last chunk, of size 0, it takes the closing
        // blank line.
        if (request.body.size() + size > kMaxBody || !take(size + 2, chunk)) return std::nullopt;
        if (size == 0) break;  // no trailers are sent by the clients under test
        request.body.append(chunk, 0, size);
      }
    } else if (auto length = request.header("Content-Length")) {
      std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
      if (size > kMaxBody || !take(size, request.body)) return std::nullopt;
    }
    return request;
  }
};

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

// The extension file is written by a temporary stream, closed at the end of its statement, so
// openssl finds it complete. The CA comes first because the last command signs the server's
// request with it. The environment is changed only after all three commands succeeded.
TestAuthority::TestAuthority() {
  std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\n"
                                     "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  const std::string d = dir_.path().string();
  // -nodes leaves the keys unencrypted, so neither openssl nor the server has to ask for a
  // passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
      "/ca.pem -days 2 -subj /CN=JoviadTestCA -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  run("openssl req" + ec + "-keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1");
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
  ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
}

TestAuthority::~TestAuthority() { ::unsetenv("SSL_CERT_FILE"); }

// Reads frame after frame until one ends a message. `message` and `started` live outside the loop,
// so a ping between two fragments is answered without losing the part already joined.
std::optional<WebSocketPeer::Message> WebSocketPeer::receive() {
  Message message;
  bool started = false;
  std::string head;
  while (!closed_) {
    if (!stream_.take(2, head)) break;
    auto b0 = static_cast<std::uint8_t>(head[0]);
    auto b1 = static_cast<std::uint8_t>(head[1]);
    bool fin = (b0 & 0x80) != 0;
    std::uint8_t opcode = b0 & 0x0f;
    std::uint64_t length = b1 & 0x7f;
    std::string extended;
    // 126 and 127 are markers for a longer length in the next 2 or 8 bytes, highest byte first:
    // 0x01 0x2c gives 1 * 256 + 44 = 300.
    if (length == 126 || length == 127) {
      if (!stream_.take(length == 126 ? 2 : 8, extended)) break;
      length = 0;
      for (char c : extended) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    std::string mask;
    if ((b1 & 0x80) != 0 && !stream_.take(4, mask)) break;
    // Testing `length` alone first keeps the sum after it from wrapping around on a huge 64-bit
    // length.
    if (length > kMaxMessage || message.payload.size() + length > kMaxMessage) break;
    std::string payload;
    if (!stream_.take(static_cast<std::size_t>(length), payload)) break;
    // An unmasked frame leaves `mask` empty and its payload as it came.
    for (std::size_t i = 0; !mask.empty() && i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    if (opcode == 0x9) {
      write_frame(0xA, payload);
    } else if (opcode == 0xA) {
      continue;
    } else if (opcode == 0x8) {
      // Echo the client's code back, as a closing server does.
      if (!closed_) write_frame(0x8, payload.substr(0, 2));
      closed_ = true;
    } else {
      // A continuation frame (opcode 0) keeps the type set by the first fragment; one with nothing
      // to continue ends the connection.
      if (opcode != 0x0) {
        started = true;
        message.binary = opcode == 0x2;
      }
      if (!started) break;
      message.payload += payload;
      if (fin) return message;
    }
  }
  // Failures end here too, so later calls return none at once and send() and close() write nothing
  // more.
  closed_ = true;
  return std::nullopt;
}

// Builds one final, unmasked frame, as servers send them, using the shortest length form: 5 bytes
// fit the second byte, 300 becomes 126, 0x01, 0x2c, and 65536 needs the 8-byte form.
bool WebSocketPeer::write_frame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  frame.append(payload);
  return stream_.write(frame);
}

bool WebSocketPeer::send(std::string_view payload, bool binary) {
  return !closed_ && write_frame(binary ? 0x2 : 0x1, payload);
}

// Does not look at `closed_`, so a test can still write after a close frame.
bool WebSocketPeer::send_raw(std::string_view bytes) { return stream_.write(bytes); }

// The code goes out highest byte first: 1000 is 0x03 0xe8. Since `closed_` is then set, receive()
// does not wait for the client's reply.
void WebSocketPeer::close(std::uint16_t code) {
  if (closed_) return;
  char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  write_frame(0x8, std::string_view(payload, 2));
  closed_ = true;
}

void echo(WebSocketPeer& peer) {
  while (auto message = peer.receive()) peer.send(message->payload, message->binary);
}

HttpsServer::HttpsServer(const TestAuthority& ca) {
  // A client that hangs up early must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx_, ca.cert().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, ca.key().c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("server certificate not loaded");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the system pick a free one; getsockname() below tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen");
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listener and the TLS context right away.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  {
    // accept_loop() registers connections under this same mutex, so each one is either in
    // `open_fds_` and shut down here, or sees `stopping_` and is closed there. Shutting down
    // rather than closing wakes a blocked read while the worker still owns the descriptor.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_signal_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // The joins run without the mutex, which workers need to finish. A `hold` or handler that never
  // returns keeps the destructor waiting.
  acceptor_.join();
  ::close(listener_);
  // No new workers start once the acceptor is gone.
  for (auto& worker : workers_) worker.join();
  SSL_CTX_free(ctx_);
}

// Replaces an earlier response for the path. A request already being answered keeps the copy it
// took.
void HttpsServer::serve(const std::string& path, Response response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

void HttpsServer::serve_websocket(const std::string& path, WebSocketHandler handler) {
  std::lock_guard lock(mutex_);
  websocket_routes_[path] = std::move(handler);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpsServer::wss_url(const std::string& path) const {
  return "wss://127.0.0.1:" + std::to_string(port_) + path;
}

int HttpsServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = received_.find(path);
  return it == received_.end() ? 0 : static_cast<int>(it->second.size());
}

// Returns a copy, so the result does not change while workers record more requests.
std::vector<Request> HttpsServer::received(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = received_.find(path);
  return it == received_.end() ? std::vector<Request>{} : it->second;
}

void HttpsServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    // Asked again under the lock, since the destructor may have run its shutdown pass after
    // accept4() returned.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    ++connections_;
    workers_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

// True once the whole pause has passed, false as soon as the server stops. The predicate also
// catches a stop signalled before the wait began.
bool HttpsServer::wait_unless_stopping(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  stop_signal_.wait_for(lock, pause, [this] { return stopping_.load(); });
  return !stopping_;
}

void HttpsServer::serve_connection(int fd) {
  WebSocketPeer::Stream stream{.ssl = SSL_new(ctx_), .pending = {}};
  SSL_set_fd(stream.ssl, fd);
  bool open = SSL_accept(stream.ssl) == 1;
  while (open && !stopping_) {
    auto request = stream.read_request([&] { stream.write("HTTP/1.1 100 Continue\r\n\r\n"); });
    if (!request) break;
    std::string path = request->target.substr(0, request->target.find('?'));
    Response response{.status = 404, .reason = "Not Found", .body = "no such file"};
    WebSocketHandler websocket;
    {
      std::lock_guard lock(mutex_);
      // Recorded before anything is answered, so a client that has its response can count on
      // finding the request in received().
      received_[path].push_back(*request);
      if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
      auto ws = websocket_routes_.find(path);
      // A plain request to a WebSocket path falls through to the ordinary routes.
      if (ws != websocket_routes_.end() && has_token(request->header("Upgrade"), "websocket")) websocket = ws->second;
    }
    if (websocket) {
      std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         websocket_accept(request->header("Sec-WebSocket-Key").value_or("")) + "\r\n\r\n";
      if (stream.write(head)) {
        WebSocketPeer peer(stream, std::move(*request));
        websocket(peer);
        peer.close();
      }
      break;
    }
    if (response.hold) response.hold();
    if (response.answer) {
      // Called through a copy, because the callback may assign a whole new Response and so destroy
      // the function stored in it.
      auto answer = response.answer;
      answer(*request, response);
    }
    // Worked out after `answer`, so its changes count. Without a declared length, closing is the
    // only way to mark the end of the body.
    bool close = response.close || !response.declare_length || has_token(request->header("Connection"), "close");
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    if (response.declare_length) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += response.headers + (close ? "Connection: close\r\n\r\n" : "\r\n");
    open = stream.write(head);
    if (request->method != "HEAD") {
      // A body of 10 bytes with piece = 4 goes out as 4, 4 and 2, with a pause before the second
      // and third. An empty body gives a step of zero, but then the loop never runs.
      std::size_t piece = response.piece ? response.piece : response.body.size();
      for (std::size_t at = 0; open && at < response.body.size(); at += piece) {
        if (at && !wait_unless_stopping(response.pause)) open = false;
        std::size_t n = std::min(piece, response.body.size() - at);
        open = open && stream.write(std::string_view(response.body).substr(at, n));
      }
    }
    if (close) break;
  }
  if (open) SSL_shutdown(stream.ssl);
  SSL_free(stream.ssl);
  // Removing and closing happen under one lock, so the destructor cannot shut down a descriptor
  // number the system has already given to something else.
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  ::close(fd);
}

// Builds the archive in a fixed 1 MiB buffer, which the finished archive has to fit. When an item
// sets several kinds, directory wins over hard link, and hard link over symbolic link.
std::string make_archive(const std::vector<ArchiveItem>& items, bool zip) {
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
    } else if (!item.hardlink.empty()) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, item.hardlink.c_str());
    } else if (!item.symlink.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, item.symlink.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      // The size has to be known before the header is written, because tar stores it ahead of the
      // data.
      archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size()));
    }
    archive_entry_set_perm(e, item.mode);
    archive_write_header(a, e);
    if (!item.content.empty()) archive_write_data(a, item.content.data(), item.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and brings `used` up to date, so the result is taken
  // only afterwards.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

}  // namespace test_support
