// Seals a boosting model of programs with a fixed number of rounds and writes its
// description file, so the serving benchmark has one of known size to predict from.
//   kova_boosting_model <csv> <target> <rounds> <algokey>
// Prints the number of rounds kept.
#include <cstdlib>
#include <iostream>

#include "base/dataset.h"
#include "common/json.h"
#include "registry/description.h"
#include "symreg/adaptor.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: kova_boosting_model <csv> <target> <rounds> <algokey>\n";
    return 2;
  }
  const std::string csv = argv[1], target = argv[2], algokey = argv[4];
  const unsigned rounds = static_cast<unsigned>(std::atoi(argv[3]));
  auto data = base::LoadDataFromCSVCol(csv, target, 0.75);
  if (!data.ok()) {
    std::cerr << data.message() << "\n";
    return 1;
  }
  symreg::BoostingSettings cmd;
  cmd.parsimonyCoeff = 0.0005;
  cmd.pConst = 0.3;
  cmd.pFull = 0.5;
  cmd.pLeaf = 0.3;
  cmd.popSize = 30;
  cmd.nGenerations = 10;
  cmd.pHoistMut = cmd.pSubtreeMut = cmd.pPointMut = 0.1;
  cmd.pointMutRate = 0.3;
  cmd.pSubtreeCross = 0.5;
  cmd.nRounds = rounds;
  cmd.nEarlyStoppingRounds = rounds + 1;  // keep every round
  cmd.useBestRounds = false;
  cmd.learningRate = 0.1;
  cmd.seed = 7;
  auto done = cmd.FitBoosting(csv, target, data->XCols, data->YTrain, data->XTestCols, data->YTest);
  if (!done.ok()) {
    std::cerr << done.message() << "\n";
    return 1;
  }
  const std::string model_key = algokey + "gb";
  if (auto st = symreg::writeGradientBoosting(*done->model, csv, model_key); !st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  kova::json::Json rec;
  rec["Algokey"] = algokey;
  rec["Algo"] = model_key;
  rec["DependentVariable"] = target;
  rec["Forecastaccuracy"] = done->accuracy;
  rec["Filename"] = csv;
  rec["Deployed"] = 0;
  if (auto st = registry::WriteInfoFile(algokey, kova::json::DumpIndented(rec)); !st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  std::cout << done->model->Programs.size() << "\n";
  return 0;
}
