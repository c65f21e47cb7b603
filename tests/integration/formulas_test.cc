// The formula learner group through the real binary: trained on a noise-free law, it
// predicts from its sealed file and /explain lists its front and the formula.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;
using Json = nlohmann::ordered_json;

// Both the training targets and the expected predictions come from this function, so they cannot
// drift apart. The divisor must not be zero; the inputs made below are at least 1.
double Law(double x1, double x2, double x3) { return x1 * x2 / x3; }

// Inputs in [1, 5) by a fixed lattice; the target is the law, without noise.
std::string LawCsv(int rows) {
  std::ostringstream os;
  // Seventeen significant digits bring a double back unchanged. The default of six would add
  // rounding noise to the data, and the chosen formula could then miss the error bound of 1e-9.
  os.precision(17);
  os << "Id,x1,x2,x3,y\n";
  for (int i = 0; i < rows; ++i) {
    // The remainder lies in [0, 1) and is stretched to [1, 5). Row 0 gives x1 = 1, x2 = 2.2 and x3
    // = 3.8, so y is about 0.579. No random source is involved, so each run trains on the same
    // rows.
    const double x1 = 1 + 4 * std::fmod(0.6180339887 * i, 1.0);
    const double x2 = 1 + 4 * std::fmod(0.7548776662 * i + 0.3, 1.0);
    const double x3 = 1 + 4 * std::fmod(0.5698402910 * i + 0.7, 1.0);
    os << i << "," << x1 << "," << x2 << "," << x3 << "," << Law(x1, x2, x3) << "\n";
  }
  return os.str();
}

// A missing answer yields a null value and a malformed one a discarded value, without an
// exception. Callers catch both by testing is_object().
Json JsonOf(const httplib::Result& r) {
  EXPECT_TRUE(r);
  return r ? Json::parse(r->body, nullptr, false) : Json();
}

class FormulasTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.Write("lab.csv", LawCsv(240)); }
  TempDir dir_;
};

TEST_F(FormulasTest, FindsTheLawPredictsAndExplainsItsFront) {
  KovaServer server(dir_.path());
  auto trained = server.Get("/training?csvfile=" + dir_.File("lab.csv") +
                            "&depvar=y&modelruns=1&learners=formulas&seed=7");
  ASSERT_TRUE(trained);
  // The training answer has a line of text before the record, so the JSON starts after the first
  // line break.
  const auto nl = trained->body.find('\n');
  ASSERT_NE(nl, std::string::npos) << trained->body;
  Json rec = Json::parse(trained->body.substr(nl + 1), nullptr, false);
  ASSERT_TRUE(rec.is_object()) << trained->body;
  EXPECT_EQ(rec["Algo"], "lab_jsonfm");

  struct Point {
    std::string input;
    double want;
  };
  // The wanted values are 1.5, 2.8125 and 112. The last point lies outside the training range of
  // [1, 5), where a formula that merely fits the rows would be far off. Rounding 2.8125 to three
  // decimals already costs 0.0005, hence the tolerance of 6e-4.
  const Point points[] = {{"2,3,4", Law(2, 3, 4)}, {"4.5,1.25,2", Law(4.5, 1.25, 2)}, {"7,8,0.5", Law(7, 8, 0.5)}};
  for (const Point& p : points) {
    Json ans = JsonOf(server.Get("/sarvopredict?algokey=lab_json&inputdata=" + p.input));
    ASSERT_TRUE(ans.is_object());
    EXPECT_EQ(ans["Algo"], "lab_jsonfm");
    // The route answers three decimals.
    EXPECT_NEAR(ans["Sarvoprediction"].get<double>(), p.want, 6e-4) << p.input;
  }

  // The chosen formula and its candidate's page say the same.
  for (const std::string query : {"/explain?algokey=lab_json", "/explain?algokey=lab_json&model=lab_jsonfm"}) {
    Json e = JsonOf(server.Get(query));
    ASSERT_TRUE(e.is_object()) << query;
    const Json& m = e["Model"];
    EXPECT_EQ(m["Kind"], "formulas") << e.dump();
    EXPECT_EQ(m["Formula"], "x1*x2/x3");
    EXPECT_EQ(m["Python"], "x1*x2/x3");
    EXPECT_EQ(m["C"], "x1*x2/x3");
    EXPECT_EQ(m["Latex"], "\\frac{x_{1} x_{2}}{x_{3}}");
    ASSERT_TRUE(m["Front"].is_array());
    ASSERT_GE(m["Front"].size(), 2u);
    int chosen = 0;
    size_t last_size = 0;
    double last_error = 1e300;
    // Sizes must grow strictly from entry to entry, which also rules out two entries of one size.
    // Starting from 0 makes the first size at least 1.
    for (const Json& f : m["Front"]) {
      EXPECT_GT(f["Size"].get<size_t>(), last_size);
      EXPECT_FALSE(f["Formula"].get<std::string>().empty());
      for (const char* k : {"Python", "C", "Latex", "Error"}) EXPECT_TRUE(f.contains(k)) << k;
      last_size = f["Size"];
      last_error = std::min(last_error, f["Error"].get<double>());
      if (f["Chosen"] == true) {
        ++chosen;
        EXPECT_EQ(f["Formula"], m["Formula"]);
        EXPECT_LT(f["Error"].get<double>(), 1e-9);
      }
    }
    // Exactly one entry may carry the mark, otherwise the formula shown for the model would be
    // ambiguous.
    EXPECT_EQ(chosen, 1);
  }
}

// The same seed trains the same front.
TEST_F(FormulasTest, SameSeedSameFront) {
  KovaServer server(dir_.path());
  std::vector<std::string> fronts;
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(server.Get("/training?csvfile=" + dir_.File("lab.csv") +
                           "&depvar=y&modelruns=2&learners=formulas&seed=11"));
    Json e = JsonOf(server.Get("/explain?algokey=lab_json"));
    ASSERT_TRUE(e.is_object());
    fronts.push_back(e["Model"]["Front"].dump());
  }
  // The fronts are compared as dumped text, so the order of entries and each printed digit must
  // match, not just the formulas.
  EXPECT_EQ(fronts[0], fronts[1]);
}

}  // namespace
