// Plain text of rich documents held in a CRDT document, for the search index.
#include <array>

#include "platform/utf8.hpp"
#include "quillet/crdt/crdt_doc.hpp"

namespace quillet {
namespace crdt_doc {
namespace {

// Decodes the character at `i`; returns its length (that of the whole
// ill-formed sequence for bad bytes, which read as U+FFFD).
std::size_t next_char(std::string_view s, std::size_t i, std::uint32_t& cp) {
  std::size_t next = i;
  // next_code_point moves its index past the character, and the distance moved is the length.
  cp = platform::utf8::next_code_point(s, next);
  return next - i;
}

// Each item is the full text of one subtree, found by recursion. Subtrees without text are
// dropped, so join puts no separator around them.
std::vector<std::string> texts_of(const json::Array& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string text(platform::utf8::trim(extract_text_from_prosemirror_json(item)));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

constexpr std::array<std::string_view, 6> kBlocks{"doc", "heading", "listItem", "paragraph", "codeBlock", "blockquote"};

}  // namespace

// The order of the checks decides which field counts: a node with a string "text" returns it at
// once, an array in "content" comes next, and "children" is used only when neither applies.
std::string extract_text_from_prosemirror_json(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_array()) return join(texts_of(value.as_array()), " ");
  if (!value.is_object()) return {};
  if (const json::Value* text = value.find("text"); text && text->is_string()) return text->as_string();
  if (const json::Value* content = value.find("content"); content && content->is_array()) {
    std::string inner = join(texts_of(content->as_array()), "");
    const json::Value* type = value.find("type");
    bool block = type && type->is_string() && !type->as_string().empty() && type->as_string() != "text" &&
                 type->as_string() != "hardBreak";
    return block && !inner.empty() ? inner + "\n" : inner;
  }
  if (const json::Value* children = value.find("children"); children && children->is_array()) {
    auto texts = texts_of(children->as_array());
    const json::Value* name = value.find("nodeName");
    // "type" is consulted only when there is no "nodeName".
    if (!name) name = value.find("type");
    bool block = false;
    if (name && name->is_string())
      for (auto b : kBlocks) block = block || name->as_string() == b;
    // Children of a block such as "paragraph" are joined with a space, so "a" and "b" give "a b";
    // under a name not in kBlocks they give "ab".
    return join(texts, block ? " " : "");
  }
  return {};
}

// Splits on runs of white space and joins the pieces with single spaces, so " a \n b " becomes "a
// b". It steps by whole characters, so white space of several bytes is recognized and no character
// is cut in two.
std::string collapse_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp;
    std::size_t len = next_char(text, i, cp);
    if (platform::utf8::is_white_space(cp)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before the next piece is
      // built.
      current.clear();
    } else {
      current.append(text.substr(i, len));
    }
    i += len;
  }
  // Text that doesn't end in white space leaves its last piece unsaved until here.
  if (!current.empty()) pieces.push_back(std::move(current));
  return join(pieces, " ");
}

}  // namespace crdt_doc

// The rich tree under "doc" is preferred. The "documentContent" text is used only when that tree
// is missing or has no text, and the result is empty when neither has text.
std::string QuilletCrdtDoc::extract_document_plain_text() const {
  if (doc_.has_root("doc", crdt::ContainerType::Map)) {
    // The CRDT map is first turned into JSON, so one extractor handles both stored trees and
    // ordinary JSON documents.
    json::Value tree = crdt_doc::crdt_value_to_json(crdt::Value(doc().get_map("doc").deep_value()));
    std::string text(platform::utf8::trim(crdt_doc::extract_text_from_prosemirror_json(tree)));
    if (!text.empty()) return crdt_doc::collapse_whitespace(text);
  }
  if (doc_.has_root("documentContent", crdt::ContainerType::Text)) {
    std::string content = doc().get_text("documentContent").to_string();
    std::string text(platform::utf8::trim(content));
    if (!text.empty()) return crdt_doc::collapse_whitespace(text);
  }
  return {};
}

}  // namespace quillet
