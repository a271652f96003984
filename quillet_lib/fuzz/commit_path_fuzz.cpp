// Signed commits made from the input, applied with every check on to a store
// that holds a drive with a folder in it. Each step signs one commit, by one
// of two agents (only the first may write the drive), for a subject the
// input picks (the drive, the folder, a resource made earlier in the run, an
// unknown one), carrying the input's bytes or a state built from them as its
// CRDT update, with the genesis and destroy flags it gives, some dated before
// earlier ones. Each commit applied releases what waits for its resource.
//
// Whatever the commits, each is applied, held or refused with a reason; a
// commit said to be held is kept by the store; the second agent never
// changes the drive's folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quillet/base/urls.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/db/db.hpp"
#include "quillet/kv/memory_kv_store.hpp"
#include "test_support/fuzz_folder.hpp"
#include "test_support/fuzz_input.hpp"

namespace {

using namespace quillet;
using Input = test_support::FuzzInput;

const std::string kKind = std::string(urls::VOCABULARY_ORIGIN) + "/properties/name";

[[noreturn]] void abort_with(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

CommitOpts strict() {
  CommitOpts opts;
  opts.validate_schema = opts.validate_constraints = opts.validate_signature = opts.validate_timestamp = true;
  opts.validate_rights = opts.causality_guard = opts.update_index = true;
  return opts;
}

struct Node {
  static const std::filesystem::path& folder() {
    static const std::filesystem::path made = test_support::fuzz_folder("quillet_commit_path_fuzz");
    return made;
  }
  // Opened as the daemon opens its store, so every property a commit
  // writes is known and nothing is fetched.
  std::unique_ptr<Db> db = opened();
  Agent owner = Agent::generate("owner");
  Agent other = Agent::generate("other");
  std::vector<std::string> subjects;
  std::string folder_subject;
  std::int64_t time = 1'700'000'000'000;

  static std::unique_ptr<Db> opened() {
    auto made = Db::open(Db::from_kv(folder(), std::make_shared<db::MemoryKvStore>(), std::nullopt));
    if (!made) abort_with("cannot open a store: " + made.error().message);
    return std::move(*made);
  }

  Node() {
    db->set_default_agent(owner);
    CommitBuilder drive(Subject::from_raw("placeholder"));
    drive.set_value(std::string(urls::IS_A), Value::from_texts({std::string(urls::DRIVE_CLASS)}));
    drive.set_value(std::string(urls::WRITE), Value::from_texts({owner.subject.to_string()}));
    subjects.push_back(made(std::move(drive)));
    CommitBuilder folder(Subject::from_raw("placeholder"));
    folder.set_value(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(subjects[0])));
    folder.set_value(kKind, Value::string("mine"));
    folder_subject = made(std::move(folder));
    subjects.push_back(folder_subject);
  }

  std::string made(CommitBuilder builder) {
    auto genesis = commit::create_did_with_cert(std::move(builder), owner, *db, std::nullopt);
    if (!genesis) abort_with("cannot sign a genesis: " + genesis.error().message);
    if (auto applied = db->apply_commit(*genesis, strict()); !applied)
      abort_with("cannot apply a genesis: " + applied.error().message);
    return genesis->subject.to_string();
  }

  void step(Input& in) {
    const std::uint8_t how = in.byte();
    const Agent& signer = (how & 1) ? other : owner;
    CommitBuilder builder(Subject::from_raw("placeholder"));
    const std::uint8_t pick = in.byte();
    std::string subject = pick % 5 < subjects.size() ? subjects[pick % 5] : "quillet:unknown" + std::to_string(pick);
    builder.subject = Subject::from_raw(subject);
    std::optional<Bytes> base;
    if (how & 2) {
      // A state: a parent and a kind, written on the subject's stored state.
      QuilletCrdtDoc doc;
      if (auto stored = db->get_crdt_snapshot_bytes(subject))
        if (auto opened = QuilletCrdtDoc::from_snapshot(*stored)) doc = std::move(*opened);
      const std::string& parent = subjects[in.byte() % subjects.size()];
      (void)doc.set_property(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent)));
      (void)doc.set_property(kKind, Value::string(in.piece()));
      base = doc.export_snapshot();
    } else {
      const std::string raw = in.piece();
      base = Bytes(raw.begin(), raw.end());
    }
    builder.crdt_update = std::move(base);
    if (how & 4) builder.is_genesis = true;
    if (how & 8) builder.destroy = true;
    // Dated before the last step now and then.
    time += (how & 16) ? -static_cast<std::int64_t>(in.byte()) : static_cast<std::int64_t>(in.byte()) + 1;
    auto signed_commit = (how & 32) ? commit::create_did_with_cert(std::move(builder), signer, *db, std::nullopt)
                                    : commit::sign_at(std::move(builder), signer, *db, time, std::nullopt);
    if (!signed_commit) return;
    auto applied = db->apply_commit(*signed_commit, strict());
    if (!applied && applied.error().message.empty()) abort_with("a refusal without a reason");
    if (!applied && applied.error().held && db->held_commits().first == 0)
      abort_with("a commit said to be held that the store does not keep");
    if (applied && (how & 32) && subjects.size() < 5) subjects.push_back(signed_commit->subject.to_string());
    if (applied && applied->resource_after && signed_commit->subject.to_string() == folder_subject &&
        signed_commit->signer == other.subject)
      abort_with("the other agent changed the owner's folder");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Node node;
  Input in(data, size);
  for (int steps = 0; steps < 16 && !in.empty(); ++steps) node.step(in);
  return 0;
}
