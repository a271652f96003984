// How many signed commits per second the commit layer builds and applies,
// beside the rate of the Ed25519 signature and verification each of them
// contains, measured in the same run. Every commit is signed, then applied
// with every check on (its signature verified again); the ratio is
// commits/s divided by sign+verify/s and should stay at 0.5 or above. The
// reference text signed is as long as a real commit's signed text. A second
// benchmark shows how a commit's cost grows with its resource's history.
#include <benchmark/benchmark.h>

#include <chrono>

#include "crypto/ed25519.hpp"
#include "fake_store.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/store/populate.hpp"

namespace {

using namespace quillet;

const std::string kName = std::string(urls::VOCABULARY_ORIGIN) + "/properties/name";

struct Node {
  testing::FakeStore store;
  Agent agent = Agent::generate("bench");
  std::vector<Resource> resources;

  explicit Node(int count) {
    (void)populate::populate_base_models(store);
    store.add_property(std::string(urls::VOCABULARY_ORIGIN) + "/properties/lastCommit", DataType::Kind::QuilletUrl);
    store.default_agent = agent;
    // The resources live below one stored parent, so that creating them is an append to it.
    store.put(Resource("/bench"));
    for (int i = 0; i < count; ++i) {
      resources.emplace_back("/bench/" + std::to_string(i));
      (void)resources.back().set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw("/bench")));
    }
  }

  // One change of one resource: built, signed, applied with every check.
  void commit(int n) {
    Resource& r = resources[static_cast<std::size_t>(n) % resources.size()];
    CommitBuilder builder(r.subject());
    builder.set_value(kName, Value::string("value " + std::to_string(n)));
    auto signed_commit = commit::sign(std::move(builder), agent, store, r);
    CommitOpts opts;
    opts.validate_schema = opts.validate_constraints = opts.validate_signature = opts.validate_timestamp =
        opts.validate_rights = opts.causality_guard = opts.update_index = true;
    auto response = store.apply_commit(std::move(*signed_commit), opts);
    if (!response) throw std::runtime_error(response.error().message);
    (void)r.adopt_resource_state(*response->resource_after);
    r.reset_commit_builder();
  }

  // The length of the signed text of change `n` to resource `index`, from a
  // commit that is signed and then dropped.
  std::size_t signed_length(std::size_t index, int n) {
    Resource& r = resources[index];
    CommitBuilder builder(r.subject());
    builder.set_value(kName, Value::string("value " + std::to_string(n)));
    auto signed_commit = commit::sign(std::move(builder), agent, store, r);
    if (!signed_commit) throw std::runtime_error(signed_commit.error().message);
    r.reset_commit_builder();
    auto text = commit::serialize_deterministically_json_qd(*signed_commit, store);
    if (!text) throw std::runtime_error(text.error().message);
    return text->size();
  }
};

struct Keys {
  crypto::Ed25519Seed seed = crypto::ed25519_generate_seed();
  crypto::Ed25519PublicKey public_key = crypto::ed25519_public_key(seed);
  // Set to the length of a real commit's signed text.
  std::string message;

  void sign_and_verify(int n) {
    message[0] = static_cast<char>('a' + n % 26);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    auto signature = crypto::ed25519_sign(seed, bytes);
    if (!crypto::ed25519_verify(public_key, bytes, signature)) throw std::runtime_error("verify failed");
  }
};

// One commit and one sign+verify per iteration, alternating which goes first,
// each timed on its own so the machine's drift falls on both alike.
void BM_CommitsBesideSignVerify(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Node node(static_cast<int>(state.range(0)));
  Keys keys;
  // The signed text of a resource's second commit, about the middle of what
  // the run signs.
  node.commit(0);
  keys.message = std::string(node.signed_length(0, 1), 'm');
  Clock::duration commits{}, signatures{};
  int n = 0;
  auto timed = [](auto&& op, Clock::duration& total) {
    auto start = Clock::now();
    op();
    total += Clock::now() - start;
  };
  for (auto _ : state) {
    if (n % 2 == 0) {
      timed([&] { node.commit(n); }, commits);
      timed([&] { keys.sign_and_verify(n); }, signatures);
    } else {
      timed([&] { keys.sign_and_verify(n); }, signatures);
      timed([&] { node.commit(n); }, commits);
    }
    ++n;
  }
  auto per_second = [&](Clock::duration total) {
    return n / std::max(std::chrono::duration<double>(total).count(), 1e-9);
  };
  state.counters["commits_per_s"] = per_second(commits);
  state.counters["sign_verify_per_s"] = per_second(signatures);
  state.counters["ratio"] = per_second(commits) / per_second(signatures);
}
// Changes spread over this many resources, so each document's history grows slowly.
// A fixed count, so every run measures documents of the same history length.
BENCHMARK(BM_CommitsBesideSignVerify)->Arg(64)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The growth with one resource's history: a commit to a resource that
// already has 10, 100 or 1,000 commits, beside a sign+verify of a reference
// text as long as that commit's real signed text. The ratio is the commit's
// time divided by the sign+verify's.
void BM_CommitGrowthBesideSignVerify(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto earlier = static_cast<int>(state.range(0));
  Node node(1);
  for (int n = 0; n < earlier; ++n) node.commit(n);
  const std::size_t length = node.signed_length(0, earlier);
  Keys keys;
  keys.message = std::string(length, 'm');
  Clock::duration commits{}, signatures{};
  int n = earlier;
  for (auto _ : state) {
    auto start = Clock::now();
    node.commit(n);
    auto middle = Clock::now();
    keys.sign_and_verify(n);
    signatures += Clock::now() - middle;
    commits += middle - start;
    ++n;
  }
  const double count = n - earlier;
  auto ms = [&](Clock::duration total) { return std::chrono::duration<double, std::milli>(total).count() / count; };
  state.counters["commit_ms"] = ms(commits);
  state.counters["sign_verify_ms"] = ms(signatures);
  state.counters["ratio"] = ms(commits) / std::max(ms(signatures), 1e-9);
  state.counters["signed_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_CommitGrowthBesideSignVerify)->Arg(10)->Arg(100)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
