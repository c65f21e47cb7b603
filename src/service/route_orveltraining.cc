// "/orveltraining": train from the newest connector message on a topic and
// produce the model record to another topic.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "service/route_handlers.h"
#include "service/drivers.h"
#include "service/orveltraining.h"
#include "service/query.h"
#include "service/stream_route.h"
#include "service/watch.h"
#include "stream/kafkaproducer.h"
#include "stream/randomkey.h"
#include "stream/streamread.h"

namespace service {
namespace {

using kova::log::Err;
using kova::log::Info;

// Trains a model on data taken from a Kafka topic and sends its record to another topic. The
// message is turned into a CSV file named after the consumer id, the training driver reads that
// file, and the record it returns is extended with where the data came from and where the result
// goes. The caller waits for all of it, and the answer is the produced record plus its partition
// and offset. The steps share one connection result, so reading and producing use the same brokers
// and settings.
constexpr const char* kInvalidConsumer = "{\"ERROR\":\"KOVA invalid consumerid.\"}";
constexpr const char* kNoFile =
    "{\"ERROR\":\"KOVA cannot create file for training. Minimum size of dataset is 30 rows.\"}";
constexpr const char* kNoWrite = "{\"ERROR\":\"Cannot write to Kafka\"}";

// Gives the text its quotes and JSON escapes, so a name holding a quote or backslash does not
// break the record built by hand below.
std::string Quote(const std::string& s) { return nlohmann::json(s).dump(); }

// Shortest plain decimal that reads back to the same double.
std::string PlainNumber(double v) {
  // Fixed notation writes out every zero: 1e21 becomes a 1 with 21 zeros, and the largest double
  // takes 309 digits, which 512 characters hold.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return nlohmann::json(v).dump();
  return std::string(buf, r.ptr);
}

// The text of a JSON value as a CSV cell: 1e3 gives "1000", true gives "true", null an empty cell,
// and an array or object its compact JSON.
std::string ValueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return PlainNumber(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "";
  return v.dump();
}

int64_t RowCount(const nlohmann::json& v) {
  std::string s = ValueText(v);
  int64_t n = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars does not accept a leading plus, so it is skipped by hand.
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, n);
  // The whole text must be a number: "30", "+30" and 30.0 give 30, while "30 rows" and an empty
  // text give 0, which leaves the file with a header only.
  if (r.ec != std::errc() || r.ptr != e || s.empty()) return 0;
  return n;
}

std::string CsvField(const std::string& f) {
  // Separators, quotes, line breaks and a leading space force quoting; other text stays as it is.
  bool quote = f.find_first_of(",\"\r\n") != std::string::npos ||
               (!f.empty() && std::isspace(static_cast<unsigned char>(f[0])));
  if (!quote) return f;
  std::string out = "\"";
  for (char c : f) {
    // A quote inside a quoted field is doubled, so a"b,c is written as "a""b,c".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Local time, in the thread-safe form, because requests may run at the same time.
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%m/%d/%Y", &tm);
  return buf;
}

// "TrainingData" as a list of column objects: an array, or a string holding one.
nlohmann::json Columns(const nlohmann::json& element) {
  if (!element.is_object() || !element.contains("TrainingData")) return nlohmann::json::array();
  const nlohmann::json& td = element["TrainingData"];
  if (td.is_array()) return td;
  if (td.is_string()) {
    // With false as the third argument a syntax error gives a discarded value instead of an
    // exception; it is no array, so the result is the empty list.
    auto parsed = nlohmann::json::parse(td.get<std::string>(), nullptr, false);
    if (parsed.is_array()) return parsed;
  }
  return nlohmann::json::array();
}

// Matches only names stored as strings, letter for letter.
bool NameIs(const nlohmann::json& col, const char* key, const std::string& name) {
  return col.is_object() && col.contains(key) && col[key].is_string() &&
         col[key].get<std::string>() == name;
}

// write may take only part of the data, so the loop goes on from where it stopped until nothing is
// left. An interrupted call is simply tried again.
kova::Status WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kova::MakeError(std::strerror(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return kova::Status::Ok();
}

std::string MachineName() {
  // The buffer starts zeroed and its last byte is kept back, so the name ends in a zero even when
  // it is cut short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// Builds the whole CSV in memory and writes it in one go. The file is opened before the JSON is
// looked at, so a directory or name problem is reported first. On failure status holds the reason
// and path stays empty.
TrainingFile parsejson(const std::string& json, const std::string& consumerid) {
  TrainingFile out;
  const std::string path = "./kovadata/" + consumerid + ".csv";
  kova::Status dir = kova::files::EnsureDir("kovadata");
  int fd = -1;
  std::string open_error;
  // The name is checked before open, so a consumer id that is no plain file name creates nothing.
  if (!kova::files::IsSafeName(consumerid)) {
    open_error = "invalid consumer id \"" + consumerid + "\": it must be a plain file name";
  } else if (!dir.ok()) {
    open_error = dir.message();
  } else {
    // The file of an earlier run with the same consumer id is emptied and used again.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) open_error = "open " + path + ": " + std::strerror(errno);
  }
  Info("parsejson");
  if (fd < 0) {
    Err("parsejson - " + open_error);
    out.status = kova::MakeError(open_error);
    return out;
  }

  // A document that does not parse, or lacks the "RowsAlignedData" array, gives no columns; the
  // file then holds just the "Date" header.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  // The column objects of every element, read once for the header and the values.
  std::vector<nlohmann::json> element_columns;
  if (doc.is_object() && doc.contains("RowsAlignedData") && doc["RowsAlignedData"].is_array()) {
    for (const auto& el : doc["RowsAlignedData"]) element_columns.push_back(Columns(el));
  }

  // Place 0 belongs to the date, which does not come from the message; this is why the loops over
  // header values start at 1.
  std::vector<std::string> header = {"Date"};
  int64_t rows = 0;
  for (const auto& cols : element_columns) {
    for (const auto& col : cols) {
      if (!col.is_object()) continue;
      if (col.contains("Dependentvariable")) {
        std::string name = ValueText(col["Dependentvariable"]);
        header.push_back(name);
        // If several columns are marked dependent, each gets a header but the last one is the
        // variable to predict.
        out.depvar = name;
      }
      if (col.contains("Independentvariable")) header.push_back(ValueText(col["Independentvariable"]));
      // One count serves the whole file, and the last one found wins.
      if (col.contains("rows")) rows = RowCount(col["rows"]);
    }
  }

  // Each column's name followed by its values, in header order, per element.
  std::vector<std::string> flat;
  // For y with 1, 2 and x with 5, 6 the list becomes y, 1, 2, x, 5, 6. The name in front marks
  // where a column begins, so a value is found by its distance from the name.
  for (const auto& cols : element_columns) {
    for (size_t h = 1; h < header.size(); ++h) {
      for (const auto& col : cols) {
        if (!NameIs(col, "Dependentvariable", header[h]) &&
            !NameIs(col, "Independentvariable", header[h])) {
          continue;
        }
        flat.push_back(header[h]);
        if (col.contains("Values") && col["Values"].is_array()) {
          for (const auto& v : col["Values"]) flat.push_back(ValueText(v));
        }
        // Within one element only the first column of a name is taken.
        break;
      }
    }
  }
  // SIZE_MAX marks a header with no column in the list. In the example above y begins at 0 and x
  // at 3, so the first value of x is at 3 + 0 + 1 = 4, which is 5.
  std::vector<size_t> first(header.size(), SIZE_MAX);
  for (size_t h = 1; h < header.size(); ++h) {
    for (size_t i = 0; i < flat.size(); ++i) {
      if (flat[i] == header[h]) {
        first[h] = i;
        break;
      }
    }
  }

  std::string text;
  for (size_t h = 0; h < header.size(); ++h) {
    if (h) text += ',';
    text += CsvField(header[h]);
  }
  text += '\n';
  // Taken once before the loop, so every row has the same date even when midnight passes.
  const std::string date = Today();
  for (int64_t i = 0; i < rows; ++i) {
    text += CsvField(date);
    for (size_t h = 1; h < header.size(); ++h) {
      text += ',';
      // A column shorter than the row count has no value here: the field stays empty.
      size_t at = first[h] == SIZE_MAX ? SIZE_MAX : first[h] + static_cast<size_t>(i) + 1;
      if (at < flat.size()) text += CsvField(flat[at]);
    }
    text += '\n';
  }
  kova::Status written = WriteAll(fd, text);
  // close runs even after a failed write, so the descriptor is not leaked. Its own error counts
  // only if the write went well, which keeps the first cause.
  if (::close(fd) != 0 && written.ok()) written = kova::MakeError(std::strerror(errno));
  if (!written.ok()) {
    Err("parsejson - " + written.message());
    out.status = written;
    return out;
  }
  // Set only now, so a path in the result means the file was written and closed without an error.
  out.path = path;
  return out;
}

Trained orvelstarttraining(const std::string& depvar, const std::string& file, int64_t islogistic,
                           int64_t modelruns, int64_t deploy,
                           std::optional<modelscore::Metric> metric,
                           const std::vector<std::string>& groups,
                           const base::LoadOptions& data, const TrainingRun& run) {
  writelogs::Writekovalogs("ORVEL initiated training");
  Info("orvelstarttraining");
  // islogistic picks the driver and also the metric used when none was given: accuracy for
  // classification, kFa otherwise.
  base::DriverResult r =
      islogistic != 0
          ? dotraininglogistic(file, depvar, static_cast<int>(modelruns), static_cast<int>(deploy),
                               "", "", metric.value_or(modelscore::Metric::kAccuracy), groups, data, run)
          : doallxptraining(file, depvar, static_cast<int>(modelruns), static_cast<int>(deploy),
                            "", "", 1, metric.value_or(modelscore::Metric::kFa), groups, data, run);
  return Trained{r.status, r.json, r.algokey, r.model_key};
}

// Extends the record by text, not by parsing it, so the fields the training wrote keep their order
// and number format.
std::string BuildResultText(const std::string& record, const ResultContext& ctx,
                            const std::string& key) {
  std::string t = record;
  size_t brace = t.rfind('}');
  // The last brace closes the outer object. Cutting there turns {"a":1} into {"a":1 so that more
  // members can follow, and a new brace is added at the end.
  if (brace != std::string::npos) t.erase(brace);
  t += ",\"ConsumeridFrom\":" + Quote(ctx.consumerid);
  t += ",\"Producerid\":" + Quote(ctx.producerid);
  t += ",\"ConsumingFrom\":" + Quote(ctx.consumefrom);
  t += ",\"ProduceTo\":" + Quote(ctx.produceto);
  t += ",\"Companyname\":" + Quote(ctx.companyname);
  t += ",\"BrokerhostPort\":" + Quote(ctx.brokers);
  t += ",\"Islogistic\":" + std::to_string(ctx.islogistic);
  t += ",\"KOVAHOST\":" + Quote(ctx.host);
  t += ",\"KOVAMACHINENAME\":" + Quote(ctx.machine);
  t += ",\"Modelruns\":" + std::to_string(ctx.modelruns);
  t += ",\"TrainingData_Partition\":" + std::to_string(ctx.partition);
  // The length is taken before this member, the key and the closing brace are added, because the
  // number cannot count its own digits.
  const size_t bytes = t.size();
  t += ",\"BytesWritten\":" + std::to_string(bytes);
  t += ",\"kafkakey\":" + Quote(key);
  t += "}";
  return t;
}

Produced orvelproducealgo(const std::string& topic, const std::string& result,
                          const std::string& brokerlist, int64_t enabletls, int64_t /*delay*/,
                          const std::string& key, const stream::StreamSettings& settings) {
  Info("orvelproducealgo Writing to Kafka - " + topic);
  if (enabletls == 1) Info("orvelproducealgo SSL/TLS enabled");
  Produced out;
  auto p = kafkaproducer::Startproducer(stream::SplitBrokers(brokerlist),
                                        stream::getsaslconfig(enabletls, settings), topic, result,
                                        key);
  // A failed send leaves answer empty and hands the reason to the caller.
  if (!p.status.ok()) {
    Err("orvelproducealgo: " + p.status.message());
    out.status = p.status;
    return out;
  }
  Info("orvelproducealgo Results produced to Topic=" + topic + ", Partition=" + p.partition +
       ", Offset=" + p.offset);
  // Partition and offset are known only after the send, so they are in the answer but not in the
  // message itself. {"a":1} at partition 0, offset 7 becomes {"a":1,"Partition":0,"Offset":7}. The
  // test for empty keeps size() - 1 from wrapping round.
  out.answer = result.substr(0, result.empty() ? 0 : result.size() - 1) +
               ",\"Partition\":" + p.partition + ",\"Offset\":" + p.offset + "}";
  return out;
}

// The order keeps cheap refusals first: parameters, then names, then the connection, and only
// after these the read, the training and the send.
void RouteHandlers::orveltraining(const Request& req, Response& res) {
  Info("orveltraining");
  std::string brokerhost, consumefrom, produceto, consumerid, producerid, companyname,
      orvelconfigfile, metric_text, learners, budget_text, seed_text, idcolumn, ignore, split;
  // These values hold for numbers the request leaves out.
  int64_t brokerport = 0, islogistic = 0, modelruns = 0, enabletls = 0, deploy = 0,
          partition = -1, numpartition = 3, delay = 100, offset = -1;
  if (!Decode(req, res,
              {{"brokerhost", &brokerhost},
               {"brokerport", &brokerport},
               {"consumefrom", &consumefrom},
               {"produceto", &produceto},
               {"consumerid", &consumerid},
               {"producerid", &producerid},
               {"companyname", &companyname},
               {"islogistic", &islogistic},
               {"modelruns", &modelruns},
               {"enabletls", &enabletls},
               {"deploy", &deploy},
               {"partition", &partition},
               {"numpartition", &numpartition},
               {"delay", &delay},
               {"orvelconfigfile", &orvelconfigfile},
               {"offset", &offset},
               {"metric", &metric_text},
               {"learners", &learners},
               {"timebudget", &budget_text},
               {"seed", &seed_text},
               {"idcolumn", &idcolumn},
               {"ignore", &ignore},
               {"split", &split}})) {
    return;
  }
  // An unknown choice metric, learner group or a bad budget or seed is refused before any work.
  auto metric = ChoiceMetric(metric_text, islogistic != 0, res, "orveltraining");
  if (!metric) return;
  auto groups = LearnerGroupsFor(learners, res, "orveltraining");
  if (!groups) return;
  std::optional<base::TimeBudget> budget;
  if (!ReadTimeBudget(budget_text, budget, res, "orveltraining")) return;
  std::optional<uint64_t> seed;
  if (!ReadSeed(seed_text, seed, res, "orveltraining")) return;
  auto data = ParseDataOptions(idcolumn, ignore, split, seed);
  if (!data.ok()) {
    res.status = 400;
    res.set_content(data.message() + "\n", "text/plain; charset=utf-8");
    Err("orveltraining - " + data.message());
    return;
  }
  // From here on the lambda's errors are JSON bodies under status 200, unlike the 400 above, so a
  // client has to look for the error member.
  res.status = 200;
  auto answer = [&res](const std::string& body) {
    res.set_content(body, "text/plain; charset=utf-8");
  };

  if (!RequiredGiven(res, "orveltraining", {&consumefrom, &produceto, &orvelconfigfile,
                                             &companyname, &consumerid, &producerid})) {
    return;
  }
  // The consumer id names the training file; it must not lead out of "kovadata".
  if (!kova::files::IsSafeName(consumerid)) {
    Err("orveltraining Invalid consumerid");
    answer(kInvalidConsumer);
    return;
  }
  // The result is needed to the end: its partitions for reading, its brokers and settings again
  // for producing.
  Connection c = Connect("orveltraining", {brokerhost, brokerport, orvelconfigfile, enabletls,
                                            partition, numpartition},
                         res, consumefrom);
  if (!c.ok) return;
  Info("orveltraining KOVA will consume from partition(s):");
  kova::log::Out(stream::FormatPartitionList(c.partitions) + "\n");

  TopicObject topic = ReadTopicObject("orveltraining", c, consumefrom, consumerid, enabletls,
                                      offset);
  if (!topic.ok) {
    // An empty topic and a message that is not usable JSON get different texts, so the client can
    // tell waiting for data from bad data.
    answer(topic.no_data
               ? kova::json::ErrorObject(kStreamNoData)
               : kova::json::ErrorObject("KOVA cannot parse the json in topic:" + consumefrom));
    return;
  }
  TrainingFile file = parsejson(topic.json, consumerid);
  if (!file.status.ok()) {
    // The client gets one fixed text for any file problem; the actual reason is in the log line
    // parsejson wrote.
    answer(kNoFile);
    Err("orveltraining KOVA cannot create file for training. Minimum size of dataset is 30 rows");
    return;
  }
  // Made only now because the job shows the file and the dependent variable, which are not known
  // before the message has been read.
  TrainingWatch watch(jobs(), "orveltraining", file.path, file.depvar);
  metrics::Trainings::Scope counted(serving().trainings);
  // Runs in this request's thread, so the client waits for the training, unlike with consoletrain.
  Trained trained =
      orvelstarttraining(file.depvar, file.path, islogistic, modelruns, deploy, *metric, *groups,
                         *data, TrainingRun{&watch, BudgetOf(budget), seed});
  counted.Finish(trained.status.ok());
  watch.Finish({trained.status, trained.record, trained.algokey, trained.model_key});
  if (!trained.status.ok()) {
    Err("orveltraining " + trained.status.message());
    return;
  }

  // The same key goes into the record as "kafkakey" and is handed to the producer, so a consumer
  // can match the two.
  const std::string key = randomkey::GenerateRandomStringConsumer(30);
  ResultContext ctx;
  ctx.consumerid = consumerid;
  ctx.producerid = producerid;
  ctx.consumefrom = consumefrom;
  ctx.produceto = produceto;
  ctx.companyname = companyname;
  ctx.brokers = c.brokers;
  ctx.islogistic = islogistic;
  ctx.host = req.get_header_value("Host");
  ctx.machine = MachineName();
  ctx.modelruns = modelruns;
  // Where the training data came from, as the read reported it, not the partition the request
  // asked for.
  ctx.partition = topic.data_partition;
  const std::string result = BuildResultText(trained.record, ctx, key);

  Produced produced =
      orvelproducealgo(produceto, result, c.brokers, enabletls, delay, key, c.settings);
  // The training itself has finished by now, so this error means only that the result did not
  // reach the topic.
  if (!produced.status.ok()) {
    Err("orveltraining - " + produced.status.message());
    answer(kNoWrite);
    return;
  }
  answer(produced.answer);
  Info("orveltraining Algo file - " + produced.answer);
}

}  // namespace service
