// The training file read into rows and columns and split into training and test rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/columns.h"
#include "common/result.h"

namespace base {

using Rows = std::vector<std::vector<double>>;
using Cols = std::vector<std::vector<double>>;

struct Dataset {
  Rows xall;                            // every data row's features
  Cols XCols;                           // feature columns, training rows
  std::vector<double> yall;             // every data row's dependent value
  Rows XTrain;
  std::vector<double> YTrain;
  Rows XTest;
  Cols XTestCols;                       // feature columns, test rows
  std::vector<double> YTest;
  std::vector<std::string> labels;      // header names but the dependent one (identifier first)
  std::vector<std::string> thedates;    // first-column identifier of every data row
  // The inputs as a prediction sends them and how they became the feature columns;
  // empty when they are the feature columns (numbers without a blank).
  InputSchema schema;
  // Classification of two labels other than 0 and 1 (texts or numbers): the labels as
  // written, class 0 first, so yall holds 0 and 1; empty for a 0/1 target.
  std::vector<std::string> classes;
};

// How the training file's columns and rows are taken (request keys "idcolumn",
// "ignore", "split"). The defaults read the file as always: first column the row
// identifier, every other column but the target an input, the last rows the test rows.
enum class SplitKind { kTail, kShuffle, kStratified };

struct LoadOptions {
  std::string idcolumn = "first";    // "first", "none" or a column's name
  std::vector<std::string> ignore;   // columns that are neither inputs nor identifier
  SplitKind split = SplitKind::kTail;
  uint64_t split_seed = 0;           // draws the shuffled and stratified splits
  bool classify = false;             // stratified splits need classes
  bool IsDefault() const { return idcolumn == "first" && ignore.empty() && split == SplitKind::kTail; }
};

// The name "Fieldnames" gives the identifier of a file read with idcolumn=none: its
// rows are numbered from 1.
inline constexpr const char* kRowNumberName = "row";

// The request texts "tail", "shuffle" and "stratified"; empty text gives tail.
kova::Result<SplitKind> ParseSplit(const std::string& text);

// Setting: the largest training file accepted, in bytes.
inline constexpr const char* kTrainingFileLimitEnv = "KOVA_MAX_TRAINING_FILE_BYTES";
inline constexpr uint64_t kDefaultTrainingFileLimit = uint64_t{1} << 30;
uint64_t TrainingFileLimit();

// Reads and splits a training CSV; on error every part of the dataset is empty.
// Only a regular file within the size limit, named in UTF-8 without NUL, is read.
// Separator from the header (',' ';' or tab); missing cells ("", "NA", "N/A", "NaN",
// "null", "?") of inputs take the training rows' mean of their column, rows with a
// missing target are left out (both logged).
kova::Result<Dataset> LoadDataFromCSVCol(const std::string& filepath, const std::string& depvar,
                                         double split, const LoadOptions& options = {});

// Writes the test-results file: labels + "Actuals" + "Predicted", one record per row.
kova::Status SaveDataToCSVCol(const std::string& filepath, const Rows& x,
                              const std::vector<double>& y, const std::vector<double>& ypred,
                              bool highPrecision, const std::vector<std::string>& labels,
                              const std::vector<std::string>& thedates);

std::vector<double> Flatten(const Rows& xarr);

// The load as the training drivers need it: besides the load's own failures, a file
// whose rows cannot give both training and test rows is refused. Errors name the file.
kova::Result<Dataset> LoadTrainingData(const std::string& filepath, const std::string& depvar,
                                       double split, const LoadOptions& options = {});

// The training rows of `data` split again, drawn with `seed` (by class when `classify`):
// the first `fit_fraction` as the training part, the rest as the test part, so a
// choice made on its test part never looks at `data`'s test rows.
Dataset HoldOutOfTraining(const Dataset& data, double fit_fraction, bool classify,
                          uint64_t seed);

// A cell that stands for a missing value.
bool IsMissingCell(std::string_view cell);

}  // namespace base
