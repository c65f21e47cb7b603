/*
 * Scores how alike two texts are: both lose their blanks, the first one's byte pairs are counted
 * in a map, and the second one's pairs then use up those counts.
 */
#include "peergroup/comparestrings.h"

#include <cstdint>
#include <unordered_map>

namespace comparestrings {
namespace {

std::string WithoutBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

uint16_t Bigram(const std::string& s, size_t i) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[i]) << 8 |
                               static_cast<unsigned char>(s[i + 1]));
}

}  // namespace

std::pair<std::string, std::string> removeSpaces(std::string_view a, std::string_view b) {
  return {WithoutBlanks(a), WithoutBlanks(b)};
}

float CompareTwoStrings(std::string_view first, std::string_view second) {
  auto [a, b] = removeSpaces(first, second);
  if (a.empty() && b.empty()) return 1;
  if (a.empty() || b.empty()) return 0;
  if (a == b) return 1;
  // A single byte forms no pair, and two such texts would make the total below zero.
  if (a.size() < 2 || b.size() < 2) return 0;

  std::unordered_map<uint16_t, int64_t> bigrams;
  for (size_t i = 0; i + 1 < a.size(); ++i) ++bigrams[Bigram(a, i)];
  int64_t intersection = 0;
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    auto it = bigrams.find(Bigram(b, i));
    if (it != bigrams.end() && it->second > 0) {
      // Using up a count lets a repeated pair match only as often as both texts hold it: "aaaa"
      // against "aa" shares one, giving 2 * 1 / (4 + 2 - 2) = 0.5.
      --it->second;
      ++intersection;
    }
  }
  // Single precision throughout, as the similarity is defined.
  float total = static_cast<float>(a.size() + b.size() - 2);
  return static_cast<float>(2 * intersection) / total;
}

}  // namespace comparestrings
