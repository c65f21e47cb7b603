// Similarity of two texts by their byte bigrams.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace comparestrings {

// Dice coefficient of the byte bigrams of a and b after removing blanks:
// 2 * common / (bigrams(a) + bigrams(b)), in [0, 1].
float CompareTwoStrings(std::string_view a, std::string_view b);

// Both texts without their blanks.
std::pair<std::string, std::string> removeSpaces(std::string_view a, std::string_view b);

}  // namespace comparestrings
