// The link receiver: the application delegate that starts the bundle's main
// executable for a "joviad://play" link and quits. It keeps no state.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "joviad/link/application.hpp"

namespace joviad::link {

// What the receiver needs of the system beside the application object.
struct ReceiverServices {
  // The main bundle's folder; an error text when it cannot be found.
  std::expected<std::filesystem::path, std::string> bundle;
  // Starts `program` with `arguments` and returns without waiting for it;
  // an error text describing why it could not be started.
  std::function<std::expected<void, std::string>(const std::filesystem::path& program,
                                                 const std::vector<std::string>& arguments)>
      launch;
  // Writes one line to the system log.
  std::function<void(const std::string& line)> log;
};

// The real services: the folder of this program's executable (as for a
// program outside any bundle), a child process that outlives this one with
// this process's environment, and the log on standard output.
ReceiverServices system_services();

class LinkReceiver final : public AppDelegate {
 public:
  // However it was started, the application quits this long after launching.
  static constexpr std::chrono::seconds kLifetime{5};

  explicit LinkReceiver(ReceiverServices services) : services_(std::move(services)) {}

  // Quits at once when started with "--register"; in any case schedules the
  // quit `kLifetime` from now.
  void did_finish_launching(Application& app) override;
  // Takes the last link only. A play link starts the main executable with
  // "--open-url" and the link; a failed start is logged as "Tavelo could not
  // open: <reason>". Any other link, or none, starts nothing. Then quits.
  void open_urls(Application& app, const std::vector<std::string>& urls) override;

 private:
  void open(const std::string& link);

  ReceiverServices services_;
};

}  // namespace joviad::link
