// Reading and writing the records of this module as JSON. Every reader
// accepts the same inputs and refuses them with the same texts, whatever the
// input form; a text input adds the place where reading stopped, the
// path-tracking reader adds the path of keys and list positions.
//
// R is any record, enumeration or value of codecs.hpp, a std::vector of them
// or one of the settings maps. The templates are instantiated in
// src/codecs/json_entry.cpp for exactly those types.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "joviad/protocol/codecs/codecs.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace joviad::protocol {

// From JSON text or bytes (files, stored texts, answers of the cloud).
template <class R>
std::expected<R, json::Error> read_json(std::string_view text);
// From JSON text, naming the path to the offending value (web request bodies).
template <class R>
std::expected<R, json::Error> read_json_tracking_path(std::string_view text);
// From the buffered content of a message already taken apart by its "type".
template <class R>
std::expected<R, json::Error> read_content(const json::Value& content);
// From a parsed JSON value (which kept only the last of two equal keys).
template <class R>
std::expected<R, json::Error> read_value(const json::Value& value);

// Compact JSON appended to `out`; never fails.
template <class R>
void write_json(std::string& out, const R& record);
template <class R>
std::string write_json(const R& record);

// The record as a JSON value tree. Its objects keep their members in byte
// order of their names, so written out the members come alphabetically.
template <class R>
json::Value to_value(const R& record);

// The shelf as the member `"key":[...]` of an enclosing object.
void write_library_member(std::string& out, std::string_view key, std::span<const GameMeta> library);

// The host-lobby file: a JSON array of shelf entries (a UTF-8 byte-order mark
// in front is skipped). Elements that do not read as a shelf entry are
// dropped; a text that does not parse as an array gives an empty list.
std::vector<GameMeta> read_lobby_games(std::string_view text);

// The remembered declarations file: game id to its declared settings,
// written with two-space indentation in no defined game order.
std::string write_declarations(const DeclarationsMap& declarations);
std::expected<DeclarationsMap, json::Error> read_declarations(std::string_view text);

}  // namespace joviad::protocol
