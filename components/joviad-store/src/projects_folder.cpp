// The folder side of players' projects: reading a folder into a file map,
// the game.toml line rules, plain paths, cache folder names, and the
// project record read back from a project resource.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "crypto/sha256.hpp"
#include "encoding/hex.hpp"
#include "joviad/store/store.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/beneath.hpp"
#include "platform/read_file.hpp"
#include "platform/utf8.hpp"

namespace joviad::store::projects {

namespace fs = std::filesystem;
namespace utf8 = platform::utf8;

namespace {

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

std::unexpected<Error> io_error(const fs::path& path, const std::error_code& ec) {
  return fail(path.string() + ": " + ec.message());
}

bool kept_extension(const fs::path& name) {
  const std::string extension = name.extension().string();
  if (extension.size() < 2 || !utf8::is_valid(extension)) return false;
  std::string lower = extension.substr(1);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  static constexpr std::string_view kKept[] = {"md", "lua", "txt", "luau", "wgsl", "toml", "json"};
  return std::find(std::begin(kKept), std::end(kKept), lower) != std::end(kKept);
}

// The key of the file at `path`: its names below `root` joined with "/".
// A name that is not UTF-8 is refused, as two of them could read as one key
// and one file would be dropped; so is a name holding a control character,
// which could never be written out again.
Result<std::string> relative_text(const fs::path& root, const fs::path& path) {
  std::string out;
  for (const auto& part : path.lexically_relative(root)) {
    const std::string& name = part.native();
    if (!utf8::is_valid(name)) return fail(utf8::lossy(path.native()) + ": the name is not UTF-8 text");
    if (platform::has_control_byte(name))
      return fail(utf8::lossy(path.native()) + ": the name holds a control character");
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

// The lines of a text split at "\n" (no line after a final "\n"), each
// without the "\r"s it ends in: all of them, so that a line rewritten with
// "\n" reads the same at the next rewrite.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The part before the line's first "=", trimmed, when it is `key`.
bool sets_key(std::string_view line, std::string_view key) {
  auto equals = line.find('=');
  return equals != std::string_view::npos && utf8::trim(line.substr(0, equals)) == key;
}

}  // namespace

Result<Files> read_folder(const fs::path& root) {
  Files files;
  std::uintmax_t total = 0;
  std::vector<fs::path> stack{root};
  const auto too_much = [&] { return fail(root.string() + " holds more code than a project keeps"); };
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return io_error(folder, ec);
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return io_error(folder, ec);
      const fs::path& path = it->path();
      const fs::path name = path.filename();
      if (name.string().starts_with('.')) continue;
      auto status = it->symlink_status(ec);
      if (ec) return io_error(path, ec);
      if (status.type() == fs::file_type::directory) {
        stack.push_back(path);
        continue;
      }
      if (!kept_extension(name) || status.type() != fs::file_type::regular) continue;
      auto size = it->file_size(ec);
      if (ec) return io_error(path, ec);
      const auto over_limit = [&] { return fail(path.string() + " is over 512 KB"); };
      if (size > kMaxFileBytes) return over_limit();
      total += size;
      if (total > kMaxTotalBytes || files.size() >= kMaxFiles) return too_much();
      auto key = relative_text(root, path);
      if (!key) return std::unexpected(key.error());
      auto text = platform::read_file(path, kMaxFileBytes);
      // A file still being written can pass its size check and then grow
      // past the limit while it is read: it is over the limit all the same.
      if (!text) return text.error().os_code == EFBIG ? over_limit() : fail(text.error().message);
      if (!utf8::is_valid(*text)) return fail(path.string() + ": stream did not contain valid UTF-8");
      files.insert_or_assign(std::move(*key), std::move(*text));
    }
    if (ec) return io_error(folder, ec);
  }
  return files;
}

bool is_project_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<Identity> identity(const Files& files) {
  auto toml = files.find("game.toml");
  if (toml == files.end()) return fail("A project needs a game.toml");
  auto id = toml_value(toml->second, "id");
  if (!id || !is_project_id(*id)) return fail("game.toml needs an id (letters, digits, - and _)");
  auto title = toml_value(toml->second, "title");
  return Identity{*id, title ? std::move(*title) : *id};
}

std::optional<std::string> toml_value(std::string_view text, std::string_view key) {
  for (auto line : lines_of(text)) {
    if (!sets_key(line, key)) continue;
    std::string_view value = utf8::trim(line.substr(line.find('=') + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

Result<std::string> set_toml(std::string_view text, std::string_view key, std::string_view value) {
  // The reading rule knows no escapes: a value that would need one would
  // read back as its escaped form.
  if (value.find_first_of("\"\\") != std::string_view::npos || platform::has_control_byte(value))
    return fail("game.toml cannot hold the " + std::string(key) + " " + json::quoted(value) +
                ": quotation marks, backslashes and control characters would not read back");
  std::string written = std::string(key) + " = \"" + std::string(value) + "\"";
  auto lines = lines_of(text);
  auto match = std::find_if(lines.begin(), lines.end(), [&](std::string_view line) { return sets_key(line, key); });
  if (match != lines.end()) {
    *match = written;
  } else {
    lines.insert(lines.begin(), written);
  }
  std::string out;
  for (auto line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::optional<std::vector<std::string>> plain_parts(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "." && first) return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!platform::is_plain_name(part)) return std::nullopt;
      parts.emplace_back(part);
    }
    first = false;
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool is_plain(std::string_view path) { return plain_parts(path).has_value(); }

std::string owner_folder(std::string_view owner) {
  std::string name;
  std::size_t pos = 0;
  while (pos < owner.size() && name.size() < 48) {
    char32_t c = utf8::next_code_point(owner, pos);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? static_cast<char>(c) : '-';
  }
  auto digest = crypto::sha256(owner);
  name += '-';
  name += encoding::to_hex(std::span<const std::uint8_t>(digest.data(), 8));
  return name;
}

std::optional<std::string> text_of(const quillet::Resource& resource, std::string_view property) {
  return stored_text(resource, property);
}

Project project_of(const std::string& owner, const quillet::Resource& resource) {
  Project project;
  project.owner = owner;
  project.id = text_of(resource, ns::PROJECT_ID).value_or("");
  project.title = text_of(resource, ns::PROJECT_TITLE).value_or("");
  project.subject = resource.subject().to_string();
  if (auto base = text_of(resource, ns::PROJECT_BASE); base && !base->empty()) project.base = std::move(*base);
  auto changes = json::from_text<std::vector<Change>>(text_of(resource, ns::PROJECT_CHANGES).value_or(""));
  if (changes) project.changes = std::move(*changes);
  return project;
}

}  // namespace joviad::store::projects
