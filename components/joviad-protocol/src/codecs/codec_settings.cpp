// JSON forms of setting declarations, values and a game's settings state.
#include <map>

#include "codec_support.hpp"
#include "json/read.hpp"

namespace joviad::protocol {

using enum json::Presence;
using json::field;

JOVIAD_ENUM(SettingScope, "party", "player")
JOVIAD_ENUM(SettingsAction, "set", "undo", "keep")

// The kinds' own fields, which stand flattened beside "kind" in a spec. Not in
// codecs.hpp: a kind is read and written only as part of its spec.
const json::RecordTable& json_record(const SettingKind::Toggle*) {
  static constexpr json::Field fields[] = {field<&SettingKind::Toggle::default_>("default")};
  static constexpr json::RecordTable table{"SettingKind::Toggle", fields, json::Unknown::ignore,
                                           json::Form::variant, false};
  return table;
}
const json::RecordTable& json_record(const SettingKind::Number*) {
  static constexpr json::Field fields[] = {
      field<&SettingKind::Number::default_>("default"),
      field<&SettingKind::Number::min>("min"),
      field<&SettingKind::Number::max>("max"),
  };
  static constexpr json::RecordTable table{"SettingKind::Number", fields, json::Unknown::ignore,
                                           json::Form::variant, false};
  return table;
}
const json::RecordTable& json_record(const SettingKind::Choice*) {
  static constexpr json::Field fields[] = {
      field<&SettingKind::Choice::default_>("default"),
      field<&SettingKind::Choice::options>("options"),
  };
  static constexpr json::RecordTable table{"SettingKind::Choice", fields, json::Unknown::ignore,
                                           json::Form::variant, false};
  return table;
}

namespace {

constexpr std::string_view kKindTags[] = {"toggle", "number", "choice"};
constexpr json::TaggedTable kKindTable{"SettingKind", "kind", kKindTags};

// The members a spec recognises by name; every other member belongs to the kind.
constexpr json::Field kSpecFields[] = {
    field<&SettingSpec::key>("key"),
    field<&SettingSpec::label>("label"),
    field<&SettingSpec::description>("description"),
    field<&SettingSpec::scope>("scope", defaulted),
};
constexpr json::RecordTable kSpecTable{"SettingSpec", kSpecFields, json::Unknown::ignore,
                                       json::Form::record, false};
// What is written ahead of the kind; `scope` follows it.
constexpr json::RecordTable kSpecHeadTable{"SettingSpec", std::span(kSpecFields).first(3)};

}  // namespace

bool json_read(json::Input& in, SettingValue& value) {
  return json::read_untagged(in, "SettingValue", value.value);
}

void json_write(json::Writer& out, const SettingValue& value) { json::write_untagged(out, value.value); }

bool json_read(json::Input& in, SettingSpec& spec) {
  const json::Token token = in.peek();
  if (token == json::Token::failed) return false;
  if (token != json::Token::object) return in.invalid_type("struct SettingSpec");
  // Buffered whole, with repeated names kept, so that the named members are
  // checked (missing key before missing kind) before the kind is looked at.
  json::Value members;
  if (!in.read_value(members)) return false;
  if (!json::read_tagged_body(in, kSpecTable, members, &spec)) return false;
  return codec::read_buffered(in, members, &spec.kind.variant, [](json::Input& inner, void* kind) {
    return json::read_tagged(inner, kKindTable, *static_cast<decltype(SettingKind::variant)*>(kind));
  });
}

void json_write(json::Writer& out, const SettingSpec& spec) {
  out.begin_object();
  json::write_members(out, kSpecHeadTable, &spec);
  out.key("kind");
  out.string(kKindTags[spec.kind.variant.index()]);
  std::visit([&](const auto& kind) { json::write_members(out, json_record(&kind), &kind); },
             spec.kind.variant);
  if (spec.scope != SettingScope::Party) {
    out.key("scope");
    json::encode(out, spec.scope);
  }
  out.end_object();
}

JOVIAD_RECORD(GameSettings,
              field<&GameSettings::game>("game"),
              field<&GameSettings::revision>("revision", defaulted),
              field<&GameSettings::can_undo>("can_undo", defaulted),
              field<&GameSettings::specs>("specs"),
              field<&GameSettings::values>("values"),
              field<&GameSettings::players>("players", omit_empty),
              field<&GameSettings::changed_by>("changed_by"))

std::string write_declarations(const DeclarationsMap& declarations) {
  std::string text;
  json::Writer out(text, json::Writer::Style::pretty);
  out.begin_object();
  for (const auto& [game, specs] : declarations) {
    out.key(game);
    json::encode(out, specs);
  }
  out.end_object();
  return text;
}

std::expected<DeclarationsMap, json::Error> read_declarations(std::string_view text) {
  auto read = json::from_text<std::map<GameId, std::vector<SettingSpec>>>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  DeclarationsMap declarations;
  for (auto& [game, specs] : *read) declarations.emplace(game, std::move(specs));
  return declarations;
}

}  // namespace joviad::protocol
