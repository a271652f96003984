// The outgoing queue of one connection: texts to write in order, drained by
// the connection's writer task. Pushing never waits and never fails; once
// the queue is closed or its writer has ended, texts are dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace net {

class OutgoingQueue {
 public:
  // `writer` is the strand the writer task runs on.
  explicit OutgoingQueue(boost::asio::any_io_executor writer);
  ~OutgoingQueue();
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  // Any thread. Unbounded.
  void push(std::string text);
  // Any thread. No more texts: the writer writes what is queued, then ends.
  void close();

  // --- the writer's side (on the writer strand only) ------------------------
  // Waits for texts and moves all queued ones into `batch` (cleared first);
  // false once the queue is closed and drained.
  boost::asio::awaitable<bool> take(std::vector<std::string>& batch);
  // The writer stopped: later texts are dropped, and finished() completes.
  void end_writer();
  // Waits until end_writer() was called.
  boost::asio::awaitable<void> finished();

  struct Impl;

 private:
  // Shared with the wake-up posted to the writer strand.
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
