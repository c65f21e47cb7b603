// Models and description lookups kept between requests answer exactly what
// reading the files each time answers.
#include "modelcache/modelcache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "common/files.h"
#include "common/random.h"
#include "encryption/encryption.h"
#include "lineargradient/lineargradient.h"
#include "neuralnet/neuralkov.h"
#include "registry/description.h"
#include "ridgereg/ridgereg.h"
#include "support/temp_dir.h"
#include "symreg/adaptor.h"
#include "learning/table.h"

namespace {

using kovatest::InTempDirTest;
using modelcache::CacheStats;
using modelcache::FileIdentity;
using modelcache::IdentityLru;

// y = 2a + b + 1 as rows and as columns.
struct Data {
  // The same samples in two layouts: the linear learners take rows, the boosting takes columns.
  base::Rows rows, test_rows;
  base::Cols cols, test_cols;
  std::vector<double> y, test_y;
};

Data MakeData(int n, int test_n) {
  Data d;
  // Both column sets need their two columns before the loop writes to them by index.
  d.cols.assign(2, {});
  d.test_cols.assign(2, {});
  for (int i = 0; i < n + test_n; ++i) {
    // a runs through 1 to 7 and b through 2 to 4 in steps of 0.5, so the pairs repeat after 35
    // samples.
    const double a = 1 + (i % 7), b = 2 + (i % 5) * 0.5;
    const bool train = i < n;
    (train ? d.rows : d.test_rows).push_back({a, b});
    (train ? d.cols : d.test_cols)[0].push_back(a);
    (train ? d.cols : d.test_cols)[1].push_back(b);
    (train ? d.y : d.test_y).push_back(2 * a + b + 1);
  }
  return d;
}

// Finds the learner from the key alone. The predict member of the row it returns reads the model
// file on each call and serves as the reference for the cache.
const base::ModelKind& RowFor(const std::string& key) {
  const base::ModelKind* row = learning::FindModelKind(key);
  EXPECT_NE(row, nullptr) << key;
  return *row;
}

// Inputs that predict, and ones that fail in every learner or in some.
const std::vector<std::string> kInputs = {"3,4", "1.5,2.25", "0,0", "-7,1e3", "1,2,3", "x,2", "", "5"};

// Failures must agree as well, down to the message and the value returned with them. Comparing
// bytes also tells 0.0 from -0.0, which == would not.
void ExpectSame(const base::PredictResult& want, const base::PredictResult& got,
                const std::string& what) {
  EXPECT_EQ(want.status.ok(), got.status.ok()) << what;
  if (!want.status.ok() && !got.status.ok()) {
    EXPECT_EQ(want.status.message(), got.status.message()) << what;
  }
  // Bit for bit, NaN included.
  EXPECT_EQ(0, std::memcmp(&want.value, &got.value, sizeof(double))) << what << ": " << want.value
                                                                      << " vs " << got.value;
}

// Standard output captured to a file while it lives.
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::string& path) : path_(path) {
    // Text already buffered belongs to the old output, so it is flushed before the descriptor is
    // switched.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    std::FILE* f = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(f), STDOUT_FILENO);
    // Descriptor 1 now refers to the open file by itself, so f can be closed. The duplicate in
    // saved_ is the way back to the old output.
    std::fclose(f);
  }
  ~CapturedStdout() { Restore(); }
  // The lines printed, with the bracketed timestamps cut out.
  std::string Text() {
    // Restoring first flushes the last lines into the file. It also ends the capture, so text
    // printed after this call is not included.
    Restore();
    std::string raw = kovatest::ReadAll(path_), out;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Only a bracket at the start of a line opens a timestamp: "[10:15] done" becomes " done",
      // and later brackets stay. Timestamps differ from run to run and would spoil a comparison.
      if (raw[i] == '[' && (i == 0 || raw[i - 1] == '\n')) {
        size_t close = raw.find(']', i);
        if (close != std::string::npos) {
          i = close;
          continue;
        }
      }
      out += raw[i];
    }
    return out;
  }

 private:
  void Restore() {
    // Text and the destructor both come here; -1 marks that the old output is already back, so the
    // second call does nothing.
    if (saved_ < 0) return;
    // Anything still buffered was printed during the capture and must reach the file before the
    // switch.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

class ModelCacheTest : public InTempDirTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the models directory is created by a relative path and
    // has to land in the temporary directory.
    InTempDirTest::SetUp();
    setenv(encryption::kPassphraseEnv, "cache test", 1);
    ASSERT_TRUE(kova::files::EnsureDir("models").ok());
  }
  void TearDown() override {
    unsetenv(encryption::kPassphraseEnv);
    InTempDirTest::TearDown();
  }

  // One small model of every learner kind; the model keys.
  std::vector<std::string> TrainEveryKind() {
    const Data d = MakeData(40, 10);
    std::vector<std::string> keys;
    auto lgr = lineargradient::Run(d.rows, d.y, d.test_rows, d.test_y, "m.csv", "y", 1, 1);
    EXPECT_TRUE(lgr.status.ok()) << lgr.status.message();
    keys.push_back(lgr.model_key);
    auto rdg = ridgereg::Run(d.rows, d.y, d.test_rows, d.test_y, "m.csv", "y", 1);
    EXPECT_TRUE(rdg.status.ok()) << rdg.status.message();
    keys.push_back(rdg.model_key);
    // The network is stored as built, without training. These tests compare two readings of the
    // same file, so the quality of the fit does not matter.
    neuralnet::Config config;
    config.Inputs = 2;
    config.Layout = {3, 1};
    config.Activation = neuralnet::ActivationSigmoid;
    config.Mode = neuralnet::ModeRegression;
    config.Bias = true;
    auto net = neuralnet::Neural::NewNeural(config);
    EXPECT_TRUE(net.ok());
    if (net.ok()) {
      EXPECT_TRUE(neuralkov::writeProgram(*net, "", "m_jsonnn").ok());
    }
    keys.push_back("m_jsonnn");
    // A bare array of weights sealed by hand is enough here, as the logistic learner also reads
    // that form.
    EXPECT_TRUE(encryption::EncryptFile("models/m_jsonlgt", "[0.25,1.5,-0.75]",
                                        encryption::ModelPassphrase())
                    .ok());
    keys.push_back("m_jsonlgt");
    keys.push_back(WriteBoosting(d, 3));
    keys.push_back(WriteProgram(2.5));
    return keys;
  }

  // Fits a small boosted model on the column layout: 20 programs over 4 generations, in 3 rounds.
  // It returns the key of the stored file.
  std::string WriteBoosting(const Data& d, int seed) {
    symreg::BoostingSettings cmd;
    cmd.parsimonyCoeff = 0.0001;
    cmd.pConst = cmd.pFull = cmd.pLeaf = 0.3;
    cmd.popSize = 20;
    cmd.nGenerations = 4;
    cmd.pHoistMut = cmd.pSubtreeMut = cmd.pPointMut = 0.2;
    cmd.pointMutRate = 0.2;
    cmd.pSubtreeCross = 0.3;
    cmd.nRounds = 3;
    cmd.learningRate = 0.5;
    cmd.seed = seed;
    auto done = cmd.FitBoosting("m.csv", "y", d.cols, d.y, d.test_cols, d.test_y);
    EXPECT_TRUE(done.ok());
    if (done.ok()) {
      EXPECT_TRUE(symreg::writeGradientBoosting(*done->model, "m.csv", "m_jsongb").ok());
    }
    return "m_jsongb";
  }

  // x0 * k - x1, sealed as "m_jsongp" through a temporary file and a rename.
  std::string WriteProgram(double k) {
    auto ctx = std::make_shared<symreg::ProgramContext>();
    ctx->LossMetric = std::make_shared<::metrics::MSE>();
    symreg::Program p(ctx, ::op::Sub(::op::Mul(::op::Var(0), ::op::Const(k)),
                                           ::op::Var(1)));
    EXPECT_TRUE(symreg::writeProgram(p, "m.csv", "tmp_jsongp").ok());
    // The rename puts a complete new file in place of the old one in one step, so a reader finds
    // either the old model or the new one. With k = 2.5 the input "4,1" answers 4 * 2.5 - 1 = 9.
    std::rename("models/tmp_jsongp", "models/m_jsongp");
    return "m_jsongp";
  }
};

TEST_F(ModelCacheTest, EveryLearnerAnswersAsReadingTheFileEachTime) {
  const auto keys = TrainEveryKind();
  modelcache::ModelCache cache(64 << 20);
  for (const auto& key : keys) {
    const auto& row = RowFor(key);
    for (int usedeploy : {0, 1}) {  // nothing deployed: the same error both ways
      for (int round = 0; round < 2; ++round) {  // read, then from memory
        for (const auto& in : kInputs) {
          ExpectSame(row.predict(key, in, usedeploy), cache.Predict(row, key, in, usedeploy),
                     key + " '" + in + "' deploy " + std::to_string(usedeploy));
        }
      }
    }
  }
  const CacheStats s = cache.stats();
  EXPECT_EQ(s.entries, keys.size());
  EXPECT_EQ(s.misses, keys.size());
  // Each key is asked 2 * 8 = 16 times with usedeploy 0: one miss that reads the file, then 15
  // hits. Requests with usedeploy 1 fail and count neither as hit nor as miss.
  EXPECT_EQ(s.hits, keys.size() * (2 * kInputs.size() - 1));
  EXPECT_GT(s.bytes, 0u);
}

TEST_F(ModelCacheTest, ReplacedTamperedAndRemovedFilesAreSeenAtTheNextRequest) {
  modelcache::ModelCache cache(64 << 20);
  const auto& row = RowFor("m_jsongp");
  WriteProgram(2.5);
  EXPECT_EQ(cache.Predict(row, "m_jsongp", "4,1", 0).value, 9);
  WriteProgram(3.5);  // replaced by a rename, as a training or deploy does
  // 4 * 3.5 - 1 = 13; an answer of 9 would mean that the replaced model was still in use.
  EXPECT_EQ(cache.Predict(row, "m_jsongp", "4,1", 0).value, 13);

  // Rewritten in place, same size: one byte of the sealed text flipped.
  auto sealed = kova::files::ReadFile("models/m_jsongp");
  ASSERT_TRUE(sealed.ok());
  std::string bad = *sealed;
  bad[bad.size() / 2] ^= 0x20;
  {
    // Opening for both reading and writing does not truncate, so it stays the same file with the
    // same size. Only its times and content can give the change away.
    std::fstream f("models/m_jsongp", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write(bad.data(), static_cast<std::streamsize>(bad.size()));
  }
  const auto want = row.predict("m_jsongp", "4,1", 0);
  ASSERT_FALSE(want.status.ok());
  ExpectSame(want, cache.Predict(row, "m_jsongp", "4,1", 0), "tampered");
  // Asked twice, because the first failure must neither bring the old model back nor be replaced
  // by a kept answer.
  ExpectSame(want, cache.Predict(row, "m_jsongp", "4,1", 0), "tampered again");

  ASSERT_EQ(std::remove("models/m_jsongp"), 0);
  const auto gone = row.predict("m_jsongp", "4,1", 0);
  ASSERT_FALSE(gone.status.ok());
  ExpectSame(gone, cache.Predict(row, "m_jsongp", "4,1", 0), "removed");

  // A changed passphrase file reads the model again.
  unsetenv(encryption::kPassphraseEnv);
  WriteProgram(2.5);
  EXPECT_EQ(cache.Predict(row, "m_jsongp", "4,1", 0).value, 9);
  // Only the passphrase file changes here and the model file is left alone. A cache that looked at
  // the model file alone would go on answering from memory.
  ASSERT_TRUE(kova::files::WriteFileAtomic(encryption::kPassphraseFile, "another\n", 0600).ok());
  ExpectSame(row.predict("m_jsongp", "4,1", 0), cache.Predict(row, "m_jsongp", "4,1", 0),
             "other passphrase");
}

TEST_F(ModelCacheTest, ReuseRepeatsTheOpensConsoleLinesAndRandomDraws) {
  const auto keys = TrainEveryKind();
  for (const auto& key : keys) {
    const auto& row = RowFor(key);
    std::string lines[2];
    uint64_t next_draw[2];
    for (int cached = 0; cached < 2; ++cached) {
      // A budget of 0 keeps nothing, so the first pass opens the model for each of the three
      // predictions. The second pass opens it once and answers twice from memory.
      modelcache::ModelCache cache(cached != 0 ? 64 << 20 : 0);
      // Both passes start from the same seed, so a difference in the next draw can only come from
      // the number of draws used.
      kova::ProcessRandom().Seed(7);
      CapturedStdout out(dir_.File("out.txt"));
      // Opening a model may print lines and draw random numbers. A reused model has to repeat
      // both, or output and later random results would depend on the cache.
      for (int i = 0; i < 3; ++i) (void)cache.Predict(row, key, "3,4", 0);
      lines[cached] = out.Text();
      // The generator shows no count of draws, so the next value stands for it: it matches only if
      // both passes used equally many.
      next_draw[cached] = kova::ProcessRandom().Uint64();
    }
    EXPECT_EQ(lines[0], lines[1]) << key;
    EXPECT_EQ(next_draw[0], next_draw[1]) << key;
  }
}

TEST_F(ModelCacheTest, ManyThreadsShareOneOpenedModel) {
  const auto keys = TrainEveryKind();
  modelcache::ModelCache cache(64 << 20);
  for (const auto& key : keys) {
    const auto& row = RowFor(key);
    std::vector<base::PredictResult> want;
    // The expected answers are read before the threads start, straight from the file and without
    // the cache.
    for (const auto& in : kInputs) want.push_back(row.predict(key, in, 0));
    auto shared = cache.Open(row, key, 0);
    ASSERT_TRUE(shared.ok()) << key;
    std::vector<std::thread> threads;
    // Each thread raises its own slot, so the counters need no lock; they are read only after the
    // joins.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int rep = 0; rep < 50; ++rep) {
          for (size_t i = 0; i < kInputs.size(); ++i) {
            // Odd rounds call the shared predictor directly and even rounds go through the cache,
            // so both ways run at the same time on one opened model.
            auto got = rep % 2 ? (*shared)(kInputs[i]) : cache.Predict(row, key, kInputs[i], 0);
            if (std::memcmp(&got.value, &want[i].value, sizeof(double)) != 0) ++mismatches[t];
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0) << key;
  }
}

TEST(IdentityLru, KeepsByIdentityAndDropsLeastRecentlyUsedFirst) {
  IdentityLru<int> lru(100);
  // The three identities differ in a single number, which is enough to make them different files.
  FileIdentity a{1, 10, 5, 100, 100}, b{1, 11, 5, 100, 100}, c{1, 12, 5, 100, 100};
  lru.Put("a", a, 1, 40);
  lru.Put("b", b, 2, 40);
  EXPECT_EQ(lru.Get("a", a), 1);  // a is now the most recent
  // 40 + 40 + 40 = 120 exceeds the budget of 100. The look-up above made "a" newer than "b", so
  // dropping "b" alone brings the total back to 80.
  lru.Put("c", c, 3, 40);         // over budget: b goes
  EXPECT_EQ(lru.Get("b", b), std::nullopt);
  EXPECT_EQ(lru.Get("c", c), 3);
  FileIdentity a2 = a;
  a2.ctime_ns = 101;  // rewritten in place
  EXPECT_EQ(lru.Get("a", a2), std::nullopt);
  EXPECT_EQ(lru.Get("a", a), std::nullopt);  // dropped with the stale look-up
  lru.Put("huge", a, 9, 101);                 // larger than the budget: not kept
  // The refused entry must not push others out on its way: "c" is still held below.
  EXPECT_EQ(lru.Get("huge", a), std::nullopt);
  const CacheStats s = lru.stats();
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.bytes, 40u);
  EXPECT_EQ(s.hits, 2u);
  // Hits are "a" and "c". Misses are "b", "a" under the changed identity, "a" again after it was
  // dropped, and "huge".
  EXPECT_EQ(s.misses, 4u);
}

TEST(CacheSetting, MebibytesFromTheEnvironment) {
  struct Case {
    const char* value;
    size_t want;
  };
  // Unset, empty, negative and partly numeric values all fall back to 256 MiB. 0 is a valid
  // setting and means no budget at all. The value is shifted by 20 bits, so 12 becomes 12582912
  // bytes.
  const Case cases[] = {{nullptr, 256u << 20}, {"", 256u << 20}, {"0", 0},
                        {"12", 12u << 20},     {"-3", 256u << 20}, {"1x", 256u << 20}};
  for (const auto& c : cases) {
    // A null value stands for an unset variable, which is a different case from an empty one.
    if (c.value) setenv(modelcache::kCacheSettingEnv, c.value, 1);
    else unsetenv(modelcache::kCacheSettingEnv);
    EXPECT_EQ(modelcache::CacheBudgetFromEnv(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv(modelcache::kCacheSettingEnv);
}

class DescriptionCacheTest : public InTempDirTest {
 protected:
  void SetUp() override {
    InTempDirTest::SetUp();
    ASSERT_TRUE(kova::files::EnsureDir("models").ok());
  }
};

TEST_F(DescriptionCacheTest, AnswersAsTheReaderThroughRewritesTwinsAndRemoval) {
  modelcache::DescriptionCache cache(1 << 20);
  auto same = [&](const std::string& key, const std::string& what) {
    // The plain reader runs first and sets the expectation, for a value as well as for an error
    // message.
    auto want = registry::readinfoalgosarvo(key, 0);
    auto got = cache.Algo(key, 0);
    ASSERT_EQ(want.ok(), got.ok()) << what;
    if (want.ok()) EXPECT_EQ(*want, *got) << what;
    else EXPECT_EQ(want.message(), got.message()) << what;
  };
  ASSERT_TRUE(registry::WriteInfoFile("s_json", R"({"Algo":"s_jsongp"})").ok());
  EXPECT_EQ(*cache.Algo("s_json", 0), "s_jsongp");
  // The repeat without a change in between is answered from memory and is the only hit counted at
  // the end.
  EXPECT_EQ(*cache.Algo("s_json", 0), "s_jsongp");
  ASSERT_TRUE(registry::WriteInfoFile("s_json", R"({"Algo":"s_jsonlgr"})").ok());
  EXPECT_EQ(*cache.Algo("s_json", 0), "s_jsonlgr");
  // A twin is promoted before the look-up.
  ASSERT_TRUE(kova::files::WriteFileAtomic("models/s_json_.infow", R"({"Algo":"s_jsonnn"})", 0644).ok());
  EXPECT_EQ(*cache.Algo("s_json", 0), "s_jsonnn");
  struct Case {
    std::string key, content;
  };
  // In turn: no Algo member, an Algo that is a path, text that is not JSON, and a key that is
  // itself a path.
  const Case cases[] = {{"n_json", R"({"Other":1})"},
                        {"e_json", R"({"Algo":"../x"})"},
                        {"t_json", "not json"},
                        {"../up", ""}};
  for (const auto& c : cases) {
    // Empty content means that no description is written, so "../up" is only looked up.
    if (!c.content.empty()) {
      ASSERT_TRUE(registry::WriteInfoFile(c.key, c.content).ok());
    }
    same(c.key, c.key);
    same(c.key, c.key + " again");
  }
  ASSERT_EQ(std::remove("models/s_json_.info"), 0);
  same("s_json", "removed");
  // Later look-ups follow a rewrite, a promotion or a removal, or ask for one of the bad
  // descriptions. The repeats marked "again" add no hit, so those answers are worked out anew each
  // time.
  EXPECT_EQ(cache.stats().hits, 1u);
}

}  // namespace
