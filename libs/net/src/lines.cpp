// The line framing: one message per "\n"-terminated line.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "detail.hpp"
#include "platform/utf8.hpp"

namespace net {

namespace asio = boost::asio;

namespace detail {

namespace {

// Large enough that a party snapshot arrives in a read or two.
constexpr std::size_t kReadChunk = 64 * 1024;

// Whitespace alone counts as blank, so next_line passes over such a line instead of handing out a
// message.
bool blank(std::string_view line) { return platform::utf8::trim(line).empty(); }

Error too_long(std::size_t limit) {
  return Error{ErrorKind::io, fmt::format("line longer than the message limit of {} bytes", limit)};
}

}  // namespace

// Bytes in `start` are served before any read from the socket. With none, no buffer is allocated
// until the first fill.
LineReader::LineReader(std::shared_ptr<tcp::socket> socket, std::string start, std::size_t limit)
    : socket_(std::move(socket)), limit_(limit) {
  if (!start.empty()) {
    capacity_ = start.size() + kReadChunk;
    buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
    std::memcpy(buffer_.get(), start.data(), start.size());
    end_ = start.size();
  }
  boost::system::error_code ignored;
  // fill tries read_some before it waits. In blocking mode that call would hold the thread instead
  // of answering would_block.
  socket_->non_blocking(true, ignored);
}

// Adds bytes behind the held ones, or sets eof_. Both count as success, so next_line must look at
// the buffer and eof_ again. The held bytes move to the front first; scanned_ counts from begin_
// and therefore stays right.
awaitable<std::optional<Error>> LineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (true) {
    // Room for a whole chunk after what is held; the bytes move only when it grows.
    if (capacity_ - end_ < kReadChunk) {
      // Doubling keeps the copying low for a long line. With 1000 bytes held in a 65536-byte
      // buffer, 64536 are free, less than a chunk, so the buffer grows to max(66536, 131072) =
      // 131072.
      std::size_t grown = std::max(end_ + kReadChunk, capacity_ * 2);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (end_ > 0) std::memcpy(bigger.get(), buffer_.get(), end_);
      buffer_ = std::move(bigger);
      capacity_ = grown;
    }
    boost::system::error_code ec;
    end_ += socket_->read_some(asio::buffer(buffer_.get() + end_, capacity_ - end_), ec);
    if (ec == asio::error::eof) eof_ = true;
    if (!ec || ec == asio::error::eof) co_return std::nullopt;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return to_error(ec);
    // Nothing to read yet: a connection that waits holds no buffer.
    if (end_ == 0) {
      buffer_.reset();
      capacity_ = 0;
    }
    auto [wait_error] = co_await socket_->async_wait(tcp::socket::wait_read, nothrow);
    if (wait_error) co_return to_error(wait_error);
  }
}

// Gives the next line that isn't blank, nullopt at the end of the stream, or an error. scanned_ is
// how many bytes after begin_ are known to hold no newline, so a line that arrives in many reads
// is searched only once.
awaitable<Message> LineReader::next_line() {
  while (true) {
    // Fetched anew on each round, since fill may move the bytes, replace the buffer or release it.
    const char* held = buffer_.get();
    const void* found = end_ > begin_ + scanned_ ? std::memchr(held + begin_ + scanned_, '\n', end_ - begin_ - scanned_)
                                                 : nullptr;
    std::string line;
    if (found) {
      auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - held);
      line.assign(held + begin_, newline - begin_);
      begin_ = newline + 1;
      scanned_ = 0;
    } else if (eof_) {
      // At the end of the stream, a last line without a newline still counts as a message; the
      // round after it finds nothing held and reports the end.
      if (begin_ == end_) co_return std::nullopt;
      line.assign(held + begin_, end_ - begin_);
      begin_ = end_;
      scanned_ = 0;
    } else {
      scanned_ = end_ - begin_;
      // One more byte than the limit may be a "\r" before the "\n".
      if (scanned_ > limit_ + 1) co_return std::unexpected(too_long(limit_));
      if (auto failed = co_await fill()) co_return std::unexpected(std::move(*failed));
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Checked again once the "\r" is gone: with a limit of 10, 11 bytes pass the earlier check but
    // are too long if none of them was a "\r".
    if (line.size() > limit_) co_return std::unexpected(too_long(limit_));
    if (!platform::utf8::is_valid(line)) co_return std::unexpected(Error{ErrorKind::io, "stream did not contain valid UTF-8"});
    if (blank(line)) continue;
    co_return line;
  }
}

namespace {

class LineInbound final : public Inbound {
 public:
  LineInbound(std::shared_ptr<tcp::socket> socket, std::string start, std::size_t limit)
      : reader_(std::move(socket), std::move(start), limit) {}
  awaitable<Message> next_message() override { return reader_.next_line(); }

 private:
  LineReader reader_;
};

// The writer: each text followed by "\n". Everything queued at once goes
// out in one gathered write.
awaitable<void> pump_lines(std::shared_ptr<tcp::socket> socket, std::shared_ptr<OutgoingQueue> queue) {
  static constexpr char kNewline = '\n';
  std::vector<asio::const_buffer> buffers;
  while (const auto* batch = co_await queue->take()) {
    buffers.clear();
    for (const auto& text : *batch) {
      // The buffers only point at the texts. The batch belongs to the queue and stays untouched
      // until the next take, which comes after the write has ended.
      buffers.emplace_back(asio::buffer(*text));
      buffers.emplace_back(asio::buffer(&kNewline, 1));
    }
    auto [ec, n] = co_await asio::async_write(*socket, buffers, nothrow);
    if (ec) break;
  }
  // Needed on both ways out: it drops what is still queued, makes later pushes do nothing, and
  // wakes a reader waiting for room and whoever waits in finished().
  queue->end_writer();
  boost::system::error_code ignored;
  // Only the sending side ends, so the peer sees the end of the stream while its own lines can
  // still be read.
  socket->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// Both callbacks are set before the writer starts and before the caller gets the queue, because
// the queue reads them without a lock. They hold the socket weakly, so the queue alone doesn't
// keep it open.
Connection open_lines(tcp::socket socket, std::string start, const ServerOptions& options) {
  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  auto queue = std::make_shared<OutgoingQueue>(shared->get_executor(), options.queue);
  queue->on_overflow([weak = std::weak_ptr(shared)] {
    boost::system::error_code ignored;
    // Closing the socket makes a write in progress fail, which gets the writer out of its loop.
    if (auto socket = weak.lock()) socket->close(ignored);
  });
  // Texts pushed while the writer sleeps go out in one write made on the
  // spot, when the socket takes them without waiting.
  boost::system::error_code ignored;
  // The queue calls the function below with its mutex held, so a write that blocked would stall
  // every producer.
  shared->non_blocking(true, ignored);
  queue->write_at_once([weak = std::weak_ptr(shared)](std::span<const SharedText> texts) {
    OutgoingQueue::Written written;
    auto socket = weak.lock();
    if (!socket) return written;
    static constexpr char kNewline = '\n';
    static constexpr std::size_t kMostTexts = 32;  // two buffers each, within one system call's limit
    std::array<asio::const_buffer, 2 * kMostTexts> buffers;
    // Texts beyond the first 32 stay queued, and the queue then wakes the writer for them.
    std::size_t count = std::min(texts.size(), kMostTexts);
    for (std::size_t i = 0; i < count; ++i) {
      buffers[2 * i] = asio::buffer(*texts[i]);
      buffers[2 * i + 1] = asio::buffer(&kNewline, 1);
    }
    boost::system::error_code ec;
    std::size_t sent = socket->write_some(std::span(buffers.data(), 2 * count), ec);
    if (ec) return written;  // it would wait, or failed: the writer sees to it
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& text = *texts[i];
      // Strictly greater, as the newline must have gone too. For "ab" and "cde" with 5 bytes sent,
      // the first takes 3 and counts as whole; the 2 left leave "e" as the rest. Had 3 been left,
      // the rest would be an empty text whose newline is still due.
      if (sent > text.size()) {
        sent -= text.size() + 1;
        ++written.whole;
        continue;
      }
      if (sent > 0) written.rest = text.substr(sent);
      break;
    }
    return written;
  });
  asio::co_spawn(shared->get_executor(), pump_lines(shared, queue), asio::detached);
  return Connection(std::make_unique<LineInbound>(shared, std::move(start), options.message_limit), queue);
}

// --- the line client -----------------------------------------------------------

namespace {

class LineClient final : public Client {
 public:
  LineClient(std::shared_ptr<tcp::socket> socket, std::size_t limit)
      : socket_(socket), reader_(std::move(socket), "", limit) {}

  awaitable<Message> read() override { return reader_.next_line(); }

  // The text is taken by value, so it lives in the coroutine frame until the write has ended.
  awaitable<std::expected<void, Error>> write(std::string text) override {
    text.push_back('\n');
    auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(text), nothrow);
    if (ec) co_return std::unexpected(to_error(ec));
    co_return std::expected<void, Error>{};
  }

  void close() override {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }

  // Unlike close, this keeps the descriptor open; a read that waits sees the end of the stream.
  void shutdown() override {
    boost::system::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  std::shared_ptr<tcp::socket> socket_;
  LineReader reader_;
};

}  // namespace

std::unique_ptr<Client> line_client(tcp::socket socket, const ClientOptions& options) {
  return std::make_unique<LineClient>(std::make_shared<tcp::socket>(std::move(socket)), options.message_limit);
}

}  // namespace detail
}  // namespace net
