#include "joviad/link/link.hpp"

#include <algorithm>

namespace joviad::link {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unreserved, reserved and '%': every character a URI may hold.
bool uri_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<LinkParts> parse_link(std::string_view text) {
  if (!std::all_of(text.begin(), text.end(), uri_char)) return std::nullopt;
  auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || !is_alpha(text.front())) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  bool scheme_ok = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
  if (!scheme_ok) return std::nullopt;

  LinkParts parts{std::string(scheme), std::nullopt};
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return parts;
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
  } else if (auto port = authority.find(':'); port != std::string_view::npos) {
    host = authority.substr(0, port);
  }
  parts.host = std::string(host);
  return parts;
}

bool is_play_link(std::string_view text) {
  auto parts = parse_link(text);
  return parts && parts->scheme == "joviad" && parts->host == "play";
}

std::filesystem::path main_executable(const std::filesystem::path& bundle) {
  std::filesystem::path folder = bundle;
  // "/A.app/" names the same folder as "/A.app"; only its real parts count.
  while (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  return folder.parent_path().parent_path() / "MacOS" / "Joviad";
}

std::vector<std::string> start_arguments(std::string_view link) { return {"--open-url", std::string(link)}; }

bool register_only(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--register") != arguments.end();
}

}  // namespace joviad::link
