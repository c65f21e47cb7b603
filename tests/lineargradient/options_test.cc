/*
 * Checks how learner options are read from a list of words: the defaults, the accepted spellings,
 * where reading stops and the messages for bad values. ReadLearnerOptions also takes the dependent
 * variable and the number of model runs from its caller and uses them when the list does not set
 * them. The last test covers the list taken from the running process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lineargradient/lineargradient.h"

namespace {

using lineargradient::ReadLearnerOptions;

TEST(LearnerOptionsTest, DefaultsFollowTheCallAndTheServiceCommandLine) {
  // No option takes effect in any of these lists. The first word without a dash ends the reading,
  // so the 5 after "localhost" is ignored and 800 stays.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"localhost", "8000"}, {"help"}, {"localhost", "-iteration_number=5"}}) {
    auto c = ReadLearnerOptions(args, "Sales", 7);
    ASSERT_TRUE(c.ok()) << c.message();
    EXPECT_EQ(c->TrainingFileName, "");
    EXPECT_EQ(c->PredictionFileName, "");
    EXPECT_DOUBLE_EQ(c->Alpha, 1.09995);
    EXPECT_EQ(c->NumberIteration, 800);
    EXPECT_FALSE(c->PrintCostFunction);
    EXPECT_EQ(c->Depvar, "Sales");
    EXPECT_EQ(c->Modelruns, 7);
    EXPECT_EQ(c->Isdeploy, 0);
  }
}

TEST(LearnerOptionsTest, ReadsEveryForm) {
  // One or two dashes are equal, a value follows "=" or is the next word, and a bare boolean means
  // true. The unknown --gtest_filter is passed over, not refused.
  auto c = ReadLearnerOptions(
      {"-iteration_number=50", "--alpha_value=0.5", "-print_cost_function", "-depvar", "Wind",
       "-modelruns=3", "--isdeploy", "1", "-prediction_file_path=p.csv", "--gtest_filter=x",
       "localhost", "-iteration_number=9"},
      "Sales", 7);
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->NumberIteration, 50);  // reading stopped at "localhost"
  EXPECT_DOUBLE_EQ(c->Alpha, 0.5);
  EXPECT_TRUE(c->PrintCostFunction);
  EXPECT_EQ(c->Depvar, "Wind");
  EXPECT_EQ(c->Modelruns, 3);
  EXPECT_EQ(c->Isdeploy, 1);
  EXPECT_EQ(c->PredictionFileName, "p.csv");

  // The later of two settings wins, and F is read as false.
  auto off = ReadLearnerOptions({"-print_cost_function=true", "-print_cost_function=F"}, "", 1);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->PrintCostFunction);

  auto stop = ReadLearnerOptions({"--", "-iteration_number=9"}, "", 1);
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(stop->NumberIteration, 800);
}

TEST(LearnerOptionsTest, RefusesUnreadableValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Values are read strictly: a leading space or "yes" is an error, not a guess.
  const std::vector<Case> cases = {
      {{"-iteration_number=many"}, "invalid value \"many\" for option -iteration_number"},
      {{"-alpha_value= 0.5"}, "invalid value \" 0.5\" for option -alpha_value"},
      {{"-print_cost_function=yes"}, "invalid value \"yes\" for option -print_cost_function"},
      {{"-iteration_number"}, "option needs an argument: -iteration_number"},
      {{"---x"}, "bad option syntax: ---x"},
  };
  for (const auto& c : cases) {
    auto r = ReadLearnerOptions(c.args, "", 1);
    ASSERT_FALSE(r.ok()) << c.args[0];
    EXPECT_EQ(r.message(), c.error);
  }
  // Help comes back as a failed result whose message is the usage text.
  auto help = ReadLearnerOptions({"-help"}, "", 1);
  ASSERT_FALSE(help.ok());
  EXPECT_NE(help.message().find("-alpha_value\tgradient step"), std::string::npos);
}

TEST(LearnerOptionsTest, ProcessArgumentsLeaveOutTheProgram) {
  // A program path has no leading dash, so if it stayed in the list it would end the reading at
  // once, as "localhost" does above.
  auto args = lineargradient::ProcessArgs();
  for (const auto& a : args) EXPECT_EQ(a.find("lineargradient_tests"), std::string::npos) << a;
}

}  // namespace
