// The text exposition format, byte for byte.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Registry, WritesFamiliesInNameOrderWithEscapedLabels) {
  metrics::Registry r;
  // Label values escape the backslash, the quote and the line break. Labels are written in the
  // order given here, route before q, while families are sorted by name.
  r.GetCounter("b_total", "Things.\nCounted \\ here.", {{"route", "/x"}, {"q", "a\"b\\c\nd"}}).Inc(3);
  r.GetGauge("a_now", "A level.").Add(-2);
  auto& h = r.GetHistogram("c_seconds", "Latency.", {{"route", "/y"}}, {0.5, 1});
  h.Observe(0.25);
  h.Observe(0.5);
  // Buckets are cumulative and include their upper bound: 0.25 and 0.5 both fall under 0.5, 4 only
  // under +Inf. That gives 2, 2, 3 and the sum 4.75.
  h.Observe(4);
  r.AddReader("d_bytes", "Read late.", "gauge", [] { return 1.5e9; });
  EXPECT_EQ(r.Render(),
            "# HELP a_now A level.\n"
            "# TYPE a_now gauge\n"
            "a_now -2\n"
            "# HELP b_total Things.\\nCounted \\\\ here.\n"
            "# TYPE b_total counter\n"
            "b_total{route=\"/x\",q=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP c_seconds Latency.\n"
            "# TYPE c_seconds histogram\n"
            "c_seconds_bucket{route=\"/y\",le=\"0.5\"} 2\n"
            "c_seconds_bucket{route=\"/y\",le=\"1\"} 2\n"
            "c_seconds_bucket{route=\"/y\",le=\"+Inf\"} 3\n"
            "c_seconds_sum{route=\"/y\"} 4.75\n"
            "c_seconds_count{route=\"/y\"} 3\n"
            "# HELP d_bytes Read late.\n"
            "# TYPE d_bytes gauge\n"
            "d_bytes 1.5e+09\n");
}

TEST(Registry, SameNameAndLabelsIsOneMetricAcrossThreads) {
  metrics::Registry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r] {
      for (int i = 0; i < 1000; ++i) {
        // The look-up is repeated inside the loop so that the threads also compete in creating the
        // metric, not only in raising it.
        r.GetCounter("n_total", "N.", {{"k", "v"}}).Inc();
        r.GetHistogram("h", "H.", {}, {1}).Observe(0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.GetCounter("n_total", "N.", {{"k", "v"}}).Value(), 4000u);
  auto s = r.GetHistogram("h", "H.", {}, {1}).Read();
  EXPECT_EQ(s.count, 4000u);
  // 0.5 is exact in binary, so 4000 of them add up to exactly 2000 in whatever order the threads
  // come.
  EXPECT_EQ(s.sum, 2000);
}

TEST(Trainings, ScopesCountRunningFinishedAndFailed) {
  metrics::Registry r;
  metrics::Trainings t(r);
  {
    metrics::Trainings::Scope ok(t), failed(t), thrown(t);
    EXPECT_NE(r.Render().find("kova_trainings_running 3\n"), std::string::npos);
    ok.Finish(true);
    failed.Finish(false);
  }  // a scope left without Finish counts as failed
  // Rendered after the block, because the running gauge drops when the scopes are destroyed. The
  // two failures are Finish(false) and the scope that was never finished.
  const std::string text = r.Render();
  EXPECT_NE(text.find("kova_trainings_running 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("kova_trainings_finished_total 1\n"), std::string::npos);
  EXPECT_NE(text.find("kova_trainings_failed_total 2\n"), std::string::npos);
}

TEST(ProcessFigures, ReadsThisProcess) {
  auto p = metrics::ReadProcessFigures();
  EXPECT_GT(p.resident_bytes, 1e5);
  EXPECT_GE(p.threads, 1);
}

}  // namespace
