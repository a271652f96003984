/*
 * Turns application events into at most one program start per open_urls call, and ends the
 * application afterwards whether or not the start worked.
 */
#include "joviad/link/link_receiver.hpp"

#include "joviad/link/link.hpp"

namespace joviad::link {

void LinkReceiver::did_finish_launching(Application& app) {
  if (register_only(app.arguments())) app.terminate();
  app.after(kLifetime, [&app] { app.terminate(); });
}

void LinkReceiver::open_urls(Application& app, const std::vector<std::string>& urls) {
  if (!urls.empty()) {
    // Only the last URL is considered; when it is refused, an earlier valid one is not tried
    // instead.
    if (auto link = play_link(urls.back())) open(*link);
  }
  app.terminate();
}

void LinkReceiver::open(const std::string& link) {
  std::expected<void, std::string> launched;
  if (services_.bundle) {
    launched = services_.launch(main_executable(*services_.bundle), start_arguments(link));
  } else {
    launched = std::unexpected(services_.bundle.error());
  }
  if (!launched) services_.log("Tavelo could not open: " + launched.error());
}

}  // namespace joviad::link
