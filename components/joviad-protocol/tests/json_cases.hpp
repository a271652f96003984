// Table helpers for the JSON tests: a row is an input text with the text it
// must write back, or an input text with the words its reading error holds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "joviad/protocol/codecs/json.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

// Player ids for the golden texts, as string literals to splice into them.
#define P1 "11111111-1111-4111-8111-111111111111"
#define P2 "22222222-2222-4222-8222-222222222222"
#define S1 "5e0c1f2a-3b4c-4d5e-8f60-718293a4b5c6"

namespace joviad::protocol::testing {

struct RoundTrip {
  std::string in;
  std::string out;  // empty: written back exactly as read
};

struct Refusal {
  std::string in;
  std::string error;  // must appear in the error text
};

template <class R>
void expect_round_trips(const std::vector<RoundTrip>& rows) {
  for (const RoundTrip& row : rows) {
    const auto read = read_json<R>(row.in);
    ASSERT_TRUE(read.has_value()) << row.in << "\n  " << read.error().display();
    const std::string& expected = row.out.empty() ? row.in : row.out;
    EXPECT_EQ(write_json(*read), expected) << row.in;
    // What was written reads back as the same value.
    const auto again = read_json<R>(expected);
    ASSERT_TRUE(again.has_value()) << expected << "\n  " << again.error().display();
    EXPECT_TRUE(*again == *read) << expected;
  }
}

template <class R>
void expect_refusals(const std::vector<Refusal>& rows) {
  for (const Refusal& row : rows) {
    const auto read = read_json<R>(row.in);
    ASSERT_FALSE(read.has_value()) << row.in << " was read";
    EXPECT_NE(read.error().display().find(row.error), std::string::npos)
        << row.in << "\n  error: " << read.error().display() << "\n  wanted: " << row.error;
  }
}

}  // namespace joviad::protocol::testing
