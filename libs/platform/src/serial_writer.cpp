/*
 * Hands successive contents to a write function on one thread of its own, so callers need not wait
 * for the disk. Only the newest unwritten content is kept: write puts it in waiting_, replacing
 * what was there, and returns a ticket. run takes it out, writes it with the mutex released, then
 * calls back every waiting ticket it covers. mutex_ guards the slot, the tickets and the
 * callbacks.
 */
#include "platform/serial_writer.hpp"

#include <system_error>
#include <utility>

#include "platform/disk_waits.hpp"
#include "platform/thread.hpp"

namespace platform {

namespace fs = std::filesystem;

SerialFileWriter::Write replace_file_writer(fs::path target, ReplaceOptions options) {
  return [target = std::move(target), options = std::move(options)](std::string_view content)
             -> std::expected<void, Error> {
    // A bare file name has no parent folder to create.
    if (fs::path folder = target.parent_path(); !folder.empty()) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) {
        return std::unexpected(
            Error{ErrorKind::os, ec.value(), "could not create " + folder.string() + ": " + ec.message()});
      }
    }
    return replace_file(target, content, options);
  };
}

SerialFileWriter::SerialFileWriter(std::string thread_name, Write write, Failed failed)
    : write_(std::move(write)), failed_(std::move(failed)) {
  // Started last, since run uses write_ and failed_.
  thread_ = start_named_thread(std::move(thread_name), [this](std::stop_token stop) { run(stop); });
}

SerialFileWriter::~SerialFileWriter() {
  flush();
  thread_.request_stop();
  wake_.notify_all();
}

std::uint64_t SerialFileWriter::write(std::string content) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    waiting_ = std::move(content);
    ticket = ++handed_in_;
  }
  wake_.notify_all();
  return ticket;
}

void SerialFileWriter::when_written(std::uint64_t ticket, std::function<void(bool landed)> done) {
  std::unique_lock lock(mutex_);
  if (ticket > done_) {
    callbacks_.emplace_back(ticket, std::move(done));
    return;
  }
  // The result of the latest finished write, which may be newer than ticket.
  const bool landed = landed_;
  lock.unlock();
  done(landed);
}

void SerialFileWriter::flush() {
  check_disk_wait();
  std::unique_lock lock(mutex_);
  // busy_ stays set while callbacks run, so flush also waits for them; a callback that called it
  // would wait for itself.
  idle_.wait(lock, [&] { return !waiting_ && !busy_; });
}

void SerialFileWriter::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, stop, [&] { return waiting_.has_value(); });
    if (!waiting_) return;  // stopped with nothing left to write
    std::string content = std::move(*waiting_);
    waiting_.reset();
    // The newest ticket, whose content this is: if 2 and 3 came in during write 1, content 3 is
    // written and both are answered with its result.
    const std::uint64_t ticket = handed_in_;
    busy_ = true;
    lock.unlock();
    auto written = write_(content);
    if (!written && failed_) failed_(written.error());
    lock.lock();
    const bool landed = written.has_value();
    done_ = ticket;
    landed_ = landed;
    std::vector<std::function<void(bool)>> due;
    std::erase_if(callbacks_, [&](auto& entry) {
      if (entry.first > ticket) return false;
      due.push_back(std::move(entry.second));
      return true;
    });
    lock.unlock();
    for (auto& done : due) done(landed);
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
}

}  // namespace platform
