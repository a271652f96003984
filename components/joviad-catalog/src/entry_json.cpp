// The JSON form of catalog entries and published catalogs: one field table
// per record drives both the strict reader and the exact writer.
#include <string>

#include "joviad/catalog/entry.hpp"
#include "json/record.hpp"

namespace joviad::catalog {

using json::Presence;

// The table holds names without numbers, so position ties each name to its enumerator:
// PlayWith::ControllerOrPhone has the value 3 and takes the fourth name. An enumerator added or
// moved in the enum needs the same change here, or values are read and written under the wrong
// names.
inline constexpr std::string_view play_with_names[] = {"controller", "phone", "controller_and_phone",
                                                       "controller_or_phone"};
inline constexpr json::EnumTable play_with_table{"PlayWith", play_with_names};
// The pointer argument is never read; its type alone selects this overload. The function has to
// stay in the namespace of the enum, so that the JSON templates can find it through the argument's
// type.
constexpr const json::EnumTable& json_enum(const PlayWith*) { return play_with_table; }

// Paired by position with Price, so "pay_what_you_want" in second place stands for the value 1.
inline constexpr std::string_view price_names[] = {"free", "pay_what_you_want", "paid"};
inline constexpr json::EnumTable price_table{"Price", price_names};
constexpr const json::EnumTable& json_enum(const Price*) { return price_table; }

// Same pairing by position: Planned is the last enumerator, value 3, and "planned" is the last
// name.
inline constexpr std::string_view level_names[] = {"certified", "integrated", "adapter", "planned"};
inline constexpr json::EnumTable level_table{"IntegrationLevel", level_names};
constexpr const json::EnumTable& json_enum(const IntegrationLevel*) { return level_table; }

inline constexpr std::string_view argument_names[] = {"entry_point", "game_directory"};
inline constexpr json::EnumTable argument_table{"RuntimeArgument", argument_names};
constexpr const json::EnumTable& json_enum(const RuntimeArgument*) { return argument_table; }

// The order of the rows is the order of the keys in the written text. Keys such as `best` and
// `min_phones` may be absent, so {"min":1,"max":2} is a complete record; `play_with` is left out
// while it equals the struct's default, and `keyboard` while it is false. Whether max is at least
// min is not decided here but in check_players.
inline constexpr json::Field players_fields[] = {
    json::field<&Players::min>("min"),
    json::field<&Players::max>("max"),
    json::field<&Players::best>("best"),
    json::field_unless_default<&Players::play_with>("play_with"),
    json::field<&Players::min_phones>("min_phones"),
    json::field<&Players::keyboard>("keyboard", Presence::omit_false),
};
// Refusing unknown keys turns a misspelt optional key, say "min_phone", into a read error.
// Ignored, it would look exactly like a record that never stated the count.
inline constexpr json::RecordTable players_table{"Players", players_fields, json::Unknown::refuse};
constexpr const json::RecordTable& json_record(const Players*) { return players_table; }

inline constexpr json::Field integration_fields[] = {
    json::field<&Integration::level>("level"),
    json::field<&Integration::protocol>("protocol"),
    json::field<&Integration::certified_with>("certified_with"),
};
inline constexpr json::RecordTable integration_table{"Integration", integration_fields,
                                                     json::Unknown::refuse};
constexpr const json::RecordTable& json_record(const Integration*) { return integration_table; }

inline constexpr json::Field requirements_fields[] = {
    json::field<&Requirements::disk_mb>("disk_mb"),
    json::field<&Requirements::ram_mb>("ram_mb"),
    json::field<&Requirements::cpu>("cpu"),
    json::field<&Requirements::gpu>("gpu"),
};
inline constexpr json::RecordTable requirements_table{"Requirements", requirements_fields,
                                                      json::Unknown::refuse};
constexpr const json::RecordTable& json_record(const Requirements*) { return requirements_table; }

// `argument` is marked as defaulted: a runtime that does not state it is started with its entry
// file, the struct's initial value EntryPoint.
inline constexpr json::Field runtime_fields[] = {
    json::field<&RuntimeDownload::id>("id"),
    json::field<&RuntimeDownload::url>("url"),
    json::field<&RuntimeDownload::sha256>("sha256"),
    json::field<&RuntimeDownload::entrypoint>("entrypoint"),
    json::field<&RuntimeDownload::argument>("argument", Presence::defaulted),
};
inline constexpr json::RecordTable runtime_table{"RuntimeDownload", runtime_fields,
                                                 json::Unknown::refuse};
constexpr const json::RecordTable& json_record(const RuntimeDownload*) { return runtime_table; }

// The `runtime` row nests a whole record, read and written through the json_record overload for
// RuntimeDownload. The tables run from inner to outer records, so that overload is already
// declared at this point.
inline constexpr json::Field download_fields[] = {
    json::field<&Download::url>("url"),
    json::field<&Download::sha256>("sha256"),
    json::field<&Download::size_mb>("size_mb"),
    json::field<&Download::entrypoint>("entrypoint"),
    json::field<&Download::runtime>("runtime"),
};
inline constexpr json::RecordTable download_table{"Download", download_fields, json::Unknown::refuse};
constexpr const json::RecordTable& json_record(const Download*) { return download_table; }

// Moving a row changes the text write_entry produces for the same entry. The key is given apart
// from the member, which is how `schema` can be stored under "$schema". The three containers are
// left out when empty, so an entry without tags has no "tags" key at all.
inline constexpr json::Field entry_fields[] = {
    json::field<&CatalogEntry::schema>("$schema"),
    json::field<&CatalogEntry::id>("id"),
    json::field<&CatalogEntry::title>("title"),
    json::field<&CatalogEntry::tagline>("tagline"),
    json::field<&CatalogEntry::developer>("developer"),
    json::field<&CatalogEntry::players>("players"),
    json::field<&CatalogEntry::match_minutes>("match_minutes"),
    json::field<&CatalogEntry::price>("price"),
    json::field<&CatalogEntry::integration>("integration"),
    json::field<&CatalogEntry::requirements>("requirements"),
    json::field<&CatalogEntry::cover>("cover"),
    json::field<&CatalogEntry::icon>("icon"),
    json::field<&CatalogEntry::screenshot>("screenshot"),
    json::field<&CatalogEntry::emoji>("emoji"),
    json::field<&CatalogEntry::color>("color"),
    json::field<&CatalogEntry::tags>("tags", Presence::omit_empty),
    json::field<&CatalogEntry::links>("links", Presence::omit_empty),
    json::field<&CatalogEntry::downloads>("downloads", Presence::omit_empty),
    json::field<&CatalogEntry::bundled>("bundled"),
};
inline constexpr json::RecordTable entry_table{"CatalogEntry", entry_fields, json::Unknown::refuse};
constexpr const json::RecordTable& json_record(const CatalogEntry*) { return entry_table; }

// `schema` is read as a plain number and any value in range is accepted here; published_games is
// where anything other than 1 is turned down.
inline constexpr json::Field published_fields[] = {
    json::field<&PublishedCatalog::schema>("schema"),
    json::field<&PublishedCatalog::revision>("revision"),
    json::field<&PublishedCatalog::games>("games"),
};
inline constexpr json::RecordTable published_table{"PublishedCatalog", published_fields,
                                                   json::Unknown::refuse};
constexpr const json::RecordTable& json_record(const PublishedCatalog*) { return published_table; }

namespace {

// T appears only in the return type, so callers have to name the record they want. The helper
// turns the JSON reader's error into the catalog's own Error, which keeps JSON types out of the
// public results.
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  // The json:: qualifier is needed: without it the name would find this very template and the call
  // would recurse.
  auto read = json::from_text<T>(text);
  // display() flattens the error to one line with the position inside the text, so callers get no
  // separate line or column to work with.
  if (!read) return std::unexpected(Error{read.error().display()});
  return std::move(*read);
}

}  // namespace

std::expected<CatalogEntry, Error> read_entry(std::string_view text) {
  return from_text<CatalogEntry>(text);
}

std::expected<CatalogEntry, Error> read_entry_bytes(std::string_view bytes) {
  return from_text<CatalogEntry>(bytes);
}

// There is no text to parse here, so the from_text helper cannot be used; only the conversion of
// the error is the same.
std::expected<CatalogEntry, Error> read_entry_value(const json::Value& value) {
  auto read = json::from_value<CatalogEntry>(value);
  if (!read) return std::unexpected(Error{read.error().display()});
  return std::move(*read);
}

// A success means the form is right and nothing more. The schema number and the hosted rules still
// have to be checked, as published_games does.
std::expected<PublishedCatalog, Error> read_published(std::string_view text) {
  return from_text<PublishedCatalog>(text);
}

std::expected<PublishedCatalog, Error> read_published_bytes(std::string_view bytes) {
  return from_text<PublishedCatalog>(bytes);
}

// The rules of validate.cpp are not run first, so an entry that breaks them is written all the
// same.
std::string write_entry(const CatalogEntry& entry) { return json::to_text(entry); }

std::string write_entries(const std::vector<CatalogEntry>& entries) { return json::to_text(entries); }

}  // namespace joviad::catalog
