/*
 * Decides which texts are play links and derives the program path and arguments that open one. A
 * link is passed on as the parsed URL writes it, not as it was typed.
 */
#include "joviad/link/link.hpp"

#include <algorithm>

#include "url/url.hpp"

namespace joviad::link {

std::optional<std::string> play_link(std::string_view text) {
  auto link = url::Url::parse(text);
  if (!link || link->scheme() != "joviad" || !link->has_authority() || link->host() != "play") return std::nullopt;
  return link->href();
}

std::filesystem::path main_executable(const std::filesystem::path& bundle) {
  std::filesystem::path folder = bundle;
  // "/A.app/" names the same folder as "/A.app"; only its real parts count.
  while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  // With "/A.app/Contents/Helpers/Link.app", two steps up give "/A.app/Contents", hence
  // "/A.app/Contents/MacOS/Joviad".
  return folder.parent_path().parent_path() / "MacOS" / "Joviad";
}

std::vector<std::string> start_arguments(std::string_view link) { return {"--open-url", std::string(link)}; }

bool register_only(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--register") != arguments.end();
}

}  // namespace joviad::link
