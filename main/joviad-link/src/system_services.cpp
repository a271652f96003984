// The link receiver's real services on Linux.
#include <system_error>

#include "joviad/link/link_receiver.hpp"
#include "log/log.hpp"
#include "platform/data_dir.hpp"
#include "platform/process.hpp"

namespace joviad::link {

namespace {

const logging::Logger log{"joviad_link"};

// The link is read through /proc, so the result depends on neither the working directory nor
// argv[0]. Failure comes back as a value through the error_code overload. The folder serves as the
// bundle: ".../Helpers/Link/joviad-link" yields ".../Helpers/Link".
std::expected<std::filesystem::path, std::string> own_folder() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("the program's own path is unknown: " + error.message());
  return executable.parent_path();
}

}  // namespace

// The folder is looked up once, here; a failure is stored and reported only when a link is to be
// opened.
ReceiverServices system_services() {
  return {
      .bundle = own_folder(),
      .launch = [](const std::filesystem::path& program,
                   const std::vector<std::string>& arguments) -> std::expected<void, std::string> {
        auto child = platform::Child::spawn({program.string(), arguments, std::nullopt, platform::process_environment()});
        // Only a failed spawn is reported; how the started program fares later is not observed.
        if (!child) return std::unexpected(child.error().message);
        // The started program runs on after this one quits.
        std::move(*child).release();
        return {};
      },
      .log = [](const std::string& line) { log.error("{}", line); },
  };
}

}  // namespace joviad::link
