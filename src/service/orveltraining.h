// Pieces of the "/orveltraining" route: the training file, the driver call and
// the production of the result record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/learner.h"
#include "common/result.h"
#include "modelscore/modelscore.h"
#include "service/drivers.h"
#include "stream/settings.h"

namespace service {

struct TrainingFile {
  kova::Status status;
  std::string path;    // "./kovadata/" + consumer id + ".csv"
  std::string depvar;  // the last "Dependentvariable" seen
};

// Writes the aligned rows of a training message (compact JSON) as the CSV
// training file of `consumerid`. A consumer id that is not a single file name
// is refused, so the file always stays inside "kovadata".
TrainingFile parsejson(const std::string& json, const std::string& consumerid);

struct Trained {
  kova::Status status;
  std::string record;  // the model information record (JSON text)
  std::string algokey, model_key;
};

// Classification when islogistic is not 0, else regression (streaming flag 1).
Trained orvelstarttraining(const std::string& depvar, const std::string& file, int64_t islogistic,
                           int64_t modelruns, int64_t deploy,
                           std::optional<modelscore::Metric> metric = std::nullopt,
                           const std::vector<std::string>& groups = {base::kDefaultGroup},
                           const base::LoadOptions& data = {}, const TrainingRun& run = {});

// The stream context appended to the record, with a random 30-character key.
struct ResultContext {
  std::string consumerid, producerid, consumefrom, produceto, companyname, brokers;
  int64_t islogistic = 0;
  std::string host, machine;
  int64_t modelruns = 0;
  int64_t partition = -1;  // the last partition that gave data
};

// The record without its closing brace, the context members written as JSON
// (texts escaped), "BytesWritten" (bytes up to the partition member) and the key.
std::string BuildResultText(const std::string& record, const ResultContext& ctx,
                            const std::string& key);

struct Produced {
  kova::Status status;
  std::string answer;  // the result text with "Partition" and "Offset" appended
};

// Produces the result text to `topic` with `key`. `delay` has no effect.
Produced orvelproducealgo(const std::string& topic, const std::string& result,
                          const std::string& brokerlist, int64_t enabletls, int64_t delay,
                          const std::string& key, const stream::StreamSettings& settings);

}  // namespace service
