/*
 * Builds full vocabulary URLs at compile time by joining one origin literal to a path, and exposes
 * each as a string_view over static storage. Nothing is allocated or initialized at run time, and
 * the views stay valid for the whole program. The joining macro exists just within this header,
 * while the origin macro stays defined for code that includes it.
 */
#pragma once
// Vocabulary URLs: the vocabulary origin followed by /properties/..., /classes/...
// or /datatypes/.... Property and class URLs are compared as whole texts.

#include <string_view>

// A macro rather than a constant, because adjacent string literals join only when both are
// literals. It ends without a slash since every path below starts with one. The host constant
// repeats part of this text by hand, so the two must change together.
#define QUILLET_VOCABULARY_ORIGIN "https://quillet.dev"

namespace quillet::urls {

inline constexpr std::string_view VOCABULARY_ORIGIN = QUILLET_VOCABULARY_ORIGIN;
// The origin's host, as the subject classification compares it.
inline constexpr std::string_view VOCABULARY_HOST = "quillet.dev";

#define QUILLET_VOCAB(path) std::string_view(QUILLET_VOCABULARY_ORIGIN path)

// Properties
inline constexpr std::string_view IS_A = QUILLET_VOCAB("/properties/isA");
inline constexpr std::string_view PARENT = QUILLET_VOCAB("/properties/parent");
inline constexpr std::string_view DRIVE = QUILLET_VOCAB("/properties/drive");
// The path's spelling, camel case included, is what gets compared; the constant can be renamed
// freely, but a changed path no longer equals URLs already written in data.
inline constexpr std::string_view CRDT_UPDATE = QUILLET_VOCAB("/properties/crdtUpdate");
inline constexpr std::string_view CREATED_AT = QUILLET_VOCAB("/properties/createdAt");
inline constexpr std::string_view CREATED_BY = QUILLET_VOCAB("/properties/createdBy");
inline constexpr std::string_view GENESIS = QUILLET_VOCAB("/properties/genesis");
inline constexpr std::string_view READ = QUILLET_VOCAB("/properties/read");
inline constexpr std::string_view WRITE = QUILLET_VOCAB("/properties/write");
inline constexpr std::string_view SHORTNAME = QUILLET_VOCAB("/properties/shortname");
inline constexpr std::string_view DESCRIPTION = QUILLET_VOCAB("/properties/description");
// Names the property that sits under /properties/, not a value under /datatypes/.
inline constexpr std::string_view DATATYPE_PROP = QUILLET_VOCAB("/properties/datatype");
inline constexpr std::string_view CLASSTYPE_PROP = QUILLET_VOCAB("/properties/classtype");
inline constexpr std::string_view ALLOWS_ONLY = QUILLET_VOCAB("/properties/allowsOnly");
inline constexpr std::string_view REQUIRES = QUILLET_VOCAB("/properties/requires");
inline constexpr std::string_view RECOMMENDS = QUILLET_VOCAB("/properties/recommends");
inline constexpr std::string_view CONSTRAINTS = QUILLET_VOCAB("/properties/constraints");
inline constexpr std::string_view INCOMPLETE = QUILLET_VOCAB("/properties/incomplete");
inline constexpr std::string_view NAME = QUILLET_VOCAB("/properties/name");
inline constexpr std::string_view PUBLIC_KEY = QUILLET_VOCAB("/properties/publicKey");
inline constexpr std::string_view SUBJECT = QUILLET_VOCAB("/properties/subject");
inline constexpr std::string_view LAST_COMMIT = QUILLET_VOCAB("/properties/lastCommit");
inline constexpr std::string_view APPEND = QUILLET_VOCAB("/properties/append");
inline constexpr std::string_view LOCAL_ID = QUILLET_VOCAB("/properties/localId");
inline constexpr std::string_view IMPORT_RESOLUTION = QUILLET_VOCAB("/properties/importResolution");
inline constexpr std::string_view IMPORT_BASELINE = QUILLET_VOCAB("/properties/importBaseline");
inline constexpr std::string_view IMPORT_REFERENCE_REVIEW = QUILLET_VOCAB("/properties/importReferenceReview");

// Classes
inline constexpr std::string_view COMMIT = QUILLET_VOCAB("/classes/Commit");
// Differs from DRIVE, which is a property URL. Both have the same type, so the compiler does not
// catch one used for the other.
inline constexpr std::string_view DRIVE_CLASS = QUILLET_VOCAB("/classes/Drive");
inline constexpr std::string_view PROPERTY_CLASS = QUILLET_VOCAB("/classes/Property");
inline constexpr std::string_view CLASS_CLASS = QUILLET_VOCAB("/classes/Class");
inline constexpr std::string_view PLUGIN_CLASS = QUILLET_VOCAB("/classes/Plugin");
inline constexpr std::string_view INSTALLATION_CLASS = QUILLET_VOCAB("/classes/Installation");
inline constexpr std::string_view COLLECTION_CLASS = QUILLET_VOCAB("/classes/Collection");
inline constexpr std::string_view AGENT_CLASS = QUILLET_VOCAB("/classes/Agent");
inline constexpr std::string_view CHAT_LOG_CLASS = QUILLET_VOCAB("/classes/ChatLog");

// Agents
inline constexpr std::string_view PUBLIC_AGENT = QUILLET_VOCAB("/agents/publicAgent");

#undef QUILLET_VOCAB

}  // namespace quillet::urls
