#include "peergroup/comparestrings.h"

#include <gtest/gtest.h>

namespace {

TEST(CompareTwoStrings, KnownSimilarities) {
  struct Case {
    const char* a;
    const char* b;
    float want;
  };
  const Case cases[] = {
      {"NIGHT", "NACHT", 0.25f},  // one common bigram HT: 2*1/(5+5-2)
      {"A B", "AB", 1.0f},        // blanks removed, then equal
      {"A", "A", 1.0f},           // equal short texts
      {"A", "B", 0.0f},           // too short for a bigram
      {"", "", 1.0f},             // both empty
      {"  ", "AB", 0.0f},         // one empty after removing blanks
      {"AB", "", 0.0f},
      {"AA", "AAA", 2.0f / 3},    // bigram AA taken once from the multiset
      {"ABAB", "AB", 0.5f},       // 2*1/(4+2-2)
      {"JOHN_SMITH", "JOHN_SMITH", 1.0f},
      {"ab", "AB", 0.0f},         // bytes, case matters
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(comparestrings::CompareTwoStrings(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_FLOAT_EQ(comparestrings::CompareTwoStrings(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(CompareTwoStrings, RemoveSpacesDropsOnlyBlanks) {
  auto [a, b] = comparestrings::removeSpaces(" a b\tc ", "x y");
  EXPECT_EQ(a, "ab\tc");
  EXPECT_EQ(b, "xy");
}

}  // namespace
