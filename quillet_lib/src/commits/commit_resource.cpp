// A commit's resource form, the exact text its signature covers, and signing
// a text with an agent's Ed25519 keys.
#include <fmt/format.h>

#include <algorithm>

#include "crypto/ed25519.hpp"
#include "encoding/base64.hpp"
#include "encoding/bytes.hpp"
#include "json/write.hpp"
#include "log_targets.hpp"
#include "quillet/commits.hpp"
#include "quillet/identifiers.hpp"
#include "quillet/serialize.hpp"
#include "quillet/storelike.hpp"
#include "quillet/urls.hpp"
#include "quillet/utils.hpp"
#include "validation_steps.hpp"

namespace quillet {

std::string CommitBuilder::debug_string() const {
  std::string set_text;
  for (const auto& [property, value] : set) {
    if (!set_text.empty()) set_text += ", ";
    set_text += fmt::format("{}: {}", utils::debug_quoted(property), value.debug_string());
  }
  std::string remove_text;
  for (const auto& property : remove) {
    if (!remove_text.empty()) remove_text += ", ";
    remove_text += utils::debug_quoted(property);
  }
  std::string update_text =
      crdt_update ? fmt::format("Some({} bytes)", crdt_update->size()) : std::string("None");
  std::string previous_text =
      previous_commit ? "Some(" + utils::debug_quoted(*previous_commit) + ")" : std::string("None");
  return fmt::format(
      "CommitBuilder {{ subject: {}, set: {{{}}}, remove: [{}], crdt_update: {}, destroy: {}, previous_commit: {}, "
      "is_genesis: {} }}",
      subject.debug_string(), set_text, remove_text, update_text, destroy, previous_text, is_genesis);
}

namespace commit {
namespace {

const std::string_view kSubject = QUILLET_VOCABULARY_ORIGIN "/properties/subject";
const std::string_view kSigner = QUILLET_VOCABULARY_ORIGIN "/properties/signer";
const std::string_view kDestroy = QUILLET_VOCABULARY_ORIGIN "/properties/destroy";
const std::string_view kPreviousCommit = QUILLET_VOCABULARY_ORIGIN "/properties/previousCommit";
const std::string_view kIsGenesis = QUILLET_VOCABULARY_ORIGIN "/properties/isGenesis";
const std::string_view kSignature = QUILLET_VOCABULARY_ORIGIN "/properties/signature";

Status put(Resource& resource, std::string_view property, Value value) {
  auto set = resource.set_unsafe(std::string(property), std::move(value));
  if (!set) return std::unexpected(set.error());
  return {};
}

}  // namespace

Result<Resource> new_instance(std::string_view class_url, Storelike& store) {
  auto cls = store.get_class(class_url);
  if (!cls) return std::unexpected(cls.error());
  std::string temporary = fmt::format("/{}/{}", cls->shortname, utils::random_string(10));
  Resource resource(temporary);
  auto classed = resource.set(std::string(urls::IS_A), Value::from_texts({std::string(class_url)}), store);
  if (!classed) return std::unexpected(classed.error());
  return resource;
}

Result<Resource> into_resource(const Commit& commit, Storelike& store) {
  logging::Span span(quillet::detail::commit_log(), "into_resource");
  std::string id = commit.signature ? identifiers::commit_subject(*commit.signature)
                                    : fmt::format("internal:/commitsUnsigned/{}", utils::now());
  auto resource = new_instance(urls::COMMIT, store);
  if (!resource) return resource;
  resource->set_subject(id);

  auto subject = Value::new_value(commit.subject.to_string(), DataType::Kind::QuilletUrl);
  if (!subject) return std::unexpected(subject.error());
  if (auto s = put(*resource, kSubject, std::move(*subject)); !s) return std::unexpected(s.error());
  if (auto s = put(*resource, urls::IS_A, Value::from_texts({std::string(urls::COMMIT)})); !s)
    return std::unexpected(s.error());
  auto created = Value::new_value(std::to_string(commit.created_at), DataType::Kind::Timestamp);
  if (!created) return std::unexpected(created.error());
  if (auto s = put(*resource, urls::CREATED_AT, std::move(*created)); !s) return std::unexpected(s.error());
  auto signer = Value::new_value(commit.signer.to_string(), DataType::Kind::QuilletUrl);
  if (!signer) return std::unexpected(signer.error());
  if (auto s = put(*resource, kSigner, std::move(*signer)); !s) return std::unexpected(s.error());
  if (commit.destroys())
    if (auto s = put(*resource, kDestroy, Value::boolean(true)); !s) return std::unexpected(s.error());
  if (commit.previous_commit)
    if (auto s = put(*resource, kPreviousCommit, Value::quillet_url(Subject::from_raw(*commit.previous_commit))); !s)
      return std::unexpected(s.error());
  if (commit.is_genesis)
    if (auto s = put(*resource, kIsGenesis, Value::boolean(*commit.is_genesis)); !s) return std::unexpected(s.error());
  if (commit.crdt_update && !commit.crdt_update->empty())
    if (auto s = put(*resource, urls::CRDT_UPDATE, Value::crdt_doc(*commit.crdt_update)); !s)
      return std::unexpected(s.error());
  if (commit.signature)
    if (auto s = put(*resource, kSignature, Value::string(*commit.signature)); !s) return std::unexpected(s.error());
  return resource;
}

Result<std::string> serialize_deterministically_json_qd(const Commit& commit, Storelike& store) {
  logging::Span span(quillet::detail::commit_log(), "serialize_deterministically_json_qd");
  auto resource = into_resource(commit, store);
  if (!resource) return std::unexpected(resource.error());
  return detail::signed_text_of(commit, *resource, store);
}

namespace detail {

Result<std::string> signed_text_of(const Commit& commit, const Resource& resource, Storelike& store) {
  if (commit.genesis() && commit.previous_commit)
    return fail(fmt::format("Commit has is_genesis=true but also has a previous_commit ({}). A genesis commit "
                            "cannot have a predecessor.",
                            *commit.previous_commit));
  // With resolution off the base leaves no trace; the writer takes one anyway.
  std::string base = store.get_base_domain().value_or("internal");
  auto object = serialize::propvals_to_json_qd_map(resource.propvals(), std::nullopt, base, false);
  if (!object) return std::unexpected(object.error());
  // The members the signature does not cover leave the written object, so the
  // resource (whose map holds the whole CRDT update) is neither copied nor changed.
  std::erase_if(object->as_object(), [&](const json::Member& member) {
    return member.key == kSignature || (commit.genesis() && member.key == kSubject);
  });
  auto text = json::to_canonical(*object);
  if (!text) return fail(fmt::format("Failed to serialize Commit: {}", text.error().display()));
  return std::move(*text);
}

}  // namespace detail

Result<std::string> sign_message(std::string_view message, std::string_view private_key,
                                 std::string_view public_key) {
  logging::Span span(quillet::detail::commit_log(), "sign_message");
  auto seed = agents::decode_base64(private_key);
  if (!seed) return fail(fmt::format("Failed decoding private key: {}", seed.error().message));
  auto expected_public = agents::decode_base64(public_key);
  if (!expected_public)
    return fail(fmt::format("Failed decoding public key {}: {}", public_key, expected_public.error().message));
  if (seed->size() != 32) return fail("Ed25519 private key must be 32 bytes");
  crypto::Ed25519Seed key{};
  std::copy(seed->begin(), seed->end(), key.begin());
  // One key setup gives both the signature and the key to hold against the agent's.
  const auto signed_with = crypto::ed25519_sign_with_public_key(key, encoding::as_bytes(message));
  const auto& derived = signed_with.public_key;
  if (expected_public->size() != 32 || !std::equal(derived.begin(), derived.end(), expected_public->begin()))
    return fail("Public key does not match private key");
  return agents::encode_base64(signed_with.signature);
}

}  // namespace commit
}  // namespace quillet
