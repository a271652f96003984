// Signing a pending change as a commit, and the genesis commit of a new
// self-certifying resource.
#include <fmt/format.h>

#include <algorithm>

#include "platform/random.hpp"
#include "base/log_targets.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"
#include "validation_steps.hpp"

namespace quillet::commit {
namespace {

// Writes the set entries, then deletes the remove entries, so that a
// property both set and removed ends up removed.
Status write_entries(QuilletCrdtDoc& doc, const CommitBuilder& builder) {
  for (const auto& [property, value] : builder.set)
    if (auto written = doc.set_property(property, value); !written) return written;
  for (const auto& property : builder.remove)
    if (auto removed = doc.remove_property(property); !removed) return removed;
  return {};
}

Result<detail::SignedText> signed_text(const Commit& commit) {
  auto text = detail::signed_text(commit);
  if (!text) return fail(fmt::format("Failed serializing commit: {}", text.error().message));
  return text;
}

}  // namespace

namespace {

// The commit's CRDT update: the builder's own, or, when it sets or removes
// properties, the snapshot of `base` (or of the builder's update, or of a new
// document) with those writes committed.
Result<std::optional<Bytes>> update_of(CommitBuilder& builder, std::optional<QuilletCrdtDoc> base) {
  if (builder.set.empty() && builder.remove.empty()) return std::move(builder.crdt_update);
  const std::optional<Bytes>& update = builder.crdt_update;
  Result<QuilletCrdtDoc> doc = base     ? Result<QuilletCrdtDoc>(std::move(*base))
                               : update ? QuilletCrdtDoc::from_snapshot(*update)
                                        : Result<QuilletCrdtDoc>(QuilletCrdtDoc());
  if (!doc) return std::unexpected(doc.error());
  // A builder update that does not import leaves the property writes to stand alone.
  if (update) (void)doc->import_update(*update);
  if (auto written = write_entries(*doc, builder); !written) return std::unexpected(written.error());
  doc->commit_with_message(fmt::format("c-{:x}-{}", utils::now(), utils::random_string(6)));
  return std::optional<Bytes>(doc->export_snapshot());
}

// Signs at `time`; `base` is the resource's current document, or nothing.
Result<Commit> sign_on(CommitBuilder builder, const Agent& agent, Storelike&, std::int64_t time,
                       std::optional<QuilletCrdtDoc> base) {
  logging::Span span(quillet::detail::commit_log(), "sign_at");
  auto update = update_of(builder, std::move(base));
  if (!update) return std::unexpected(update.error());

  Commit commit;
  commit.subject = std::move(builder.subject);
  commit.signer = agent.subject;
  commit.crdt_update = std::move(*update);
  commit.previous_commit = std::move(builder.previous_commit);
  commit.created_at = time;
  commit.destroy = builder.destroy;
  if (builder.is_genesis) commit.is_genesis = true;

  auto text = signed_text(commit);
  if (!text) return std::unexpected(text.error());
  if (!agent.private_key) return fail("No private key in agent");
  auto signature = sign_message(text->text(), *agent.private_key, agent.public_key);
  if (!signature)
    return fail(fmt::format("Failed to sign message for resource {} with agent {}: {}", commit.subject.to_string(),
                            agent.subject.to_string(), signature.error().message));
  commit.signature = std::move(*signature);
  return commit;
}

}  // namespace

Result<Commit> sign(CommitBuilder builder, const Agent& agent, Storelike& store, Resource& resource) {
  // An empty builder carries the resource's whole state (a destroy, say).
  if (!builder.crdt_update && builder.set.empty() && builder.remove.empty() && resource.crdt())
    builder.crdt_update = resource.export_open_state();

  // The base is a copy of the resource's document, else the stored snapshot,
  // else a document built from the properties.
  std::optional<QuilletCrdtDoc> base;
  const bool writes = !builder.set.empty() || !builder.remove.empty();
  if (writes) {
    if (resource.crdt()) {
      base = resource.crdt()->fork();
    } else if (auto stored = resource.get(urls::CRDT_UPDATE);
               stored && stored->get().kind() == Value::Kind::CrdtDoc) {
      auto opened = QuilletCrdtDoc::from_snapshot(stored->get().as_bytes());
      if (!opened) return std::unexpected(opened.error());
      base = std::move(*opened);
    } else if (auto built = resource.build_state_doc()) {
      base = std::move(*built);
    }
  }
  return sign_on(std::move(builder), agent, store, utils::now(), std::move(base));
}

Result<Commit> sign_at(CommitBuilder builder, const Agent& agent, Storelike& store, std::int64_t time,
                       std::optional<std::span<const std::uint8_t>> base_state) {
  std::optional<QuilletCrdtDoc> base;
  if (base_state && (!builder.set.empty() || !builder.remove.empty())) {
    auto opened = QuilletCrdtDoc::from_snapshot(*base_state);
    if (!opened) return std::unexpected(opened.error());
    base = std::move(*opened);
  }
  return sign_on(std::move(builder), agent, store, time, std::move(base));
}

Result<Commit> create_did_with_cert(CommitBuilder builder, const Agent& agent, Storelike& store,
                                    std::optional<GenesisCert> certificate) {
  const std::int64_t now = utils::now();

  // A new resource below a parent lives in the parent's drive (or in the
  // parent itself, when the parent is a drive's top).
  if (!builder.set.contains(urls::DRIVE)) {
    if (auto parent_value = builder.set.find(urls::PARENT); parent_value != builder.set.end()) {
      if (auto parent = store.get_resource(Subject::from_raw(parent_value->second.to_string())))
        builder.set_value(std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(drive_below(*parent))));
    }
  }

  if (!agent.private_key) return fail("No private key in agent");
  auto public_key = agents::decode_base64(agent.public_key);
  if (!public_key) return std::unexpected(public_key.error());
  if (public_key->size() != 32) return fail("Agent public key must be 32 bytes for the genesis certificate");
  GenesisCert::PublicKey key{};
  std::copy(public_key->begin(), public_key->end(), key.begin());

  if (certificate) {
    if (certificate->signer_pubkey != key) return fail("Genesis certificate signer does not match the creating agent");
  } else {
    auto text_of = [&](std::string_view property) {
      auto it = builder.set.find(property);
      return it == builder.set.end() ? std::string() : it->second.to_string();
    };
    certificate = GenesisCert::new_v2(key, static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)),
                                      platform::random_array<16>(), std::nullopt, text_of(urls::PARENT),
                                      text_of(urls::DRIVE));
  }
  auto encoded = certificate->encode();
  if (!encoded) return std::unexpected(encoded.error());
  const std::string genesis_text = agents::encode_base64(*encoded);
  auto certificate_signature = certificate->sign(*agent.private_key);
  if (!certificate_signature) return std::unexpected(certificate_signature.error());
  const std::string identifier = GenesisCert::subject_for_signature(*certificate_signature);

  QuilletCrdtDoc doc;
  if (builder.crdt_update) {
    if (auto imported = doc.import_update(*builder.crdt_update); !imported) return std::unexpected(imported.error());
  } else if (auto written = write_entries(doc, builder); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = doc.set_property(urls::GENESIS, Value::string(genesis_text)); !written)
    return std::unexpected(written.error());
  doc.commit_with_message(agent.subject.to_string());

  Commit commit;
  // The signed text of a genesis commit leaves its subject out, so this
  // placeholder never reaches the signature.
  commit.subject = Subject::from_raw("did:qd:genesis");
  commit.signer = agent.subject;
  commit.crdt_update = doc.export_snapshot();
  commit.created_at = now;
  commit.destroy = builder.destroy;
  commit.is_genesis = true;

  auto text = signed_text(commit);
  if (!text) return std::unexpected(text.error());
  auto signature = sign_message(text->text(), *agent.private_key, agent.public_key);
  if (!signature)
    return fail(fmt::format("Failed to sign message for new did:qd commit with agent {}: {}", agent.subject.to_string(),
                            signature.error().message));
  commit.signature = std::move(*signature);
  commit.subject = Subject::from_raw(identifier);
  return commit;
}

}  // namespace quillet::commit
