/*
 * Checks SHA-256, BLAKE3, FNV-1a and SipHash-1-3 against outside references: published vectors,
 * the installed b3sum tool, and a second SipHash implementation in this file. The incremental
 * hashers are also fed in pieces and must agree with the one-shot results. The BLAKE3 comparison
 * is skipped where the tool is absent.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto/blake3.hpp"
#include "crypto/fast_hash.hpp"
#include "crypto/sha256.hpp"
#include "encoding/bytes.hpp"
#include "test_util.hpp"

namespace crypto {
namespace {

using encoding::as_bytes;
using test::hex;

TEST(Sha256, PublishedVectorsOneShotAndInPieces) {
  struct Case {
    std::string_view data, digest;
  };
  // The 56-byte text leaves no room in its 64-byte block for the padding bit and the 8-byte
  // length, so padding spills into a second block.
  for (const Case& c : {
           Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
       }) {
    EXPECT_EQ(hex(sha256(c.data)), c.digest);
    Sha256 h;
    for (char ch : c.data) h.update(std::string_view(&ch, 1));
    EXPECT_EQ(hex(h.finish()), c.digest);
  }
  // finish() leaves the hasher empty for the next stream, also after a move.
  Sha256 h;
  h.update("ab");
  // The digest is dropped on purpose. Had "ab" stayed in the state, the moved hasher below would
  // return the digest of "ababc".
  h.finish();
  Sha256 moved = std::move(h);
  moved.update("abc");
  EXPECT_EQ(hex(moved.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Runs Debian's b3sum over a file holding `data`, with extra arguments.
std::string b3sum(const std::string& data, const std::string& args) {
  // The process id keeps test processes running side by side from overwriting each other's input.
  const auto path = std::filesystem::path(::testing::TempDir()) / ("blake3_input_" + std::to_string(getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum reads it.
  std::ofstream(path, std::ios::binary) << data;
  // args enters the shell command as it stands, so callers must quote values that contain spaces.
  const std::string command = "/usr/bin/b3sum --no-names " + args + " '" + path.string() + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  // Room for 64 hex digits, the newline and the terminator. With no output the function returns an
  // empty string, which then fails the caller's comparison.
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  std::string out = got ? line : "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Blake3, PlainAndDeriveKeyAgreeWithB3sum) {
  if (!std::filesystem::exists("/usr/bin/b3sum")) GTEST_SKIP() << "b3sum is not installed";
  std::string long_input;  // several 1024-byte chunks, so the tree mode is exercised
  // The pattern repeats every 251 bytes, which does not divide 1024, so the chunks differ: the
  // second starts at value 20. The 5000 bytes make four full chunks and one of 904.
  for (int i = 0; i < 5000; ++i) long_input += static_cast<char>(i % 251);
  const std::string context = "joviad 2024-01-01 test context";
  for (const std::string& data : {std::string(), std::string("abc"), long_input}) {
    EXPECT_EQ(hex(blake3(data)), b3sum(data, ""));
    EXPECT_EQ(hex(blake3_derive_key(context, as_bytes(data))), b3sum(data, "--derive-key '" + context + "'"));

    Blake3 h = Blake3::derive_key(context);
    // Pieces of 700 bytes straddle the 1024-byte chunk borders, and the last one is cut to 100.
    // For empty data the loop does not run, so finish is tested without any update.
    for (std::size_t at = 0; at < data.size(); at += 700) h.update(std::string_view(data).substr(at, 700));
    EXPECT_EQ(h.finish(), blake3_derive_key(context, as_bytes(data)));
  }
}

TEST(Blake3, IncrementalCopyForks) {
  Blake3 h;
  h.update("ab");
  // The copy must own its state: the "c" added to h afterwards may not show up in fork.
  Blake3 fork = h;
  h.update("c");
  EXPECT_EQ(h.finish(), blake3("abc"));
  EXPECT_EQ(fork.finish(), blake3("ab"));
}

TEST(Fnv1a64, PublishedVectors) {
  // With no input the hash is FNV's starting value, unchanged.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  Fnv1a64 h;
  h.update(as_bytes("foo"));
  h.update(as_bytes("bar"));
  EXPECT_EQ(h.finish(), 0x85944171f73967e8ULL);
}

// An independent SipHash-c-d written from the paper's description, checked
// against the paper's SipHash-2-4 vector, serves as reference for c=1, d=3.
std::uint64_t reference_siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, const encoding::Bytes& m) {
  std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                        k1 ^ 0x7465646279746573ULL};
  // b must lie between 1 and 63, since a shift by 64 is undefined; the rounds use 13, 16, 17, 21
  // and 32.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto sip_round = [&] {
    // The comma operator fixes left-to-right order, which matters because each rotated word is
    // combined with a sum just updated.
    v[0] += v[1], v[2] += v[3], v[1] = rotl(v[1], 13) ^ v[0], v[3] = rotl(v[3], 16) ^ v[2];
    v[0] = rotl(v[0], 32);
    v[2] += v[1], v[0] += v[3], v[1] = rotl(v[1], 17) ^ v[2], v[3] = rotl(v[3], 21) ^ v[0];
    v[2] = rotl(v[2], 32);
  };
  encoding::Bytes padded = m;
  // One block more than the whole ones always leaves at least a byte free for the length: 15 bytes
  // become 16, and 16 become 24.
  padded.resize((m.size() / 8 + 1) * 8, 0);
  padded.back() = static_cast<std::uint8_t>(m.size());
  for (std::size_t i = 0; i < padded.size(); i += 8) {
    std::uint64_t w = 0;
    // Going from the highest byte down leaves padded[i] in the lowest bits, a little-endian load.
    for (int j = 7; j >= 0; --j) w = (w << 8) | padded[i + j];
    v[3] ^= w;
    for (int r = 0; r < c; ++r) sip_round();
    v[0] ^= w;
  }
  v[2] ^= 0xff;
  for (int r = 0; r < d; ++r) sip_round();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

TEST(SipHash13, MatchesReference) {
  encoding::Bytes fifteen;
  for (std::uint8_t i = 0; i < 15; ++i) fifteen.push_back(i);
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  // ASSERT stops the test here, as comparisons with a reference that misses its own vector would
  // prove nothing.
  ASSERT_EQ(reference_siphash(2, 4, k0, k1, fifteen), 0xa129ca6149be45e5ULL);

  // Values computed once with a separate script implementation.
  EXPECT_EQ(siphash13(as_bytes("")), 0xd1fba762150c532cULL);
  EXPECT_EQ(siphash13(as_bytes("hello world, siphash")), 0x968e813047249cf5ULL);
  EXPECT_EQ(siphash13(as_bytes(""), k0, k1), 0xabac0158050fc4dcULL);

  encoding::Bytes data;
  // Lengths 0 to 64 cover every remainder modulo 8, including exact multiples, whose last block
  // holds only the length. The byte is appended after the checks, so data has len bytes in each
  // pass.
  for (std::size_t len = 0; len <= 64; ++len) {
    EXPECT_EQ(siphash13(data), reference_siphash(1, 3, 0, 0, data)) << len;
    EXPECT_EQ(siphash13(data, k0, k1), reference_siphash(1, 3, k0, k1, data)) << len;
    data.push_back(static_cast<std::uint8_t>(len * 37));
  }
}

}  // namespace
}  // namespace crypto
