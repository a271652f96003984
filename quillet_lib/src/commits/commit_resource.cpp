// A commit's resource form, the exact text its signature covers, and signing
// a text with an agent's Ed25519 keys.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "crypto/ed25519.hpp"
#include "encoding/base64.hpp"
#include "encoding/bytes.hpp"
#include "json/write.hpp"
#include "platform/thread_kept.hpp"
#include "base/log_targets.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/model/json_text.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/model/serialize.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"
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

const std::string_view kSigner = QUILLET_VOCABULARY_ORIGIN "/properties/signer";
const std::string_view kDestroy = QUILLET_VOCABULARY_ORIGIN "/properties/destroy";
const std::string_view kPreviousCommit = QUILLET_VOCABULARY_ORIGIN "/properties/previousCommit";
const std::string_view kIsGenesis = QUILLET_VOCABULARY_ORIGIN "/properties/isGenesis";
const std::string_view kSignature = QUILLET_VOCABULARY_ORIGIN "/properties/signature";

bool has_update(const Commit& commit) { return commit.crdt_update && !commit.crdt_update->empty(); }

// The resource form's property map. Every value is built here once and moved
// into the map, so the CRDT update is copied once (not at all without `with_update`).
Result<PropVals> form_propvals(const Commit& commit, bool with_update) {
  PropVals map;
  auto subject = Value::new_value(commit.subject.to_string(), DataType::Kind::QuilletUrl);
  if (!subject) return std::unexpected(subject.error());
  map.emplace(urls::SUBJECT, std::move(*subject));
  map.emplace(urls::IS_A, Value::from_texts({std::string(urls::COMMIT)}));
  auto created = Value::new_value(std::to_string(commit.created_at), DataType::Kind::Timestamp);
  if (!created) return std::unexpected(created.error());
  map.emplace(urls::CREATED_AT, std::move(*created));
  auto signer = Value::new_value(commit.signer.to_string(), DataType::Kind::QuilletUrl);
  if (!signer) return std::unexpected(signer.error());
  map.emplace(kSigner, std::move(*signer));
  if (commit.destroys()) map.emplace(kDestroy, Value::boolean(true));
  if (commit.previous_commit)
    map.emplace(kPreviousCommit, Value::quillet_url(Subject::from_raw(*commit.previous_commit)));
  if (commit.is_genesis) map.emplace(kIsGenesis, Value::boolean(*commit.is_genesis));
  if (with_update && has_update(commit)) map.emplace(urls::CRDT_UPDATE, Value::crdt_doc(*commit.crdt_update));
  if (commit.signature) map.emplace(kSignature, Value::string(*commit.signature));
  return map;
}

// Writes the text into `out`, whose buffer is reused from commit to commit.
Status write_signed_text(const Commit& commit, std::string& out) {
  if (commit.genesis() && commit.previous_commit)
    return fail(fmt::format("Commit has is_genesis=true but also has a previous_commit ({}). A genesis commit "
                            "cannot have a predecessor.",
                            *commit.previous_commit));
  auto map = form_propvals(commit, false);
  if (!map) return std::unexpected(map.error());
  // The members the signature does not cover.
  for (std::string_view left_out : {kSignature, urls::SUBJECT})
    if (auto it = map->find(left_out); it != map->end() && (left_out == kSignature || commit.genesis()))
      map->erase(it);
  // With resolution off the base leaves no trace.
  auto object = serialize::propvals_to_json_qd_map(*map, std::nullopt, serialize::PLACEHOLDER_BASE, false);
  if (!object) return std::unexpected(object.error());
  // The update joins as its JSON form, straight from the commit's bytes.
  std::vector<serialize::CrdtDocMember> update;
  if (has_update(commit)) update.push_back({urls::CRDT_UPDATE, *commit.crdt_update});
  if (auto written = serialize::append_object_text(out, object->as_object(), update, serialize::TextForm::canonical);
      !written)
    return fail(fmt::format("Failed to serialize Commit: {}", written.error().message));
  return {};
}

// The signed texts this thread wrote last: a commit is signed and then, on
// the same thread, validated, and both need its text. An entry answers only
// for a commit equal to its own in every field the text is made of. Each
// entry keeps its text's buffer for the next text written into it.
class SignedTexts {
 public:
  const std::string* find(const Commit& commit) const {
    for (const Entry& entry : entries_)
      if (entry.kept && same_signed_fields(entry.commit, commit)) return &entry.text;
    return nullptr;
  }
  // Not inlined: GCC 12, knowing the text is over 4 MiB, warns of the short
  // string's copy the move would never make.
  [[gnu::noinline]] static std::string taken(std::string& text) { return std::exchange(text, std::string()); }
  Result<detail::SignedText> write(const Commit& commit) {
    Entry& entry = entries_[next_];
    entry.kept = false;
    entry.text.clear();
    if (auto written = write_signed_text(commit, entry.text); !written) return std::unexpected(written.error());
    // A record with thousands of saves signs a text of about a MiB on every
    // save, so texts up to kMaxKeptBytes are kept; a larger one is handed
    // over. The entries' buffers together stay within kMaxHeldBytes, the
    // oldest let go first: per thread at most 8 MiB of text plus the updates
    // it was written from (base64 makes a text at least 4/3 of its update),
    // so under 14 MiB.
    constexpr std::size_t kMaxKeptBytes = std::size_t{4} << 20;
    constexpr std::size_t kMaxHeldBytes = std::size_t{8} << 20;
    if (entry.text.size() > kMaxKeptBytes) return detail::SignedText::owned(taken(entry.text));
    std::size_t held = 0;
    for (const Entry& e : entries_) held += e.text.capacity();
    for (std::size_t age = 1; age < entries_.size() && held > kMaxHeldBytes; ++age) {
      Entry& older = entries_[(next_ + age) % entries_.size()];
      held -= older.text.capacity();
      older = Entry{};
    }
    next_ = (next_ + 1) % entries_.size();
    entry.commit = commit;
    entry.commit.signature.reset();
    entry.kept = true;
    return detail::SignedText::kept(entry.text);
  }

 private:
  static bool same_signed_fields(const Commit& a, const Commit& b) {
    return a.created_at == b.created_at && a.destroy == b.destroy && a.is_genesis == b.is_genesis &&
           a.previous_commit == b.previous_commit && a.subject.to_string() == b.subject.to_string() &&
           a.signer.to_string() == b.signer.to_string() && a.crdt_update == b.crdt_update;
  }
  struct Entry {
    Commit commit;
    std::string text;
    bool kept = false;
  };
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
};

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
  // The class and the isA record are checked as new_instance checks them; the
  // form itself is built without a temporary subject or a pending change.
  auto cls = store.get_class(urls::COMMIT);
  if (!cls) return std::unexpected(cls.error());
  Resource resource(commit.signature ? identifiers::commit_subject(*commit.signature)
                                     : fmt::format("internal:/commitsUnsigned/{}", utils::now()));
  auto classed = resource.set(std::string(urls::IS_A), Value::from_texts({std::string(urls::COMMIT)}), store);
  if (!classed) return std::unexpected(classed.error());
  auto map = form_propvals(commit, true);
  if (!map) return std::unexpected(map.error());
  resource.set_propvals_unsafe(std::move(*map));
  resource.reset_commit_builder();
  return resource;
}

Result<FormChange> change_from_form_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("A commit's resource form must be a JSON object");
  FormChange change;
  auto flag = [&](std::string_view property) {
    const json::Value* member = parsed->find(property);
    return member && member->is_bool() && member->as_bool();
  };
  change.genesis = flag(kIsGenesis);
  change.destroy = flag(kDestroy);
  if (const json::Value* signer = parsed->find(kSigner); signer && signer->is_string())
    change.signer = std::string(signer->as_string());
  if (const json::Value* update = parsed->find(urls::CRDT_UPDATE)) {
    if (!update->is_string()) return fail("A commit's crdtUpdate must be a base64 text");
    auto bytes = encoding::decode_base64(update->as_string());
    if (!bytes) return fail(fmt::format("A commit's crdtUpdate is not valid base64: {}", bytes.error().message));
    change.crdt_update = std::move(*bytes);
  }
  return change;
}

Result<detail::SignedText> detail::signed_text(const Commit& commit) {
  logging::Span span(quillet::detail::commit_log(), "signed_text");
  thread_local platform::ThreadKeptValue<SignedTexts> of_thread;
  SignedTexts& recent = of_thread.value;
  if (const std::string* known = recent.find(commit)) return SignedText::kept(*known);
  return recent.write(commit);
}

Result<std::string> serialize_deterministically_json_qd(const Commit& commit, Storelike&) {
  auto text = detail::signed_text(commit);
  if (!text) return std::unexpected(text.error());
  return std::move(*text).take();
}

Result<std::string> sign_message(std::string_view message, std::string_view private_key,
                                 std::string_view public_key) {
  logging::Span span(quillet::detail::commit_log(), "sign_message");
  // A thread signs for the same agent again and again (each save of a
  // store): its key is set up once and kept for the next signature, until the
  // thread lets go of what it keeps.
  struct Kept {
    std::string private_key;
    crypto::Ed25519SigningKey key;
  };
  thread_local platform::ThreadKeptValue<std::optional<Kept>> of_thread;
  std::optional<Kept>& kept = of_thread.value;
  const bool known = kept && kept->private_key == private_key;
  Result<Bytes> seed;
  if (!known) {
    seed = agents::decode_base64(private_key);
    if (!seed) return fail(fmt::format("Failed decoding private key: {}", seed.error().message));
  }
  auto expected_public = agents::decode_base64(public_key);
  if (!expected_public)
    return fail(fmt::format("Failed decoding public key {}: {}", public_key, expected_public.error().message));
  if (!known) {
    if (seed->size() != 32) return fail("Ed25519 private key must be 32 bytes");
    crypto::Ed25519Seed bytes{};
    std::copy(seed->begin(), seed->end(), bytes.begin());
    kept.emplace(Kept{std::string(private_key), crypto::Ed25519SigningKey(bytes)});
  }
  const auto& derived = kept->key.public_key();
  if (expected_public->size() != 32 || !std::equal(derived.begin(), derived.end(), expected_public->begin()))
    return fail("Public key does not match private key");
  return agents::encode_base64(kept->key.sign(encoding::as_bytes(message)));
}

}  // namespace commit
}  // namespace quillet
