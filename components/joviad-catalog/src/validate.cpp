// The entry rules and the hosted rules of published catalogs.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "joviad/catalog/catalog.hpp"
#include "joviad/protocol/studio/studio.hpp"
#include "platform/beneath.hpp"
#include "platform/utf8.hpp"

namespace joviad::catalog {
namespace {

constexpr std::string_view kHttps = "https://";
// Shared by validate_entry and validate_paths, so both report a bad id in the same words.
constexpr std::string_view kIdRule = "id must be lowercase kebab-case";

// The emptiness test is needed because all_of is true for an empty range. Dashes may stand
// anywhere: "-a--b" passes, "Bad_Id" fails on the capital letters and the underscore.
bool kebab_case(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Looks at the prefix only, and case-sensitively.
bool is_https(std::string_view url) { return url.starts_with(kHttps); }

// The rules are independent, so one mistake can give several messages. With min 3, max 2 and best
// 9, both the max and the best rule report; once max is below min, no value of best can satisfy
// its rule. A min_phones of 0 with Controller also draws two messages, one for the range and one
// for the play mode.
void check_players(const Players& p, std::vector<Problem>& out) {
  if (p.min == 0) out.emplace_back("players.min must be >= 1");
  if (p.max < p.min) out.emplace_back("players.max must be >= players.min");
  if (p.best && (*p.best < p.min || *p.best > p.max))
    out.emplace_back("players.best must be within min..=max");
  if (p.min_phones && (*p.min_phones == 0 || *p.min_phones > p.max))
    out.emplace_back("players.min_phones must be within 1..=max");
  if (p.min_phones && p.play_with == PlayWith::Controller)
    out.emplace_back("players.min_phones needs a play_with that uses phones");
}

void check_integration(const Integration& i, std::vector<Problem>& out) {
  // There is no default label, so compilers that warn about unhandled enumerators can point here
  // when a level is added.
  switch (i.level) {
    case IntegrationLevel::Certified:
      if (!i.protocol) out.emplace_back("certified entries must state integration.protocol");
      if (!i.certified_with)
        out.emplace_back("certified entries must state integration.certified_with");
      break;
    case IntegrationLevel::Integrated:
      if (!i.protocol) out.emplace_back("integrated entries must state integration.protocol");
      break;
    case IntegrationLevel::Adapter:
    case IntegrationLevel::Planned:
      if (i.certified_with) out.emplace_back("only certified entries may claim certified_with");
      break;
  }
}

// With `paths_only`, only the rules on what becomes a path on disk: the
// sha256s, the entrypoints and the runtime's id.
void check_download(const std::string& platform, const Download& d, std::vector<Problem>& out,
                    bool paths_only = false) {
  // The platform is a free map key that the JSON reader takes as any string, so this is where a
  // spelling such as "Mac" is caught.
  if (!paths_only && platform != "mac" && platform != "windows" && platform != "linux")
    out.push_back(fmt::format("unknown download platform '{}' (use linux/windows/mac)", platform));
  if (!paths_only && !is_https(d.url)) out.push_back(fmt::format("{} download url must be https", platform));
  if (!is_sha256_text(d.sha256)) out.push_back(fmt::format("{} sha256 must be 64 hex chars", platform));
  // An entrypoint that is present but empty gets this message and also the path message at the end
  // of the function. For a plain file a missing entrypoint is fine.
  if (!paths_only && d.is_archive() && (!d.entrypoint || d.entrypoint->empty()))
    out.push_back(fmt::format(
        "{} download is an archive — entrypoint required (which file inside it to run)", platform));
  // The runtime goes through the same checks of URL, hash and path as the build. Its entrypoint is
  // not optional, so an empty one is always reported.
  if (const auto& r = d.runtime) {
    if (!kebab_case(r->id)) out.emplace_back("runtime id must be lowercase kebab-case");
    if (!paths_only && !is_https(r->url)) out.emplace_back("runtime url must be https");
    if (!is_sha256_text(r->sha256)) out.emplace_back("runtime sha256 must be 64 hex chars");
    if (!safe_entrypoint(r->entrypoint))
      out.emplace_back("runtime entrypoint must be a relative path within the archive");
  }
  if (d.entrypoint && !safe_entrypoint(*d.entrypoint))
    out.push_back(fmt::format("{} entrypoint must be a relative path within the archive", platform));
}

// An https address is accepted without being fetched; the size limits named in the message can
// therefore apply only to images embedded as data URIs.
bool accepted_artwork(const std::string& value) {
  return is_https(value) || protocol::artwork::decode_png_data_uri(value).has_value();
}

}  // namespace

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

// Splits at each slash and wants every part to be a plain name. "a/../b" fails at its second part,
// while "a/", "/a" and "a//b" each produce an empty part, which is refused too. Dots inside a name
// are allowed, as in "a..b/c".
bool safe_entrypoint(std::string_view path) {
  // The colon and backslash are ruled out for the whole path first, because the loop splits only
  // at '/': "C:game" or "a\b" would otherwise count as one name.
  if (path.empty() || path.find(':') != path.npos || path.find('\\') != path.npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == path.npos ? path.npos : slash - start);
    if (!platform::is_plain_name(part)) return false;
    if (slash == path.npos) return true;
    start = slash + 1;
  }
}

// The checks run in a fixed order and none stops the others, so one call lists everything wrong
// with the entry. The tests compare the whole list, so moving a check changes a visible result.
std::vector<Problem> validate_entry(const CatalogEntry& e, std::string_view file_name) {
  std::vector<Problem> out;
  if (!kebab_case(e.id)) out.emplace_back(kIdRule);
  if (file_name != e.id + ".json") out.push_back(fmt::format("filename must be {}.json", e.id));
  // trim also removes Unicode spaces such as U+3000, so a title made only of those counts as
  // empty.
  if (platform::utf8::trim(e.title).empty()) out.emplace_back("title must not be empty");
  check_players(e.players, out);
  check_integration(e.integration, out);
  for (const auto& [platform, download] : e.downloads) check_download(platform, download, out);
  for (const auto& [name, url] : e.links)
    if (!is_https(url)) out.push_back(fmt::format("link '{}' must be https", url));
  // The array points into the entry, which spares copying what may be a long data URI. In the loop
  // below, `*value` asks whether the artwork is set and `**value` is its text.
  const std::pair<std::string_view, const std::optional<std::string>*> artwork[] = {
      {"cover", &e.cover}, {"icon", &e.icon}, {"screenshot", &e.screenshot}};
  for (const auto& [name, value] : artwork)
    if (*value && !accepted_artwork(**value))
      out.push_back(fmt::format(
          "{} must be an https URL or PNG data URI (up to 256 KiB and 1024×1024)", name));
  return out;
}

// Narrower than validate_entry: only the id and this host's download are looked at, and there only
// what ends up as a path. Problems in other platforms' downloads are not reported.
std::vector<Problem> validate_paths(const CatalogEntry& entry) {
  std::vector<Problem> out;
  if (!kebab_case(entry.id)) out.emplace_back(kIdRule);
  if (const Download* here = entry.auto_download_here()) check_download(std::string(kHostPlatform), *here, out, true);
  return out;
}

std::vector<Problem> validate(const CatalogEntry& entry, std::string_view file_name) {
  return validate_entry(entry, file_name);
}

std::expected<void, std::vector<Problem>> validate_published(const std::vector<CatalogEntry>& games) {
  std::vector<Problem> out;
  std::set<std::string, std::less<>> taken;
  for (const auto& game : games) {
    // A hosted game has no file of its own, so the expected name is passed in and the filename
    // rule cannot fail here.
    auto problems = validate_entry(game, game.id + ".json");
    out.insert(out.end(), problems.begin(), problems.end());
    bool refused = game.id == "demo-game" || game.id == "lobby" || game.bundled.has_value();
    // Because `||` stops early, a refused game does not claim its id. A bundled "b" followed by an
    // ordinary "b" gives one message, not two.
    if (refused || !taken.insert(game.id).second)
      out.push_back(fmt::format("{}: duplicate or protected hosted entry", game.id));
    // Messages from validate_entry do not say which game they belong to; this one starts with the
    // id.
    for (const auto& [platform, download] : game.downloads)
      if (!is_https(download.url)) out.push_back(fmt::format("{}: hosted downloads must use HTTPS", game.id));
  }
  if (out.empty()) return {};
  return std::unexpected(std::move(out));
}

}  // namespace joviad::catalog
