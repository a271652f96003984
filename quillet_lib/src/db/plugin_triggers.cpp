// Reading plugin-trigger rows, writing queued plugin events, and the store's
// lookup of the triggers of one watched query.

#include "quillet/db/plugin_triggers.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "json/write.hpp"
#include "base/log_targets.hpp"
#include "platform/utf8.hpp"
#include "quillet/db/db.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {

namespace {

// Levels of nesting that skip accepts. It calls itself once for each level, so without a limit a
// short run of nested array headers could exhaust the stack.
constexpr int kDepthBudget = 1024;

// Just enough MessagePack to read the two records: headers, texts, integers,
// booleans, nil, and skipping any value whole.
class RecordReader {
 public:
  // Only a view is kept, so the bytes must outlive the reader and the views that take and
  // text_or_bin return. text and raw_value copy what they give back.
  explicit RecordReader(std::string_view data) : data_(data) {}
  using Err = std::unexpected<std::string>;
  template <class T>
  using R = std::expected<T, std::string>;

  std::size_t position() const { return pos_; }
  // Leaves the position alone, so a method can look at the marker, choose how to read the value
  // and step past it only once it fits.
  R<std::uint8_t> peek() const {
    if (pos_ >= data_.size()) return Err("unexpected end of file");
    return static_cast<std::uint8_t>(data_[pos_]);
  }
  // Reads a big-endian unsigned number of 1 to 8 bytes: 0x01 0x02 gives 1 * 256 + 2 = 258. If too
  // few bytes are left, nothing is consumed.
  R<std::uint64_t> be(int bytes) {
    if (data_.size() - pos_ < static_cast<std::size_t>(bytes)) return Err("unexpected end of file");
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_++]);
    return v;
  }
  R<std::string_view> take(std::uint64_t n) {
    // The length is compared with what is left, not added to the position, so a huge length from
    // the input cannot wrap around. The position never passes the end, so the subtraction cannot
    // wrap either.
    if (data_.size() - pos_ < n) return Err("unexpected end of file");
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  // (is_map, length) of a map or array header.
  R<std::pair<bool, std::uint64_t>> container(std::string_view expected) {
    auto m = peek();
    if (!m) return Err(m.error());
    std::uint8_t b = *m;
    // Short headers carry the length in the low four bits: 0x82 is a map of two entries, 0x93 an
    // array of three. A map's length counts key and value pairs, not single values.
    if (b >= 0x80 && b <= 0x8f) return ++pos_, std::pair{true, std::uint64_t(b & 0x0f)};
    if (b >= 0x90 && b <= 0x9f) return ++pos_, std::pair{false, std::uint64_t(b & 0x0f)};
    if (b == 0xdc || b == 0xdd || b == 0xde || b == 0xdf) {
      ++pos_;
      // 0xdc and 0xdd head arrays, 0xde and 0xdf maps; the first of each pair has a 2-byte length
      // and the second a 4-byte one.
      auto n = be(b == 0xdc || b == 0xde ? 2 : 4);
      if (!n) return Err(n.error());
      return std::pair{b >= 0xde, *n};
    }
    return Err(fmt::format("invalid type, expected {}", expected));
  }
  // A string, or (where names may be bytes) a bin.
  R<std::optional<std::string_view>> text_or_bin(bool bin_too) {
    auto m = peek();
    if (!m) return Err(m.error());
    std::uint8_t b = *m;
    std::uint64_t n = 0;
    if (b >= 0xa0 && b <= 0xbf) {
      ++pos_;
      n = b & 0x1f;
    } else if (b == 0xd9 || b == 0xda || b == 0xdb || (bin_too && (b == 0xc4 || b == 0xc5 || b == 0xc6))) {
      ++pos_;
      auto len = be(b == 0xd9 || b == 0xc4 ? 1 : b == 0xda || b == 0xc5 ? 2 : 4);
      if (!len) return Err(len.error());
      n = *len;
    } else {
      // A marker of another type is not an error here and is not consumed; the caller decides
      // whether the value had to be text.
      return std::optional<std::string_view>{};
    }
    auto bytes = take(n);
    if (!bytes) return Err(bytes.error());
    return std::optional<std::string_view>(*bytes);
  }
  R<std::string> text(std::string_view field) {
    auto t = text_or_bin(false);
    if (!t) return Err(t.error());
    if (!*t) return Err(fmt::format("invalid type for `{}`, expected a string", field));
    // Length and type say nothing about the content, and these strings later go into JSON, so
    // bytes that are not UTF-8 are refused here.
    if (!platform::utf8::is_valid(**t)) return Err(fmt::format("invalid utf-8 in `{}`", field));
    return std::string(**t);
  }
  R<std::optional<std::string>> optional_text(std::string_view field) {
    auto m = peek();
    if (!m) return Err(m.error());
    // Nil is one byte and stands for an absent value. Anything else must be a string, so an empty
    // string stays distinct from none.
    if (*m == 0xc0) return ++pos_, std::optional<std::string>{};
    auto t = text(field);
    if (!t) return Err(t.error());
    return std::optional<std::string>(std::move(*t));
  }
  R<bool> boolean(std::string_view field) {
    auto m = peek();
    if (!m) return Err(m.error());
    if (*m != 0xc2 && *m != 0xc3) return Err(fmt::format("invalid type for `{}`, expected a boolean", field));
    ++pos_;
    return *m == 0xc3;
  }
  // Any integer that fits a signed 64-bit value.
  R<std::int64_t> integer(std::string_view field) {
    auto m = peek();
    if (!m) return Err(m.error());
    std::uint8_t b = *m;
    if (b <= 0x7f) return ++pos_, std::int64_t(b);
    // Markers from 0xe0 up are the small negative numbers themselves: 0xff is -1 and 0xe0 is -32.
    if (b >= 0xe0) return ++pos_, std::int64_t(static_cast<std::int8_t>(b));
    static constexpr std::array<int, 4> kWidths{1, 2, 4, 8};
    if (b >= 0xcc && b <= 0xcf) {
      ++pos_;
      auto v = be(kWidths[b - 0xcc]);
      if (!v) return Err(v.error());
      // An unsigned value above the signed maximum would turn negative in the cast below.
      if (*v > static_cast<std::uint64_t>(INT64_MAX)) return Err(fmt::format("`{}` out of range", field));
      return static_cast<std::int64_t>(*v);
    }
    if (b >= 0xd0 && b <= 0xd3) {
      ++pos_;
      const int width = kWidths[b - 0xd0];
      auto v = be(width);
      if (!v) return Err(v.error());
      // Extends the sign of a narrow value by moving its top bit to bit 63 and back. For the one
      // byte 0xff the shift is 56, and 255 becomes -1 instead of staying 255.
      const int shift = 64 - 8 * width;
      return static_cast<std::int64_t>(*v << shift) >> shift;
    }
    return Err(fmt::format("invalid type for `{}`, expected an integer", field));
  }
  // An unsigned integer map key; none for a string or bin key.
  R<std::optional<std::uint64_t>> key_index() {
    auto m = peek();
    if (!m) return Err(m.error());
    std::uint8_t b = *m;
    if (b <= 0x7f) return ++pos_, std::optional<std::uint64_t>(b);
    if (b >= 0xcc && b <= 0xcf) {
      ++pos_;
      static constexpr std::array<int, 4> kWidths{1, 2, 4, 8};
      auto v = be(kWidths[b - 0xcc]);
      if (!v) return Err(v.error());
      return std::optional<std::uint64_t>(*v);
    }
    // Nothing is consumed, so read_record can read the same key again as a name. A negative
    // integer also ends here and is then refused as a field identifier.
    return std::optional<std::uint64_t>{};
  }
  // Moves past one value of any type, with all that is nested in it. Containers recurse; other
  // values are measured from their marker. After an error the position may be inside the value, so
  // the read must be given up.
  R<void> skip(int depth) {
    if (depth > kDepthBudget) return Err("depth limit exceeded");
    auto m = peek();
    if (!m) return Err(m.error());
    std::uint8_t b = *m;
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return ++pos_, R<void>{};
    if ((b >= 0xa0 && b <= 0xbf) || b == 0xd9 || b == 0xda || b == 0xdb || b == 0xc4 || b == 0xc5 || b == 0xc6) {
      auto t = text_or_bin(true);
      if (!t) return Err(t.error());
      return {};
    }
    static constexpr std::array<int, 4> kWidths{1, 2, 4, 8};
    if (b >= 0xcc && b <= 0xd3) {
      ++pos_;
      // The unsigned and signed markers run in the same order of widths, so the remainder picks
      // the width for both: 0xcd and 0xd1 each give 1, which is two bytes.
      auto v = take(kWidths[(b - 0xcc) % 4]);
      return v ? R<void>{} : Err(v.error());
    }
    if (b == 0xca || b == 0xcb) {
      ++pos_;
      auto v = take(b == 0xca ? 4 : 8);
      return v ? R<void>{} : Err(v.error());
    }
    if ((b >= 0x80 && b <= 0x9f) || (b >= 0xdc && b <= 0xdf)) {
      auto header = container("a value");
      if (!header) return Err(header.error());
      // Keys and values of a map are skipped alike, so a map of three entries is six items.
      // Nothing is allocated from this count; a false one ends in an error when the bytes run out.
      const std::uint64_t items = header->first ? header->second * 2 : header->second;
      for (std::uint64_t i = 0; i < items; ++i)
        if (auto s = skip(depth + 1); !s) return s;
      return {};
    }
    if (b >= 0xd4 && b <= 0xd8) {
      ++pos_;
      // A fixed extension has one type byte and then 1, 2, 4, 8 or 16 bytes of data: 0xd6 takes 1
      // + 4 = 5.
      auto v = take(1 + (std::uint64_t(1) << (b - 0xd4)));
      return v ? R<void>{} : Err(v.error());
    }
    if (b >= 0xc7 && b <= 0xc9) {
      ++pos_;
      auto n = be(b == 0xc7 ? 1 : b == 0xc8 ? 2 : 4);
      if (!n) return Err(n.error());
      // The stored length covers the data alone; the one more is the extension's type byte.
      auto v = take(*n + 1);
      return v ? R<void>{} : Err(v.error());
    }
    return Err("reserved marker");
  }
  // The raw bytes of the next value.
  R<std::string> raw_value() {
    // skip finds the end of the value, and the bytes between are copied with their marker, so they
    // can be decoded again later by themselves.
    const std::size_t start = pos_;
    if (auto s = skip(1); !s) return Err(s.error());
    return std::string(data_.substr(start, pos_ - start));
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

template <class T>
using Read = std::expected<T, std::string>;

// Reads a record of `names.size()` fields as a map (fields by name or index)
// or an array (at least `required_prefix` elements). `field(i)` reads field
// i's value; `present` records which were given.
template <class F>
Read<std::vector<bool>> read_record(RecordReader& reader, std::span<const std::string_view> names,
                                    std::size_t required_prefix, std::string_view record, F&& field) {
  // Starts all false, so a caller can tell a field that was absent from one that was given its
  // default value.
  std::vector<bool> present(names.size(), false);
  auto header = reader.container(record);
  if (!header) return std::unexpected(header.error());
  const auto [is_map, length] = *header;
  if (!is_map) {
    // An array has no keys by which an extra element could be recognised and passed over, so a
    // longer one is refused. Unknown keys of a map are skipped instead.
    if (length > names.size())
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", length, record,
                                         names.size()));
    // Trailing fields may be left out of an array: with seven names and a prefix of five, lengths
    // five to seven are read.
    if (length < required_prefix)
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", length, record,
                                         names.size()));
    for (std::size_t i = 0; i < length; ++i) {
      if (auto read = field(i); !read) return std::unexpected(read.error());
      present[i] = true;
    }
    return present;
  }
  for (std::uint64_t n = 0; n < length; ++n) {
    std::optional<std::size_t> index;
    auto numbered = reader.key_index();
    if (!numbered) return std::unexpected(numbered.error());
    if (*numbered) {
      // A number past the last field leaves the index empty, so its value is skipped like that of
      // an unknown name.
      if (**numbered < names.size()) index = static_cast<std::size_t>(**numbered);
    } else {
      auto name = reader.text_or_bin(true);
      if (!name) return std::unexpected(name.error());
      if (!*name) return std::unexpected(std::string("invalid type for a field identifier"));
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == **name) index = i;
    }
    if (!index) {
      if (auto skipped = reader.skip(1); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    // Checked before the value is read, so a second value never overwrites the first. Repeated
    // unknown keys are not noticed.
    if (present[*index]) return std::unexpected(fmt::format("duplicate field `{}`", names[*index]));
    if (auto read = field(*index); !read) return std::unexpected(read.error());
    present[*index] = true;
  }
  return present;
}

// The order is part of the stored format: a place in these lists is the array position, the
// numeric map key and the case number in the readers below. Moving a name would make stored rows
// read into the wrong fields.
constexpr std::array<std::string_view, 5> kGrantFields{"agent", "grantedAt", "reviewedRun", "source", "release"};
constexpr std::array<std::string_view, 7> kTriggerFields{"query",      "on_enter", "on_leave",       "auto_apply",
                                                          "last_error", "run_as",   "pending_verdict"};

Read<AutoApplyGrant> read_grant(RecordReader& reader) {
  AutoApplyGrant grant;
  // An array must reach reviewedRun, even if that is nil, while a map needs only the first two
  // fields, as checked after the read.
  auto present = read_record(reader, kGrantFields, 3, "struct AutoApplyGrant", [&](std::size_t i) -> Read<void> {
    switch (i) {
      case 0: {
        auto t = reader.text("agent");
        if (!t) return std::unexpected(t.error());
        grant.agent = std::move(*t);
        return {};
      }
      case 1: {
        auto v = reader.integer("grantedAt");
        if (!v) return std::unexpected(v.error());
        grant.granted_at = *v;
        return {};
      }
      default: {
        auto t = reader.optional_text(kGrantFields[i]);
        if (!t) return std::unexpected(t.error());
        (i == 2 ? grant.reviewed_run : i == 3 ? grant.source : grant.release) = std::move(*t);
        return {};
      }
    }
  });
  if (!present) return std::unexpected(present.error());
  for (std::size_t i : {0u, 1u})
    if (!(*present)[i]) return std::unexpected(fmt::format("missing field `{}`", kGrantFields[i]));
  return grant;
}

Read<PluginTrigger> read_trigger(RecordReader& reader) {
  PluginTrigger trigger;
  auto present = read_record(reader, kTriggerFields, 5, "struct PluginTrigger", [&](std::size_t i) -> Read<void> {
    switch (i) {
      case 0: {
        // The query is kept as its encoded bytes and not interpreted here;
        // plugin_triggers_for_query hands them to the indexer to get the query's id.
        auto raw = reader.raw_value();
        if (!raw) return std::unexpected(raw.error());
        trigger.query = std::move(*raw);
        return {};
      }
      case 1:
      case 2: {
        auto b = reader.boolean(kTriggerFields[i]);
        if (!b) return std::unexpected(b.error());
        (i == 1 ? trigger.on_enter : trigger.on_leave) = *b;
        return {};
      }
      case 3: {
        auto m = reader.peek();
        if (!m) return std::unexpected(m.error());
        // Nil has to be caught before read_grant, which accepts only a map or an array. The marker
        // is stepped past and the trigger stays without a grant.
        if (*m == 0xc0) {
          (void)reader.skip(1);
          return {};
        }
        auto grant = read_grant(reader);
        if (!grant) return std::unexpected(grant.error());
        trigger.auto_apply = std::move(*grant);
        return {};
      }
      default: {
        auto t = reader.optional_text(kTriggerFields[i]);
        if (!t) return std::unexpected(t.error());
        (i == 4 ? trigger.last_error : i == 5 ? trigger.run_as : trigger.pending_verdict) = std::move(*t);
        return {};
      }
    }
  });
  if (!present) return std::unexpected(present.error());
  // Matters for maps only, since an array of the required five elements always holds these three.
  // The other fields may be missing and then keep their defaults.
  for (std::size_t i : {0u, 1u, 2u})
    if (!(*present)[i]) return std::unexpected(fmt::format("missing field `{}`", kTriggerFields[i]));
  return trigger;
}

}  // namespace

Result<PluginTrigger> PluginTrigger::from_bytes(std::string_view bytes) {
  RecordReader reader(bytes);
  auto trigger = read_trigger(reader);
  if (!trigger) return fail("Failed to decode PluginTrigger: " + trigger.error());
  return std::move(*trigger);
}

Result<PluginTriggerKey> PluginTriggerKey::from_bytes(std::string_view bytes) {
  // The first zero byte is the separator, so a drive cannot contain one, while later zeros stay in
  // the plugin part. Either part may be empty.
  const std::size_t zero = bytes.find('\0');
  if (zero == std::string_view::npos) return fail("Malformed plugin trigger key");
  return PluginTriggerKey{platform::utf8::lossy(bytes.substr(0, zero)), platform::utf8::lossy(bytes.substr(zero + 1))};
}

std::string PluginTriggerKey::to_bytes() const { return drive + std::string(1, '\0') + plugin; }

std::string PluginTriggerKey::to_json() const {
  return "{\"drive\":" + json::quoted(drive) + ",\"plugin\":" + json::quoted(plugin) + "}";
}

std::string QueuedEvent::to_json() const {
  // An absent text is written as a bare null, a present one as a quoted string, so an empty
  // verdict and no verdict look different.
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? json::quoted(*t) : std::string("null"); };
  return fmt::format(
      "{{\"id\":{},\"key\":{},\"subject\":{},\"edge\":\"{}\",\"at\":{},\"verdict\":{},\"waiting_for_review\":{},"
      "\"authorization\":{}}}",
      json::quoted(id), key.to_json(), json::quoted(subject), edge == Edge::Enter ? "enter" : "leave", at,
      text_or_null(verdict), waiting_for_review ? "true" : "false", text_or_null(authorization));
}

std::string QueuedEvent::new_id(std::int64_t now_ms) {
  // Padding to 20 digits makes ids sort as text in order of time: 1700000000000 is written
  // 00000001700000000000. A time below zero counts as 0, since a minus sign would break that
  // order. The random part separates events of the same millisecond.
  return fmt::format("{:020}-{}", now_ms < 0 ? 0 : now_ms, utils::random_string(24));
}

// Goes through every stored trigger, as the rows are keyed by drive and plugin and not by query.
// The cost grows with all triggers, not with those that match.
Result<std::vector<std::pair<PluginTriggerKey, PluginTrigger>>> Db::plugin_triggers_for_query(
    std::string_view query_id) {
  std::vector<std::pair<PluginTriggerKey, PluginTrigger>> out;
  // An id of another length gives an empty list, not an error, and no row is read.
  if (query_id.size() != 16) return out;
  auto rows = kv_->iter_tree(db::Tree::PluginTrigger);
  while (auto item = rows.next()) {
    if (!*item) return std::unexpected(item->error());
    const auto& [key, value] = **item;
    // One row that cannot be read is passed over, so that it cannot fail
    // every write that changes a watched query's members.
    auto trigger = PluginTrigger::from_bytes(value);
    if (!trigger) {
      detail::db_log().warn({{"error", trigger.error().message}}, "Skipping a plugin trigger that does not decode");
      continue;
    }
    // The id is worked out from the stored query on each call, so it is comparable with the ids
    // the indexer gives for watched queries now.
    auto id = indexer_->watched_query_id(trigger->query);
    if (!id) {
      detail::db_log().warn({{"error", id.error().message}}, "Skipping a plugin trigger whose query does not encode");
      continue;
    }
    if (*id != query_id) continue;
    // The key is parsed only for a row that matched, so a malformed key of another query's trigger
    // does not end the lookup.
    auto parsed_key = PluginTriggerKey::from_bytes(key);
    if (!parsed_key) return std::unexpected(parsed_key.error());
    out.emplace_back(std::move(*parsed_key), std::move(*trigger));
  }
  return out;
}

}  // namespace quillet
