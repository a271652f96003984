#include "quillet/model/constraint_pattern.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <atomic>
#include <cctype>
#include <cstdint>

#include "platform/utf8.hpp"

// RE2 reads \b and \B byte by byte with ASCII word characters, and has no
// look-around to say "a word character before, none after". Patterns that
// need them are matched against a tagged copy of the text instead: every
// character c becomes the three characters t c t, where the tag t is "_" for
// a word character, "\n" for a newline and "!" for anything else. Between two
// triples RE2's own \b then sees the tags, which carry the Unicode word-ness
// of the characters on either side (and ^ $ in multi-line mode see the
// newline tags). The pattern is rewritten so that every item that consumes a
// character consumes its whole triple, and a prefix steps over whole triples
// to where a match starts, so a match never begins or ends inside one. \W in
// a negated class, which no RE2 class can say, reads the tags too: [^x\W] is
// a "_"-tagged character that is not x. Matching stays linear: the tagged
// text is at most five times the text, and both forms are plain RE2.

namespace quillet {
namespace {

// Unicode meanings of the Perl classes, which RE2 reads as ASCII only: digits
// are Nd, word characters letters, marks, digits, letter numbers, connector
// punctuation and the joiners, white space the Unicode White_Space set.
constexpr std::string_view kDigit = R"(\p{Nd})";
constexpr std::string_view kNotDigit = R"(\P{Nd})";
constexpr std::string_view kWord = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})";
constexpr std::string_view kSpace = R"(\p{Z}\t\n\x{B}\f\r\x{85})";
// Everything outside White_Space, as ranges, so it can stand inside a class.
constexpr std::string_view kNotSpace =
    R"(\x{0}-\x{8}\x{E}-\x{1F}\x{21}-\x{84}\x{86}-\x{9F}\x{A1}-\x{167F}\x{1681}-\x{1FFF})"
    R"(\x{200B}-\x{2027}\x{202A}-\x{202E}\x{2030}-\x{205E}\x{2060}-\x{2FFF}\x{3001}-\x{10FFFF})";

constexpr char kWordTag = '_';
constexpr char kLineTag = '\n';
constexpr char kOtherTag = '!';
constexpr std::string_view kAnyTag = R"([!\n_])";
// Steps over whole triples, lazily, to where the pattern starts matching.
constexpr std::string_view kTaggedStart = R"(^(?:[!\n_](?s:.)[!\n_])*?(?:)";

constexpr std::string_view kMeta = R"(\.+*?()|[]{}^$)";

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t utf8_length(char lead) {
  auto b = static_cast<unsigned char>(lead);
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// Whether `{` at `i` begins a repetition ({n}, {n,}, {n,m}); RE2 reads any
// other brace as a literal.
std::size_t repetition_length(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  std::size_t digits = 0;
  while (j < p.size() && is_digit(p[j])) ++j, ++digits;
  if (digits == 0) return 0;
  if (j < p.size() && p[j] == ',') {
    ++j;
    while (j < p.size() && is_digit(p[j])) ++j;
  }
  return j < p.size() && p[j] == '}' ? j + 1 - i : 0;
}

// One pass over the pattern, writing either form. The plain form is what RE2
// validates (its errors are the pattern's errors); the tagged form is only
// written for patterns the plain form accepted.
class Translator {
 public:
  Translator(std::string_view pattern, bool tagged) : p_(pattern), tagged_(tagged) {}

  // The translated pattern, or the reason it cannot be matched.
  std::expected<std::string, std::string> run() {
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (c == '\\' && i_ + 1 < p_.size()) {
        if (auto failed = escape(); !failed.empty()) return std::unexpected(failed);
      } else if (c == '[') {
        bracket_class();
      } else if (c == '(') {
        group_start();
      } else if (c == '{') {
        if (std::size_t n = repetition_length(p_, i_)) {
          out_.append(p_.substr(i_, n));
          i_ += n;
        } else {
          atom("\\{");
          ++i_;
        }
      } else if (c == '.') {
        atom(".");
        ++i_;
      } else if (c == ')' || c == '|' || c == '^' || c == '$' || c == '*' || c == '+' || c == '?' || c == '\\') {
        out_ += c;
        ++i_;
      } else {
        literal(p_.substr(i_, utf8_length(c)));
        i_ += utf8_length(c);
      }
    }
    return std::move(out_);
  }

  // Whether the pattern asks for what only the tagged form can match.
  bool needs_tags() const { return needs_tags_; }

 private:
  // An item that consumes one character; in the tagged form it takes the
  // tags on both sides with it.
  void atom(std::string_view body) {
    if (!tagged_) {
      out_ += body;
      return;
    }
    out_ += "(?:";
    out_ += kAnyTag;
    out_ += body;
    out_ += kAnyTag;
    out_ += ')';
  }

  void literal(std::string_view ch) {
    bool meta = ch.size() == 1 && kMeta.find(ch[0]) != std::string_view::npos;
    atom(meta ? fmt::format("\\{}", ch) : std::string(ch));
  }

  // Returns a reason when the escape cannot be matched in this form.
  std::string escape() {
    char e = p_[i_ + 1];
    std::size_t start = i_;
    i_ += 2;
    switch (e) {
      case 'Q': {
        std::size_t end = p_.find("\\E", i_);
        std::string_view run = p_.substr(i_, end == std::string_view::npos ? std::string_view::npos : end - i_);
        if (!tagged_)
          out_.append(p_.substr(start, (end == std::string_view::npos ? p_.size() : end + 2) - start));
        else
          for (std::size_t k = 0; k < run.size(); k += utf8_length(run[k])) literal(run.substr(k, utf8_length(run[k])));
        i_ = end == std::string_view::npos ? p_.size() : end + 2;
        return {};
      }
      case 'b':
      case 'B':
        needs_tags_ = true;
        [[fallthrough]];
      case 'A':
      case 'z': out_.append(p_.substr(start, 2)); return {};
      case 'd': atom(kDigit); return {};
      case 'D': atom(kNotDigit); return {};
      case 'w': atom(fmt::format("[{}]", kWord)); return {};
      case 'W': atom(fmt::format("[^{}]", kWord)); return {};
      case 's': atom(fmt::format("[{}]", kSpace)); return {};
      case 'S': atom(fmt::format("[^{}]", kSpace)); return {};
      case 'p':
      case 'P':
      case 'x':
        if (i_ < p_.size() && p_[i_] == '{') {
          std::size_t close = p_.find('}', i_);
          i_ = close == std::string_view::npos ? p_.size() : close + 1;
        } else if (e == 'x') {
          i_ = std::min(p_.size(), i_ + 2);
        } else if (i_ < p_.size()) {
          i_ += utf8_length(p_[i_]);
        }
        break;
      case 'C':
        if (tagged_) return "\\C cannot be used with word boundaries";
        break;
      default:
        if (is_octal(e))
          for (int more = 0; more < 2 && i_ < p_.size() && is_octal(p_[i_]); ++more) ++i_;
        else
          i_ = std::min(p_.size(), start + 1 + utf8_length(e));
        break;
    }
    atom(p_.substr(start, i_ - start));
    return {};
  }

  void group_start() {
    std::size_t start = i_++;
    if (i_ < p_.size() && p_[i_] == '?') {
      bool named = i_ + 1 < p_.size() && (p_[i_ + 1] == 'P' || p_[i_ + 1] == '<');
      std::size_t end = named ? p_.find('>', i_) : p_.find_first_of(":)", i_);
      i_ = end == std::string_view::npos ? p_.size() : end + 1;
    }
    out_.append(p_.substr(start, i_ - start));
  }

  // A bracket class with the Perl classes inside it given their Unicode
  // meaning. A class holding \W becomes an alternation of the rest of the
  // class and the non-word class; a negated one is "a word character outside
  // the rest", which only the tagged form can say (the plain form keeps RE2's
  // ASCII meaning, exact for ASCII text).
  void bracket_class() {
    std::size_t start = i_++;
    bool negated = false;
    bool not_word = false;
    std::string cls;
    if (i_ < p_.size() && p_[i_] == '^') negated = true, ++i_;
    if (i_ < p_.size() && p_[i_] == ']') cls += ']', ++i_;
    while (i_ < p_.size() && p_[i_] != ']') {
      char c = p_[i_];
      if (c == '\\' && i_ + 1 < p_.size()) {
        char e = p_[i_ + 1];
        if (e == 'Q') {
          std::size_t end = p_.find("\\E", i_ + 2);
          std::size_t stop = end == std::string_view::npos ? p_.size() : end + 2;
          cls.append(p_.substr(i_, stop - i_));
          i_ = stop;
          continue;
        }
        i_ += 2;
        switch (e) {
          case 'd': cls += kDigit; continue;
          case 'D': cls += kNotDigit; continue;
          case 'w': cls += kWord; continue;
          case 's': cls += kSpace; continue;
          case 'S': cls += kNotSpace; continue;
          case 'W':
            not_word = true;
            if (negated) needs_tags_ = true;
            if (negated && !tagged_) cls += "\\W";
            continue;
          default: cls += '\\'; cls += e; continue;
        }
      }
      if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
        std::size_t end = p_.find(":]", i_ + 2);
        if (end != std::string_view::npos) {
          cls.append(p_.substr(i_, end + 2 - i_));
          i_ = end + 2;
          continue;
        }
      }
      cls += c;
      ++i_;
    }
    if (i_ >= p_.size()) {  // unclosed: left for RE2 to report
      out_.append(p_.substr(start));
      return;
    }
    ++i_;
    std::string body = (negated ? "[^" : "[") + cls + "]";
    if (!not_word) {
      atom(body);
    } else if (!negated) {
      atom(cls.empty() ? fmt::format("[^{}]", kWord) : fmt::format("(?:{}|[^{}])", body, kWord));
    } else if (!tagged_) {
      out_ += body;
    } else {
      out_ += fmt::format("(?:{}{}{})", kWordTag, cls.empty() ? "(?s:.)" : body, kWordTag);
    }
  }

  std::string_view p_;
  bool tagged_;
  std::size_t i_ = 0;
  std::string out_;
  bool needs_tags_ = false;
};

// Whether a code point is a word character, by the same class \w stands for,
// so that tags and \w never disagree. Each code point is asked of RE2 once
// per process and remembered; the bits only ever go from 0 to 1, so racing
// threads at worst ask twice.
constexpr char32_t kCodePoints = 0x110000;
std::atomic<std::uint64_t> known_bits[kCodePoints / 64];
std::atomic<std::uint64_t> word_bits[kCodePoints / 64];

bool is_word(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  if (c >= kCodePoints) return false;
  std::uint64_t bit = std::uint64_t{1} << (c % 64);
  if (known_bits[c / 64].load(std::memory_order_acquire) & bit)
    return word_bits[c / 64].load(std::memory_order_relaxed) & bit;
  static const RE2 word_char(fmt::format("[{}]", kWord));
  std::string encoded;
  platform::utf8::append(encoded, c);
  bool word = RE2::FullMatch(encoded, word_char);
  if (word) word_bits[c / 64].fetch_or(bit, std::memory_order_relaxed);
  known_bits[c / 64].fetch_or(bit, std::memory_order_release);
  return word;
}

std::string tagged(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = platform::utf8::next_code_point(text, pos);  // an ill-formed sequence reads as U+FFFD
    char tag = c == '\n' ? kLineTag : is_word(c) ? kWordTag : kOtherTag;
    out += tag;
    platform::utf8::append(out, c);
    out += tag;
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::unique_ptr<const RE2> compile_re2(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<const RE2>(pattern, options);
}

}  // namespace

Result<std::shared_ptr<const ConstraintPattern>> ConstraintPattern::compile(std::string_view source) {
  Translator plain_form(source, false);
  auto plain_text = plain_form.run();
  if (!plain_text) return fail(plain_text.error());
  auto plain = compile_re2(*plain_text);
  if (!plain->ok()) return fail(plain->error());
  std::unique_ptr<const RE2> tagged_re;
  if (plain_form.needs_tags()) {
    auto tagged_text = Translator(source, true).run();
    if (!tagged_text) return fail(tagged_text.error());
    tagged_re = compile_re2(fmt::format("{}{})", kTaggedStart, *tagged_text));
    if (!tagged_re->ok()) return fail(tagged_re->error());
  }
  return std::make_shared<const ConstraintPattern>(std::move(plain), std::move(tagged_re));
}

ConstraintPattern::ConstraintPattern(std::unique_ptr<const RE2> plain, std::unique_ptr<const RE2> tagged)
    : plain_(std::move(plain)), tagged_(std::move(tagged)) {}

ConstraintPattern::~ConstraintPattern() = default;

bool ConstraintPattern::search(std::string_view text) const {
  // On ASCII text RE2's own word boundaries and \W are already the Unicode ones.
  if (!tagged_ || is_ascii(text)) return RE2::PartialMatch(text, *plain_);
  return RE2::PartialMatch(tagged(text), *tagged_);
}

}  // namespace quillet
