// The basic URL parser of the WHATWG URL Standard, for absolute URLs (no base
// URL, no state override), and the URL serialiser.
#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/utf8.hpp"

namespace url {
namespace {

// A parser step hands back either its value or an Error, so a failure is passed up by returning it
// and nothing in this file throws on purpose. The helpers below build the error side and convert
// to whatever Result type the caller returns.
template <class T>
using Result = std::expected<T, Error>;

std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}
std::unexpected<Error> bad_host(std::string message) { return fail(ErrorKind::invalid_host, std::move(message)); }

// One row of the table below: a scheme in lower case and the port that is left out of the
// serialisation when it is the scheme's own. The file row has an empty port, and its host is read
// without a port.
struct SpecialScheme {
  std::string_view name;
  std::string_view default_port;
};
constexpr std::array<SpecialScheme, 6> kSpecial{{{"ftp", "21"},
                                                 {"file", ""},
                                                 {"http", "80"},
                                                 {"https", "443"},
                                                 {"ws", "80"},
                                                 {"wss", "443"}}};

// Gives the table row of a scheme, or null for a non-special one. The name must be lower case
// already, and the pointer stays valid because it points into the constant table.
const SpecialScheme* special_of(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.name == scheme) return &s;
  return nullptr;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// These classifiers compare ASCII ranges directly, so the locale has no say and bytes of non-ASCII
// characters match none of them.
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs a character that passed is_hex; for another one the result is meaningless. 'B' is lowered
// to 'b' and gives 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// The percent-encode sets of the standard; every set holds the C0 controls
// and every byte above 0x7E (so all of a non-ASCII character's UTF-8 bytes).
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Tells whether a byte must be written as an escape in the given component. The sets build on each
// other: special_query and path extend query, and userinfo extends path. None holds '%', so
// escapes already in the text stay as they are and encoding a second time changes nothing.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  // Reached for a value outside the enumerators; escaping is the fallback.
  return true;
}

// Appends to out instead of replacing it, which lets the credentials be encoded one byte at a
// time. Working on bytes is enough, as each byte of a multi-byte character is escaped by itself: é
// becomes %C3%A9.
void encode(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (!in_set(c, set)) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

// Decodes each "%" followed by two hex digits and copies a malformed escape as it stands: "%41%4"
// gives "A%4". The result can be ill-formed UTF-8, so callers have to deal with that themselves.
std::string percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Outside text as the parser reads it: valid UTF-8 (bad sequences replaced),
// tabs and newlines removed everywhere and, for a whole URL, leading and
// trailing C0 controls and spaces removed.
std::string prepare(std::string_view text, bool trim) {
  // Printable ASCII alone (the common case) has nothing to replace, remove or trim.
  bool plain = true;
  // The test holds for signed and unsigned char alike: a byte above 0x7F is either negative or too
  // large, and both clear the flag.
  for (char c : text) plain = plain && c > 0x20 && c < 0x7F;
  if (plain) return std::string(text);
  std::string out;
  for (char c : platform::utf8::lossy(text))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  if (trim) {
    // Narrows the range from both ends; text made of nothing but spaces and controls ends with
    // first equal to last and becomes empty.
    size_t first = 0, last = out.size();
    while (first < last && static_cast<unsigned char>(out[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(out[last - 1]) <= 0x20) --last;
    out = out.substr(first, last - first);
  }
  return out;
}

// ---- hosts

bool forbidden_host(char32_t c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the set for opaque hosts. It runs on a domain that is already percent-decoded, so
// a '%' still present cannot be an escape and is refused.
bool forbidden_domain(char32_t c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// An IPv4 number: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  // An empty part, as in "1..2", is no number, whereas a bare "0x" below counts as 0.
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
    // The radix check turns away digits such as the 8 in "08", which reads as octal.
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Anything beyond 2^32 fails later; stop growing there.
    value = std::min<std::uint64_t>(value * radix + digit, 1ULL << 40);
  }
  return value;
}

// Gives the pieces between dots as views into text, at least one even for empty text. A trailing
// dot yields a last empty piece: "a." gives "a" and "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Decides whether a host has to be read as an IPv4 address: its last label, ignoring one trailing
// dot, is all digits or "0x" with hex digits. A host such as "a.1" therefore goes to parse_ipv4
// and fails there instead of passing as a domain.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex);
}

Result<std::string> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return bad_host("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return bad_host("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return bad_host("invalid IPv4 address");
  // With n numbers the last may take 5 - n bytes: one number may reach 2^32 - 1, while the last of
  // four stays below 256. The check above on the number of parts keeps the shift in range.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return bad_host("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Takes the text between the brackets and returns the canonical form with brackets. Pieces are
// filled from the left, "::" is remembered in compress, and the gap is opened once the end is
// reached.
Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int piece = 0;
  int compress = -1;
  size_t i = 0;
  auto bad = [] { return bad_host("invalid IPv6 address"); };
  if (i < in.size() && in[i] == ':') {
    if (in.substr(0, 2) != "::") return bad();
    i += 2;
    // The "::" takes up one piece itself, which stays zero, and compress is the index of the first
    // piece after it; -1 means none was seen. A second "::" is refused further down.
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return bad();
    if (in[i] == ':') {
      if (compress >= 0) return bad();
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && i < in.size() && is_hex(in[i])) {
      value = value * 16 + hex_value(in[i]);
      ++i;
      ++length;
    }
    if (i < in.size() && in[i] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return bad();
      // The digits just read as hexadecimal were the first decimal number, so the position goes
      // back to read them again.
      i -= length;
      if (piece > 6) return bad();
      int seen = 0;
      while (i < in.size()) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (in[i] == '.' && seen < 4)
            ++i;
          else
            return bad();
        }
        if (i >= in.size() || !is_digit(in[i])) return bad();
        while (i < in.size() && is_digit(in[i])) {
          int number = in[i] - '0';
          // -1 means that no digit has been read yet. A 0 followed by another digit is refused, so
          // "01" is not accepted as a number here.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return bad();
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return bad();
          ++i;
        }
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    if (i < in.size() && in[i] == ':') {
      ++i;
      // A single colon has to be followed by something, so "1:" fails. In "1::" the second colon
      // is still there and the next round of the loop takes it as the compression.
      if (i >= in.size()) return bad();
    } else if (i < in.size()) {
      return bad();
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress >= 0) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros behind. For
    // "1::2" compress is 2 and piece is 3, so one swap takes the 2 from index 2 to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces have to be written out.
    return bad();
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    int len = 0;
    while (k + len < 8 && pieces[k + len] == 0) ++len;
    // The strict comparison keeps the first of two equal runs, and the starting length of 1 leaves
    // a lone zero piece written as "0".
    if (len > best_len) {
      best = k;
      best_len = len;
    }
    k += len ? len : 1;
  }
  std::string out = "[";
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      // The piece before the run has already written its own colon, so one more completes "::"; at
      // the very start both are needed.
      out += k == 0 ? "::" : ":";
      k += best_len - 1;
      continue;
    }
    char buf[8];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, pieces[k], 16).ptr);
    if (k != 7) out += ':';
  }
  return out + "]";
}

// RFC 3492 encoding of one label's code points.
std::string punycode(const std::u32string& input) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  // Sets the bias after each encoded character so that the thresholds follow the size of recent
  // deltas. The first delta is damped more strongly than later ones.
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out += static_cast<char>(c);
  // basic is the number of ASCII characters and handled the number written so far. The delimiter
  // is added when there is at least one ASCII character.
  std::uint32_t basic = static_cast<std::uint32_t>(out.size()), handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < input.size()) {
    // Finds the smallest code point not handled yet; the starting value lies just past the last
    // code point, so any remaining character is below it.
    std::uint32_t m = 0x10FFFF + 1;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Skipping a code point value costs one step for every place where a character could be
    // inserted, which is handled + 1. For "bücher" that is (0xFC - 0x80) * 6 = 744, and the "b" in
    // front of the ü makes it 745.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = base;; k += base) {
        // The threshold for this digit, held between tmin and tmax. A digit below its threshold
        // ends the number, which is how a reader knows where one delta stops and the next begins.
        std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (base - t));
        q = (q - t) / (base - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    // Moves past the code point value just finished, so the next search starts above it.
    ++delta;
    ++n;
  }
  return out;
}

// Domain to ASCII: ASCII letters lower-cased, a label holding other
// characters written as "xn--" and its punycode.
std::string domain_to_ascii(std::string_view domain) {
  // An ASCII domain is its labels lower-cased.
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(domain);
    for (char& c : out) c = lower(c);
    return out;
  }
  std::string out;
  std::u32string label;
  bool ascii_label = true;
  // Writes out the collected label and resets the state for the next one. It runs at every
  // separator and once after the loop, since the last label has no separator behind it.
  auto flush = [&] {
    if (ascii_label) {
      for (char32_t c : label) out += lower(static_cast<char>(c));
    } else {
      for (char32_t& c : label)
        if (c < 0x80) c = static_cast<char32_t>(lower(static_cast<char>(c)));
      out += "xn--" + punycode(label);
    }
    label.clear();
    ascii_label = true;
  };
  for (size_t i = 0; i < domain.size();) {
    char32_t cp = platform::utf8::next_code_point(domain, i);
    // Full stops of other scripts separate labels too.
    if (cp == '.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) {
      flush();
      out += '.';
      continue;
    }
    // One non-ASCII character switches the whole label to punycode; the other labels of the domain
    // are not affected. Ill-formed bytes arrive here as U+FFFD and count as non-ASCII.
    if (cp >= 0x80) ascii_label = false;
    label += cp;
  }
  flush();
  return out;
}

// A host ready to be written into the URL, together with what it turned out to be.
struct Host {
  std::string text;
  HostKind kind;
};

// Reads a host without credentials or port. Brackets mean IPv6 for every scheme; after that a
// non-special host is checked and escaped as it stands, while a special one is decoded and
// normalised.
Result<Host> parse_host(std::string_view input, bool special) {
  auto as = [](Result<std::string> text, HostKind kind) -> Result<Host> {
    if (!text) return std::unexpected(std::move(text.error()));
    return Host{std::move(*text), kind};
  };
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return bad_host("invalid IPv6 address");
    return as(parse_ipv6(input.substr(1, input.size() - 2)), HostKind::ipv6);
  }
  if (!special) {
    for (size_t i = 0; i < input.size();)
      if (forbidden_host(platform::utf8::next_code_point(input, i))) return bad_host("invalid domain character");
    std::string out;
    encode(out, input, EncodeSet::c0_control);
    const HostKind kind = out.empty() ? HostKind::empty : HostKind::opaque;
    return Host{std::move(out), kind};
  }
  // Decoding comes before the checks so that they see the real characters: "a%2Fb" is refused for
  // its slash, and "%31%32%37.1" becomes "127.1" and is read as an IPv4 address.
  std::string ascii = domain_to_ascii(percent_decode(input));
  if (ascii.empty()) return bad_host("empty host");
  for (char c : ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return bad_host("invalid domain character");
  if (ends_in_number(ascii)) return as(parse_ipv4(ascii), HostKind::ipv4);
  return Host{std::move(ascii), HostKind::domain};
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Takes the escaped spellings too, in either letter case. This works on encoded segments because
// the path set leaves "%2e" untouched.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  auto lowered = [](std::string_view t) {
    std::string out(t);
    for (char& c : out) c = lower(c);
    return out;
  };
  std::string l = lowered(s);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
// Accepts "C:" and the older "C|"; the path loop in parse rewrites the second as the first.
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

// The parts of a URL held apart: what the full reading builds and what the
// edits change before the URL is written out again.
struct Url::Parts {
  // These strings hold text that is already normalised and percent-encoded, since assemble copies
  // them without escaping anything.
  std::string scheme_;
  std::string username_;
  std::string password_;
  // Absent and empty differ here: an absent host writes no "//", an empty one writes "//" with
  // nothing behind it. Query and fragment follow the same rule for "?" and "#".
  std::optional<std::string> host_;
  HostKind host_kind_ = HostKind::none;
  std::optional<std::string> port_;
  // One entry per "/" in the path, without the slash: "/a/" is "a" and "". The entries are ignored
  // when opaque_path_ is set.
  std::vector<std::string> segments_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

bool Url::is_special() const { return special_of(scheme()) != nullptr; }

// A true result must mean that the full reading would write back exactly this text, because parse
// returns it without further checks. Whatever is in doubt gives false, which costs time but not
// correctness. Members may be partly filled by then, so it has to be called on a fresh Url that is
// dropped on false.
bool Url::split_serialised(std::string_view text) {
  // Character classes: plain (printable ASCII the full reading leaves as it
  // is), scheme and host characters (both plain).
  enum : std::uint8_t { kPlain = 1, kScheme = 2, kHost = 4 };
  static constexpr auto kClass = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0x21; c < 0x7F; ++c) classes[c] = kPlain;
    // Characters that some component escapes or that the full reading treats specially. '%' is
    // among them because escapes can spell dot segments or parts of a host, so text holding one
    // takes the long way.
    for (unsigned char c : std::string_view("\"<>`{}\\'%")) classes[c] = 0;
    for (int c = 'a'; c <= 'z'; ++c) classes[c] |= kScheme | kHost;
    for (int c = '0'; c <= '9'; ++c) classes[c] |= kScheme | kHost;
    classes['-'] |= kScheme | kHost;
    classes['.'] |= kScheme | kHost;
    classes['+'] |= kScheme;
    return classes;
  }();
  auto is = [](char c, std::uint8_t cls) { return (kClass[static_cast<unsigned char>(c)] & cls) != 0; };
  // A Span stores 32-bit offsets.
  if (text.size() > UINT32_MAX) return false;
  for (char c : text)
    if (!is(c, kPlain)) return false;
  if (text.empty() || text[0] < 'a' || text[0] > 'z') return false;
  size_t colon = 1;
  while (colon < text.size() && is(text[colon], kScheme)) ++colon;
  if (colon == text.size() || text[colon] != ':') return false;
  // Turns a view into its offset, so the piece must point into text. Offsets stay right when the
  // text is copied into href_ at the end.
  auto span = [&](std::string_view piece) {
    return Span{static_cast<std::uint32_t>(piece.data() - text.data()), static_cast<std::uint32_t>(piece.size())};
  };
  scheme_ = span(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  const SpecialScheme* special = special_of(text.substr(0, colon));
  if (special) {
    if (special->name == "file" || !rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    // A domain of lower-case letters, digits, "-" and "."; non-empty labels,
    // the last one starting with a letter (so never an IPv4 address).
    size_t end = 0;
    size_t label = 0;
    for (; end < rest.size() && is(rest[end], kHost); ++end) {
      if (rest[end] != '.') continue;
      if (end == label) return false;  // an empty label
      label = end + 1;
    }
    std::string_view host = rest.substr(0, end);
    // label is where the last label starts. If it equals end, the host ends in a dot, which is
    // also left to the full reading.
    if (host.empty() || label == end || host[label] < 'a' || host[label] > 'z') return false;
    rest.remove_prefix(end);
    if (rest.starts_with(':')) {
      size_t digits = 1;
      while (digits < rest.size() && is_digit(rest[digits])) ++digits;
      std::string_view port = rest.substr(1, digits - 1);
      rest.remove_prefix(digits);
      // A leading zero or the default port would be dropped by the full reading, so such text is
      // not its own serialisation. The length limit keeps the sum below from overflowing.
      if (port.empty() || port.size() > 5 || port[0] == '0' || port == special->default_port) return false;
      unsigned value = 0;
      for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return false;
      has_port_ = true;
      port_ = span(port);
    }
    if (!rest.starts_with('/')) return false;  // the full reading adds a "/" path, or refuses the host
    has_host_ = true;
    host_ = span(host);
    host_kind_ = HostKind::domain;
  } else if (rest.starts_with("//")) {
    return false;  // an authority of a non-special scheme
  }
  // The path, up to "?" or "#"; dot segments are the full reading's to resolve.
  size_t end = 0;
  for (; end < rest.size() && rest[end] != '?' && rest[end] != '#'; ++end) {
    if (rest[end] != '/') continue;
    size_t dots = 0;
    while (end + 1 + dots < rest.size() && dots < 3 && rest[end + 1 + dots] == '.') ++dots;
    // Counting stops at three dots, so "/..." passes as an ordinary name, and "/.well" passes
    // because a letter follows its single dot.
    if (dots == 1 || dots == 2) {
      size_t after = end + 1 + dots;
      if (after == rest.size() || rest[after] == '/' || rest[after] == '?' || rest[after] == '#') return false;
    }
  }
  std::string_view path = rest.substr(0, end);
  rest.remove_prefix(end);
  path_ = span(path);
  if (!path.starts_with('/')) {
    if (special) return false;
    opaque_path_ = true;
  }
  if (rest.starts_with('?')) {
    size_t hash = rest.find('#');
    has_query_ = true;
    query_ = span(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (rest.starts_with('#')) {
    has_fragment_ = true;
    fragment_ = span(rest.substr(1));
  }
  href_ = text;
  return true;
}

// Tries the quick split first and otherwise cleans the text, then cuts it from the left: scheme,
// authority, path, query, fragment. Each step removes what it used from rest, so the order of the
// steps matters. The parts gathered on the way are turned into a Url by assemble.
Result<Url> Url::parse(std::string_view text) {
  // Text that is already its own serialisation (identifiers read back from
  // storage, mostly) is split into its parts as it stands.
  if (Url url; url.split_serialised(text)) return url;

  // rest and the other views below point into this string, so it has to live until the end of the
  // function.
  std::string input = prepare(text, true);
  std::string_view in = input;
  Parts url;

  // Scheme: an ASCII letter, then letters, digits, "+", "-" and ".", then ":".
  size_t colon = in.find(':');
  if (in.empty() || !is_alpha(in[0]) || colon == std::string_view::npos)
    return fail(ErrorKind::relative, "relative URL without a base");
  for (char c : in.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail(ErrorKind::relative, "relative URL without a base");
    url.scheme_ += lower(c);
  }
  std::string_view rest = in.substr(colon + 1);
  const SpecialScheme* special = special_of(url.scheme_);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Where the path begins, and whether an authority comes first.
  bool authority = false;
  if (url.scheme_ == "file") {
    url.host_ = "";
    url.host_kind_ = HostKind::empty;
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
      std::string_view host_text = rest.substr(0, end);
      if (is_drive_letter(host_text)) {
        // "file://C:/x": the drive letter belongs to the path.
      } else {
        if (!host_text.empty()) {
          auto host = parse_host(host_text, true);
          if (!host) return std::unexpected(host.error());
          // "localhost" means the same as no host here and leaves the host empty.
          if (host->text != "localhost") {
            url.host_ = std::move(host->text);
            url.host_kind_ = host->kind;
          }
        }
        rest.remove_prefix(end);
      }
    }
  } else if (special) {
    while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
    authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    authority = true;
  } else if (!rest.starts_with('/')) {
    // An opaque path, then query and fragment.
    size_t end = rest.find_first_of("?#");
    url.opaque_path_.emplace();
    encode(*url.opaque_path_, rest.substr(0, end), EncodeSet::c0_control);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }

  if (authority) {
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view auth = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last "@" separates the credentials, so "a@b@host" has the user name "a%40b" and the host
    // "host".
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view credentials = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      if (auth.empty()) return bad_host("empty host");
      bool in_password = false;
      for (size_t i = 0; i < credentials.size(); ++i) {
        char c = credentials[i];
        std::string& target = in_password ? url.password_ : url.username_;
        // Only the first colon divides name and password; a later one goes through the encoder and
        // becomes "%3A".
        if (c == ':' && !in_password) {
          in_password = true;
        } else if (c == '@') {
          target += "%40";
        } else {
          encode(target, credentials.substr(i, 1), EncodeSet::userinfo);
        }
      }
    }
    bool brackets = false;
    // Looks for the first colon outside brackets, since the colons inside "[::1]:8080" belong to
    // the address.
    size_t port_colon = std::string_view::npos;
    for (size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') brackets = true;
      if (auth[i] == ']') brackets = false;
      if (auth[i] == ':' && !brackets) {
        port_colon = i;
        break;
      }
    }
    std::string_view host_text = auth.substr(0, port_colon);
    // An authority needs a host: only a non-special URL may have an empty one,
    // and then without a port (credentials without a host failed above).
    if ((special || port_colon != std::string_view::npos) && host_text.empty()) return bad_host("empty host");
    auto host = parse_host(host_text, special != nullptr);
    if (!host) return std::unexpected(host.error());
    url.host_ = std::move(host->text);
    url.host_kind_ = host->kind;
    if (port_colon != std::string_view::npos) {
      std::string_view port = auth.substr(port_colon + 1);
      if (!std::all_of(port.begin(), port.end(), is_digit)) return fail(ErrorKind::invalid_port, "invalid port number");
      if (!port.empty()) {
        size_t first = port.find_first_not_of('0');
        std::string_view digits = first == std::string_view::npos ? "0" : port.substr(first);
        // Leading zeros are gone by now, so more than five digits is certainly too large. Testing
        // the length first also keeps std::stoul from being given a number it would throw on.
        if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) return fail(ErrorKind::invalid_port, "invalid port number");
        if (!special || digits != special->default_port) url.port_ = std::string(digits);
      }
    }
  }

  // The path: segments split at "/" ("\" too for special schemes), each
  // percent-encoded, with "." and ".." segments resolved.
  if (!url.opaque_path_) {
    bool has_path = special || (!rest.empty() && rest[0] != '?' && rest[0] != '#');
    if (has_path) {
      if (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
      while (true) {
        size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string segment;
        encode(segment, rest.substr(0, end), EncodeSet::path);
        bool more = end < rest.size() && is_slash(rest[end]);
        if (is_double_dot(segment)) {
          bool keep_drive = url.scheme_ == "file" && url.segments_.size() == 1 && url.segments_[0].size() == 2 &&
                            is_alpha(url.segments_[0][0]) && url.segments_[0][1] == ':';
          if (!url.segments_.empty() && !keep_drive) url.segments_.pop_back();
          // A dot segment at the end leaves an empty segment so that the path keeps its final
          // slash: "/a/b/.." becomes "/a/".
          if (!more) url.segments_.emplace_back();
        } else if (is_single_dot(segment)) {
          if (!more) url.segments_.emplace_back();
        } else {
          if (url.scheme_ == "file" && url.segments_.empty() && is_drive_letter(segment)) segment[1] = ':';
          url.segments_.push_back(std::move(segment));
        }
        rest.remove_prefix(end);
        if (!more) break;
        rest.remove_prefix(1);
      }
    }
  }

  if (rest.starts_with('?')) {
    // The query runs to the first "#"; a "?" inside it is ordinary text.
    size_t end = rest.find('#');
    url.query_.emplace();
    encode(*url.query_, rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1),
           special ? EncodeSet::special_query : EncodeSet::query);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (rest.starts_with('#')) {
    url.fragment_.emplace();
    encode(*url.fragment_, rest.substr(1), EncodeSet::fragment);
  }
  return assemble(url);
}

// Takes the serialisation apart again for the edits. It copies every part, so the result does not
// depend on href_, and assemble on it gives back the same text.
Url::Parts Url::parts() const {
  Parts p;
  p.scheme_ = scheme();
  p.username_ = username();
  p.password_ = password();
  if (has_host_) p.host_ = std::string(host());
  p.host_kind_ = host_kind_;
  if (has_port_) p.port_ = std::string(view(port_));
  if (opaque_path_) {
    p.opaque_path_ = std::string(path());
  } else if (std::string_view rest = path(); !rest.empty()) {
    // A path that is not opaque and not empty starts with "/". Dropping it first makes the split
    // mirror how assemble writes a slash before each segment: "/a/" gives "a" and "".
    rest.remove_prefix(1);
    while (true) {
      size_t slash = rest.find('/');
      p.segments_.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  if (has_query_) p.query_ = std::string(view(query_));
  if (has_fragment_) p.fragment_ = std::string(view(fragment_));
  return p;
}

// Writes the parts in order and notes the place of each one as it is added, so text and spans
// cannot drift apart. Delimiters are written directly to out and belong to no span.
Url Url::assemble(const Parts& p) {
  Url url;
  std::string& out = url.href_;
  auto add = [&](std::string_view piece) {
    Span at{static_cast<std::uint32_t>(out.size()), static_cast<std::uint32_t>(piece.size())};
    out += piece;
    return at;
  };
  url.scheme_ = add(p.scheme_);
  out += ':';
  if (p.host_) {
    out += "//";
    if (!p.username_.empty() || !p.password_.empty()) {
      url.username_ = add(p.username_);
      if (!p.password_.empty()) {
        out += ':';
        url.password_ = add(p.password_);
      }
      out += '@';
    }
    url.has_host_ = true;
    url.host_ = add(*p.host_);
    if (p.port_) {
      out += ':';
      url.has_port_ = true;
      url.port_ = add(*p.port_);
    }
  } else if (!p.opaque_path_ && p.segments_.size() > 1 && p.segments_[0].empty()) {
    // Without a host, a path beginning with an empty segment would read back
    // as an authority.
    out += "/.";
  }
  url.host_kind_ = p.host_kind_;
  // Taken after a possible "/." prefix, which is thereby not part of path(): "foo:/.//x" has the
  // path "//x".
  std::size_t path_at = out.size();
  if (p.opaque_path_) {
    url.opaque_path_ = true;
    out += *p.opaque_path_;
  } else {
    for (const auto& segment : p.segments_) {
      out += '/';
      out += segment;
    }
  }
  url.path_ = Span{static_cast<std::uint32_t>(path_at), static_cast<std::uint32_t>(out.size() - path_at)};
  if (p.query_) {
    out += '?';
    url.has_query_ = true;
    url.query_ = add(*p.query_);
  }
  if (p.fragment_) {
    out += '#';
    url.has_fragment_ = true;
    url.fragment_ = add(*p.fragment_);
  }
  return url;
}

// No value removes the query with its "?", while an empty one keeps a bare "?". The argument may
// be a view into this same URL, because href_ is replaced only after the new text is built; views
// taken earlier are invalid afterwards.
void Url::set_query(std::optional<std::string_view> query) {
  Parts p = parts();
  if (!query) {
    p.query_.reset();
  } else {
    p.query_.emplace();
    // Not trimmed, so spaces at either end are kept as "%20"; tabs and newlines still vanish. A
    // "#" is escaped, since it would otherwise begin the fragment.
    encode(*p.query_, prepare(*query, false), is_special() ? EncodeSet::special_query : EncodeSet::query);
  }
  *this = assemble(p);
}

// Works like set_query. A "#" inside the value stays unescaped, because everything after the first
// one is read as the fragment.
void Url::set_fragment(std::optional<std::string_view> fragment) {
  Parts p = parts();
  if (!fragment) {
    p.fragment_.reset();
  } else {
    p.fragment_.emplace();
    encode(*p.fragment_, prepare(*fragment, false), EncodeSet::fragment);
  }
  *this = assemble(p);
}

// Does nothing to an opaque path, which has no segments. Host, query and fragment are kept.
void Url::clear_path() {
  if (opaque_path_) return;
  Parts p = parts();
  // One empty segment is written as "/", also where the path was empty before.
  p.segments_.assign(1, std::string());
  *this = assemble(p);
}

// Splits first and decodes afterwards, so an escaped "&" or "=" stays part of its name or value:
// "a=1%262" gives "a" and "1&2". Pairs keep their order, and repeated names are kept.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view part) {
    std::string spaced(part);
    // Must come before the percent decoding; otherwise a "%2B" would turn into "+" and then into a
    // space.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    // The UTF-8 repair comes last because escapes such as "%FF" can produce ill-formed bytes from
    // plain ASCII text.
    return platform::utf8::lossy(percent_decode(spaced));
  };
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // The value is everything after the first "=", so "a=b=c" gives "b=c". A piece that is just
    // "=" yields a pair of empty strings.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

}  // namespace url
