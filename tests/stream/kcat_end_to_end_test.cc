// End to end with an independent client: kcat puts a connector-style message on
// the input topic, "/orveltraining" trains from it, kcat reads the result back,
// and the model predicts through "/sarvopredict".
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/kafka_fixture.h"
#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string Kcat(const kovatest::MockKafka& k) {
  return "kcat -b " + k.bootstraps() + " -X api.version.request=false -X broker.version.fallback=1.0.0";
}

std::string Message(int rows, int slope) {
  json y = json::array(), x = json::array();
  for (int i = 1; i <= rows; ++i) {
    y.push_back(slope * i + 1);
    x.push_back(i);
  }
  json cols = {{{"Dependentvariable", "y"}, {"rows", std::to_string(rows)}, {"Values", y}},
               {{"Independentvariable", "x"}, {"rows", rows}, {"Values", x}}};
  return json{{"RowsAlignedData", {{{"Kafkakey", "k1"}, {"TrainingData", cols}}}}}.dump();
}

TEST(KcatEndToEnd, ConnectorMessageTrainsProducesAndPredicts) {
  kovatest::MockKafka kafka;
  kafka.CreateTopic("train_in", 3);
  kafka.CreateTopic("train_out", 1);
  kovatest::TempDir dir;
  dir.Write("first.json", Message(40, 2) + "\n");
  dir.Write("second.json", Message(40, -3) + "\n");
  // Partition 0 and 1 get data, partition 2 stays empty; only the first object counts.
  ASSERT_EQ(std::system((Kcat(kafka) + " -P -t train_in -p 0 -k conn " + dir.File("first.json")).c_str()), 0);
  ASSERT_EQ(std::system((Kcat(kafka) + " -P -t train_in -p 1 " + dir.File("second.json")).c_str()), 0);
  ASSERT_EQ(kafka.HighWatermark("train_in", 1), 1);

  std::string settings = kafka.WriteSettingsFile(dir.path());
  kovatest::KovaServer server(dir.path());
  auto r = server.Get("/orveltraining?consumefrom=train_in&produceto=train_out&orvelconfigfile=" + settings +
                      "&companyname=acme&consumerid=sensor&producerid=kova&modelruns=1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  json answer = json::parse(r->body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r->body << "\n" << server.Output();
  EXPECT_EQ(answer["Algokey"], "sensor_json");
  EXPECT_EQ(answer["ConsumeridFrom"], "sensor");
  EXPECT_EQ(answer["ConsumingFrom"], "train_in");
  EXPECT_EQ(answer["ProduceTo"], "train_out");
  EXPECT_EQ(answer["BrokerhostPort"], kafka.bootstraps());
  EXPECT_EQ(answer["KOVAHOST"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(answer["TrainingData_Partition"], 0);  // the partition whose rows trained
  EXPECT_EQ(answer["Partition"], 0);
  EXPECT_EQ(answer["Offset"], 0);
  const std::string key = answer["kafkakey"];
  EXPECT_EQ(key.size(), 30u);
  size_t cut = r->body.find(",\"BytesWritten\"");
  EXPECT_EQ(answer["BytesWritten"].get<size_t>(), cut);

  // The training file holds partition 0's rows only.
  std::ifstream csv(dir.File("kovadata/sensor.csv"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(csv, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines[0], "Date,y,x");
  EXPECT_EQ(lines[1].substr(10), ",3,1");

  // The produced record, read back by kcat: key, then the value.
  std::string read = Capture(Kcat(kafka) + " -C -t train_out -p 0 -o beginning -e -q -f '%k\\n%s\\n'");
  size_t nl = read.find('\n');
  ASSERT_NE(nl, std::string::npos) << read;
  EXPECT_EQ(read.substr(0, nl), key);
  std::string value = read.substr(nl + 1);
  if (!value.empty() && value.back() == '\n') value.pop_back();
  std::string body = r->body;
  EXPECT_EQ(value, body.substr(0, body.find(",\"Partition\":")) + "}");
  EXPECT_TRUE(json::parse(value, nullptr, false).is_object());

  // The model predicts: y = 2x + 1 at x = 10 is close to 21.
  auto p = server.Get("/sarvopredict?algokey=sensor_json&inputdata=10");
  ASSERT_TRUE(p);
  json pred = json::parse(p->body, nullptr, false);
  ASSERT_TRUE(pred.is_object()) << p->body;
  EXPECT_EQ(pred["Algokey"], "sensor_json");
  EXPECT_NEAR(pred["Sarvoprediction"].get<double>(), 21.0, 3.0);
}

}  // namespace
