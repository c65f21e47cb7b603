// Reading and producing against the in-process mock cluster.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "stream/interrupt.h"
#include "stream/kafkaconsumer.h"
#include "stream/kafkaproducer.h"
#include "stream/randomkey.h"
#include "stream/reading.h"
#include "stream/streamread.h"
#include "support/kafka_fixture.h"

namespace {

using kovatest::MockKafka;

class KafkaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kafka_ = new MockKafka(); }
  static void TearDownTestSuite() {
    delete kafka_;
    kafka_ = nullptr;
  }
  // A fresh topic name per test so tests never see each other's messages.
  std::string Topic(int partitions) {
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
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kafka_->Produce(t, 1, "{\"n\":1}"), i);
  auto r = stream::getlastoffset(kafka_->bootstraps(), t, 0, 1, none_);
  EXPECT_TRUE(r.status.ok());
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
  EXPECT_EQ(c.text, "{\"i\":1,{\"i\":2,{\"i\":3,");
  EXPECT_EQ(c.last_offset, 3);
}

}  // namespace
