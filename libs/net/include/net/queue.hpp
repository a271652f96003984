// The outgoing queue of one connection: texts to write in order, drained by
// the connection's writer task. Pushing never waits and never fails; once
// the queue is closed or its writer has ended, texts are dropped.
//
// What a connection may hold unsent is bounded in bytes (the texts queued
// and the batch being written). A connection with more than a lower mark
// unsent is behind: its reader waits before it takes the next message
// (`wait_for_room`), so a client that sends without reading is paced by its
// own replies; and a snapshot, a text that stands for the whole state,
// replaces the snapshot it still has queued, since only the newest one
// matters (every other text keeps its place). A client that keeps up gets
// every text. A push that would take the unsent bytes over the bound
// overflows the queue: its texts are dropped and its writer stopped, and the
// connection's reader ends with `overflow_error()`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"

namespace net {

// One text, shared by every queue it is pushed to: a broadcast is
// serialised once and each connection holds a reference to the same bytes.
using SharedText = std::shared_ptr<const std::string>;

enum class TextKind {
  message,   // kept in its place until written
  snapshot,  // dropped while unsent when a newer snapshot comes and the connection is behind
};

struct QueueLimits {
  // The most bytes a connection may hold unsent. A lone text is accepted
  // whatever its size, so a large snapshot still reaches a reading client.
  std::size_t max_unsent = 64 * 1024 * 1024;
  // Above this many unsent bytes the connection is behind.
  std::size_t behind_above = 4 * 1024 * 1024;
};

class OutgoingQueue {
 public:
  // `writer` is the strand the writer task and the connection's reader run on.
  explicit OutgoingQueue(boost::asio::any_io_executor writer, QueueLimits limits = {});
  ~OutgoingQueue();
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  // Any thread.
  void push(std::string text);
  void push(SharedText text, TextKind kind = TextKind::message);
  // Any thread. No more texts: the writer writes what is queued, then ends.
  void close();

  // Any thread. Bytes pushed and not yet written.
  std::size_t unsent() const;
  // Any thread. Whether a push passed the bound.
  bool overflowed() const;
  // The reader's error once the queue overflowed, e.g. "more than 67108864
  // bytes waiting to be sent".
  Error overflow_error() const;

  // --- the reader's side (on the writer strand) -----------------------------
  // Returns once the connection is not behind, or the writer
  // has ended, or the queue overflowed.
  boost::asio::awaitable<void> wait_for_room();

  // --- the writer's side (on the writer strand only) ------------------------
  // What stops the writer's current write (closing its socket); called on
  // the writer strand when the queue overflows. Set before texts are pushed.
  void on_overflow(std::function<void()> stop);
  // How texts go out at once while the writer sleeps: given the queued
  // texts, it writes what the connection takes without waiting and says how
  // many went out whole and, when it stopped inside one, what of that text
  // is still to write (framed by the writer as a whole text would be).
  // Called on the writer strand with the queue's lock held. Set before texts
  // are pushed; without one, every text waits for the writer.
  struct Written {
    std::size_t whole = 0;
    std::optional<std::string> rest;
  };
  void write_at_once(std::function<Written(std::span<const SharedText>)> write);
  // Waits for texts and moves all queued ones into the batch to write,
  // which it returns (the previous batch counts as written then); none once
  // the queue is closed and drained, or overflowed.
  boost::asio::awaitable<const std::vector<SharedText>*> take();
  // The writer stopped: later texts are dropped, and finished() completes.
  void end_writer();
  // Waits until end_writer() was called.
  boost::asio::awaitable<void> finished();

  struct Impl;

 private:
  // Shared with the handlers posted to the writer strand.
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
