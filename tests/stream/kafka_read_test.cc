// Reading and producing against the in-process mock cluster.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "stream/interrupt.h"
#include "stream/kafkaconsumer.h"
#include "stream/kafkaproducer.h"
#include "stream/randomkey.h"
#include "stream/reading.h"
#include "stream/streamread.h"
#include "support/kafka_fixture.h"
#include "support/kova_server.h"

namespace {

using kovatest::MockKafka;

// One mock cluster serves the whole suite, so its state outlives a single test. Tests stay apart
// through their topic names, and anything changed on the cluster itself must be put back.
class KafkaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kafka_ = new MockKafka(); }
  static void TearDownTestSuite() {
    delete kafka_;
    kafka_ = nullptr;
  }
  // A fresh topic name per test so tests never see each other's messages.
  std::string Topic(int partitions) {
    // The name comes from the running test, so this works only inside one. A second call in the
    // same test returns the same topic name, not another topic.
    std::string t = std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    kafka_->CreateTopic(t, partitions);
    return t;
  }
  static MockKafka* kafka_;
  stream::StreamSettings none_;
};
MockKafka* KafkaTest::kafka_ = nullptr;

TEST_F(KafkaTest, LastOffsetIsHighWaterMark) {
  std::string t = Topic(2);
  EXPECT_EQ(stream::getlastoffset(kafka_->bootstraps(), t, 0, 0, none_).offset, 0);
  // Produce answers with the offset it wrote, so the assertion also confirms that the partition
  // started empty.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kafka_->Produce(t, 1, "{\"n\":1}"), i);
  auto r = stream::getlastoffset(kafka_->bootstraps(), t, 0, 1, none_);
  EXPECT_TRUE(r.status.ok());
  // The high-water mark is the next offset to be written: messages at 0, 1 and 2 give 3.
  EXPECT_EQ(r.offset, 3);
  // A partition that does not exist: the query fails quietly.
  EXPECT_EQ(stream::getlastoffset(kafka_->bootstraps(), t, 0, 7, none_).offset, -1);
}

TEST_F(KafkaTest, OneMessageReadFromItsOffset) {
  std::string t = Topic(1);
  ASSERT_EQ(kafka_->Produce(t, 0, "{\"a\":1}"), 0);
  auto c = stream::consumelinux(kafka_->bootstraps(), t, 0, 0, "me", 0, 1, none_);
  EXPECT_EQ(c.text, "{\"a\":1,");
}

TEST_F(KafkaTest, BacklogFromStartWithEndMarker) {
  std::string t = Topic(1);
  for (int i = 0; i < 4; ++i) kafka_->Produce(t, 0, "{\"i\":" + std::to_string(i) + "}");
  auto c = stream::consumelinux(kafka_->bootstraps(), t, 0, 1, "me", 0, 1, none_);
  // Reading starts at offset 1, so message 0 is left out. Each value loses its closing brace and
  // gains a comma, which means the collected text is not valid JSON as it stands.
  EXPECT_EQ(c.text, "{\"i\":1,{\"i\":2,{\"i\":3,");
  // This is the offset of the last message taken, 3, not the next one to read.
  EXPECT_EQ(c.last_offset, 3);
}

TEST_F(KafkaTest, NothingToReadEndsAtOnce) {
  std::string t = Topic(1);
  ::testing::internal::CaptureStdout();
  // High-water mark 0: no start offset to try.
  auto empty = stream::consumelinux(kafka_->bootstraps(), t, 0, 0, "me", 0, 1, none_);
  // Produced only after the first read, which needs a partition with a high-water mark of 0. The
  // mark is now 1, the start offset given below.
  kafka_->Produce(t, 0, "{\"a\":1}");
  // An explicit start at the high-water mark reads nothing, without a consumer.
  auto ahead = stream::consumelinux(kafka_->bootstraps(), t, 0, 1, "me", 0, 1, none_);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(ahead.text, "");
  EXPECT_NE(out.find("ERROR [consume Offset not found - Reading partition=0 for topic=" + t + "]"),
            std::string::npos) << out;
  EXPECT_NE(out.find("WARN [Startconsumer consuming topic.   Either topic does not exist or your "
                     "offset does not exist]"), std::string::npos);
  // The missing start line shows that the second call gave up before starting a consumer.
  EXPECT_EQ(out.find("Startconsumer offset=1"), std::string::npos);
}

TEST_F(KafkaTest, ValueEndingInMarkerStopsTheRead) {
  std::string t = Topic(1);
  kafka_->Produce(t, 0, "{\"a\":1}---");
  kafka_->Produce(t, 0, "{\"b\":2}");
  kafka_->Produce(t, 0, "{\"c\":3}");
  // Three messages are waiting, but the first ends in "---", so the reader takes it for the end
  // marker, strips it and leaves the other two unread.
  auto c = stream::consumelinux(kafka_->bootstraps(), t, 0, 0, "me", 0, 1, none_);
  EXPECT_EQ(c.text, "{\"a\":1,");
}

TEST_F(KafkaTest, MissingTopicAndInternalTopicsAreNotRead) {
  std::string t = Topic(1);
  kafka_->Produce(t, 0, "{\"a\":1}");
  kafka_->SetTopicError(t, 3);  // unknown topic or partition
  auto missing = stream::consumelinux(kafka_->bootstraps(), t, 0, 0, "me", 0, 1, none_);
  // The error must be cleared because the cluster is shared and would go on answering with it for
  // this topic.
  kafka_->SetTopicError(t, 0);
  EXPECT_EQ(missing.text, "");

  // The internal name is matched even behind a prefix. Skipping such a topic counts as success
  // with empty text, not as an error.
  std::string internal = "x__consumer_offsets";
  kafka_->CreateTopic(internal, 1);
  kafka_->Produce(internal, 0, "{\"a\":1}");
  stream::ClientSettings plain;
  auto r = kafkaconsumer::Startconsumer({kafka_->bootstraps()}, plain, internal, 0, 0, "me", 1, 1);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.status.ok());
}

TEST_F(KafkaTest, FormatZeroCarriesOffsetConsumerAndPartition) {
  std::string t = Topic(2);
  kafka_->Produce(t, 1, "{\"a\":1}");
  kafka_->Produce(t, 1, "{\"a\":2}");
  stream::ClientSettings plain;
  auto r = kafkaconsumer::Startconsumer({kafka_->bootstraps()}, plain, t, 1, 1, "me", 0, 1);
  // The "Generated" time differs on each run, so the text is compared up to that field and then
  // again from its end; the last 15 characters are exactly the partition field with its closing
  // brace and comma.
  EXPECT_EQ(r.text.substr(0, r.text.find(",\"Generated\"")),
            "{\"a\":2,\"Offset\":1,\"Consumerid\":\"me\"");
  EXPECT_EQ(r.text.substr(r.text.size() - 15), "\"Partition\":1},");
  EXPECT_EQ(r.last_offset, 1);
}

TEST_F(KafkaTest, InterruptEndsTheReadCleanly) {
  std::string t = Topic(1);
  kafka_->Produce(t, 0, "{\"a\":1}");
  stream::ClientSettings plain;
  ::testing::internal::CaptureStdout();
  kafkaconsumer::ReadResult r;
  // Offset 1 is valid but holds no message yet: the read would poll for about five seconds.
  std::thread reader([&] {
    r = kafkaconsumer::Startconsumer({kafka_->bootstraps()}, plain, t, 0, 1, "me", 1, 1);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The signal may be sent only once the reader has subscribed: before that, SIGINT would have its
  // default effect and end the test process.
  while (stream::InterruptSubscription::Active() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(stream::InterruptSubscription::Active(), 0);
  ::kill(::getpid(), SIGINT);
  // The reader thread writes r, so r may be read only after the join.
  reader.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.text, "");
  // That message would mean the read ran out of polls by itself, so its absence shows that the
  // interrupt ended it.
  EXPECT_EQ(out.find("Partition seems empty"), std::string::npos) << out;
  // The subscription ended with the read, and the process kept running.
  EXPECT_EQ(stream::InterruptSubscription::Active(), 0);
}

TEST_F(KafkaTest, ProducerReportsPartitionAndOffsetWithKey) {
  std::string t = Topic(1);
  kafka_->Produce(t, 0, "first");
  stream::ClientSettings plain;
  auto p = kafkaproducer::Startproducer({kafka_->bootstraps()}, plain, t, "{\"v\":1}", "KEY-1");
  ASSERT_TRUE(p.status.ok()) << p.status.message();
  EXPECT_EQ(p.partition, "0");
  // "first" took offset 0, so the new record gets 1. Partition and offset are returned as text.
  EXPECT_EQ(p.offset, "1");
  auto all = kafka_->ReadAll(t, 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].value, "{\"v\":1}");
  EXPECT_EQ(all[1].key, "KEY-1");
}

TEST_F(KafkaTest, UnreachableBrokerFailsProducerAndReader) {
  std::string dead = "127.0.0.1:" + std::to_string(kovatest::FreePort());
  stream::ClientSettings plain;
  ::testing::internal::CaptureStdout();
  auto p = kafkaproducer::Startproducer({dead}, plain, "t", "m", "k");
  auto last = stream::getlastoffset(dead, "t", 0, 0, none_);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(p.status.ok());
  EXPECT_EQ(p.partition, "-1");
  EXPECT_EQ(p.offset, "-1");
  EXPECT_FALSE(last.status.ok());
  // A failed connection leaves the offset at 0, the same number an empty partition gives, while an
  // absent partition gives -1. Only the status tells the first two apart.
  EXPECT_EQ(last.offset, 0);
  EXPECT_NE(out.find("ERROR [Startproducer Writing message - t:"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR [getlastoffset - "), std::string::npos);
}

}  // namespace
