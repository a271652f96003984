#include "quillet/model/serialize.hpp"

#include <algorithm>
#include <vector>

#include "encoding/base64.hpp"
#include "base/log_targets.hpp"
#include "quillet/base/urls.hpp"
#include "model/values_internal.hpp"
#include "platform/thread_kept.hpp"

namespace quillet::serialize {
namespace {

json::Value subject_json(const Subject& subject, std::string_view base_url, bool resolve) {
  return json::Value(resolve ? subject.resolve(base_url) : subject.to_string());
}

Result<json::Value> sub_resource_json(const SubResource& item, std::string_view base_url, bool resolve) {
  if (item.is_nested()) return propvals_to_json_qd_map(item.nested(), std::nullopt, base_url, resolve);
  return subject_json(item.subject(), base_url, resolve);
}

}  // namespace

namespace {

// A commit's update is written twice on one thread, in its signed text and in
// its envelope, so the last bytes written keep their text for the next call.
// A record with thousands of saves has an update of about a MiB, so updates up
// to 4 MiB are kept; larger ones are not, as the thread would hold them
// (twice) until its end. Per thread at most 4 MiB of bytes and their 5.4 MiB
// of text.
constexpr std::size_t kMaxKeptBytes = std::size_t{4} << 20;

struct KeptText {
  Bytes bytes;
  std::string text;
};

// The base64 text of `bytes`: the thread's kept text, or for large bytes `scratch`.
const std::string& base64_of(std::span<const std::uint8_t> bytes, std::string& scratch) {
  if (bytes.size() > kMaxKeptBytes) {
    scratch.clear();
    encoding::append_base64(scratch, bytes);
    return scratch;
  }
  thread_local platform::ThreadKeptValue<KeptText> of_thread;
  KeptText& kept = of_thread.value;
  if (!std::ranges::equal(bytes, kept.bytes)) {
    kept.text.clear();
    encoding::append_base64(kept.text, bytes);
    kept.bytes.assign(bytes.begin(), bytes.end());
  }
  return kept.text;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

json::Value crdt_doc_json(std::span<const std::uint8_t> bytes) {
  std::string scratch;
  const std::string& text = base64_of(bytes, scratch);
  return &text == &scratch ? json::Value(std::move(scratch)) : json::Value(text);
}

Status append_object_text(std::string& out, const json::Object& object, std::span<const CrdtDocMember> docs,
                          TextForm form) {
  // Canonical text orders names by UTF-16 code units, which is their byte
  // order only while they are ASCII; other names go through a whole value.
  const bool ascii = std::all_of(object.begin(), object.end(), [](const json::Member& m) { return is_ascii(m.key); }) &&
                     std::all_of(docs.begin(), docs.end(), [](const CrdtDocMember& d) { return is_ascii(d.name); });
  if (form == TextForm::canonical && !ascii) {
    json::Value whole(object);
    for (const CrdtDocMember& doc : docs) json::put_sorted(whole.as_object(), std::string(doc.name), crdt_doc_json(doc.bytes));
    if (auto written = json::append_canonical(out, whole); !written) return fail(written.error().display());
    return {};
  }
  std::string scratch;
  json::Writer compact(out, json::Writer::Style::compact, json::FloatForm::plain);
  bool first = true;
  auto key = [&](std::string_view name) {
    if (form == TextForm::compact) {
      compact.key(name);
      return;
    }
    if (!first) out += ',';
    first = false;
    json::append_escaped(out, name);
    out += ':';
  };
  // Base64 symbols never need an escape, so the text goes between the quotes as it is.
  auto write_doc = [&](const CrdtDocMember& doc) {
    key(doc.name);
    const std::string& text = base64_of(doc.bytes, scratch);
    if (form == TextForm::compact) compact.raw("\"");
    out.reserve(out.size() + text.size() + 2);
    if (form == TextForm::canonical) out += '"';
    out += text;
    out += '"';
  };
  if (form == TextForm::compact)
    compact.begin_object();
  else
    out += '{';
  std::size_t next_doc = 0;
  for (const json::Member& member : object) {
    while (next_doc < docs.size() && docs[next_doc].name < member.key) write_doc(docs[next_doc++]);
    // A document replaces a member of its name.
    if (next_doc < docs.size() && docs[next_doc].name == member.key) {
      write_doc(docs[next_doc++]);
      continue;
    }
    key(member.key);
    if (form == TextForm::compact) {
      compact.value(member.value);
    } else if (auto written = json::append_canonical(out, member.value); !written) {
      return fail(written.error().display());
    }
  }
  while (next_doc < docs.size()) write_doc(docs[next_doc++]);
  if (form == TextForm::compact)
    compact.end_object();
  else
    out += '}';
  return {};
}

Result<json::Value> val_to_json_value(const Value& value, std::string_view base_url, bool resolve) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::QuilletUrl: return subject_json(value.as_subject(), base_url, resolve);
    case K::Date:
    case K::Markdown:
    case K::Slug:
    case K::String:
    case K::Uri: return json::Value(value.as_text());
    case K::Integer:
    case K::Timestamp: return json::Value(value.as_int());
    case K::Float: {
      // Written through the plain display text, so 2.0 becomes the number 2.
      auto number = parse_json(detail::float_text(value.as_float()));
      return number ? *number : json::Value();
    }
    case K::ResourceArray: {
      json::Array items;
      for (const auto& item : value.as_array()) {
        auto json = sub_resource_json(item, base_url, resolve);
        if (!json) return json;
        items.push_back(std::move(*json));
      }
      return json::Value(std::move(items));
    }
    case K::NestedResource: return sub_resource_json(value.as_nested(), base_url, resolve);
    case K::Boolean: return json::Value(value.as_bool());
    case K::Json: return value.as_json();
    case K::CrdtDoc: return crdt_doc_json(value.as_bytes());
    case K::LocalizedText: {
      json::Object members;
      for (const auto& [tag, text] : value.as_localized()) members.push_back({tag, text});
      return json::Value(std::move(members));
    }
    case K::Unsupported: return json::Value(value.as_unsupported().value);
  }
  return json::Value();
}

Result<json::Value> propvals_to_json_qd_map(const PropVals& propvals, std::optional<std::string> id,
                                            std::string_view base_url, bool resolve) {
  logging::Span span(detail::library_log(), "propvals_to_json_qd_map");
  json::Object members;
  for (const auto& [property, value] : propvals) {
    auto json = val_to_json_value(value, base_url, resolve);
    if (!json) return json;
    json::put_sorted(members, property, std::move(*json));
  }
  if (id) json::put_sorted(members, "@id", json::Value(std::move(*id)));
  return json::Value(std::move(members));
}

Result<std::string> propvals_to_json_qd_text(const PropVals& propvals, std::optional<std::string> id,
                                             std::string_view base_url, bool resolve_subjects,
                                             std::optional<std::span<const std::uint8_t>> crdt_update) {
  logging::Span span(detail::library_log(), "propvals_to_json_qd_text");
  // The map is in byte order, as the members of a written object are.
  json::Object members;
  std::vector<CrdtDocMember> docs;
  for (const auto& [property, value] : propvals) {
    // "@id" and the given update replace properties of their names.
    if ((id && property == "@id") || (crdt_update && property == urls::CRDT_UPDATE)) continue;
    if (value.kind() == Value::Kind::CrdtDoc) {
      docs.push_back({property, value.as_bytes()});
      continue;
    }
    auto json = val_to_json_value(value, base_url, resolve_subjects);
    if (!json) return std::unexpected(json.error());
    members.push_back({property, std::move(*json)});
  }
  if (crdt_update) {
    auto at = std::lower_bound(docs.begin(), docs.end(), urls::CRDT_UPDATE,
                               [](const CrdtDocMember& doc, std::string_view name) { return doc.name < name; });
    docs.insert(at, {urls::CRDT_UPDATE, *crdt_update});
  }
  if (id) json::put_sorted(members, "@id", json::Value(std::move(*id)));
  // Written once into this thread's buffer, then copied at its exact size.
  thread_local platform::ThreadKeptValue<std::string> of_thread;
  std::string& scratch = of_thread.value;
  scratch.clear();
  auto written = append_object_text(scratch, members, docs, TextForm::compact);
  std::string text = scratch;
  // Kept up to 8 MiB (a record's text with an update of several MiB).
  constexpr std::size_t kMaxKeptScratch = std::size_t{8} << 20;
  if (scratch.capacity() > kMaxKeptScratch) std::string().swap(scratch);
  if (!written) return std::unexpected(written.error());
  return text;
}

}  // namespace quillet::serialize
