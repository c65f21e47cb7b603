// Small text helpers shared by the flags readers and the scorer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "peergroup/peergroupanalysis.h"

namespace peergroupanalysis {

std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
using kova::Split;
// The part after the first op, up to the next op.
std::string ValueAfter(std::string_view element, char op);
// list[i], or an empty text past the end.
const std::string& At(const std::vector<std::string>& list, size_t i);
// One-line diagnostic dump of a flags table.
std::string DumpFlags(const FlagsTable& flags);

}  // namespace peergroupanalysis
