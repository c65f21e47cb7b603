#include <gtest/gtest.h>

#include "stream/streamread.h"

namespace {

// Topic data comes from outside: bytes that are not UTF-8 must not throw.
TEST(CompactSorted, InvalidUtf8IsReplacedNotThrown) {
  nlohmann::json j;
  j["a"] = std::string("x\xff", 2);
  std::string out;
  EXPECT_NO_THROW(out = stream::CompactSorted(j));
  EXPECT_EQ(out, "{\"a\":\"x\xEF\xBF\xBD\"}");
}

}  // namespace
