/*
 * Fits theta by batch gradient descent on sums collected in one pass over the rows. LinearGradient
 * checks the sizes, has BuildGram condense rows and targets into a Gram, and hands that to
 * LinearGradientGram, which runs the steps. The loop only reads the Gram, so one Gram can serve
 * several runs; the rows themselves are needed again only when a cost is recorded. With plotting
 * on, sampled steps collect cost points, and one-column models also gather their fitted lines in a
 * training plot.
 */
#include "lineargradient/linear/gradient.h"

#include <string>

#include "common/log.h"
#include "lineargradient/linear/cost.h"
#include "lineargradient/linear/hypothesis.h"

namespace gradient {
namespace {

constexpr double kPlotWidthCm = 10;
constexpr double kPlotHeightCm = 5;
constexpr int kCostEvery = 20;

void LogPlotFailure(const kova::Status& st) {
  if (!st.ok()) kova::log::Err("LinearGradient plot - " + st.message());
}

}  // namespace

// Accumulates into sum, so the caller zeroes it before the first row. It must have at least one
// element, and x one value fewer than sum.
void computeSumRowI(std::span<const double> x, double y, std::span<const double> theta,
                    std::span<double> sum) {
  const double d = hypothesis::ComputeHypothesis(x, theta) - y;
  sum[0] += d;
  for (std::size_t t = 1; t < sum.size(); ++t) sum[t] += d * x[t - 1];
}

// Reads y[r] for each row, so the sizes must match beforehand. A single row x = 3 with y = 5 gives
// b = (5, 15) and g = (1, 3, 3, 9).
Gram BuildGram(const normalize::RowMatrix& data, const std::vector<double>& y) {
  Gram gr;
  const std::size_t n = data.cols + 1;
  gr.n = n;
  gr.m = static_cast<double>(y.size());
  gr.g.assign(n * n, 0.0);
  gr.b.assign(n, 0.0);
  // Upper triangle over the columns with the leading 1, mirrored afterwards.
  for (std::size_t r = 0; r < data.rows; ++r) {
    const double* x = data.data.data() + r * data.cols;
    const double yr = y[r];
    gr.b[0] += yr;
    double* g0 = gr.g.data();
    g0[0] += 1.0;
    for (std::size_t j = 0; j < data.cols; ++j) g0[j + 1] += x[j];
    for (std::size_t i = 0; i < data.cols; ++i) {
      const double xi = x[i];
      gr.b[i + 1] += xi * yr;
      double* gi = gr.g.data() + (i + 1) * n;
      for (std::size_t j = i; j < data.cols; ++j) gi[j + 1] += xi * x[j];
    }
  }
  // The descent loop reads full rows of g, so the lower half has to be filled in too.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) gr.g[i * n + j] = gr.g[j * n + i];
  }
  return gr;
}

kova::Result<std::vector<double>> LinearGradient(const normalize::RowMatrix& data,
                                                 const std::vector<double>& y,
                                                 std::vector<double> theta, double alpha,
                                                 int num_iters, bool printCostFunction) {
  if (data.rows != y.size()) return kova::MakeError("rows and targets differ in number");
  if (theta.size() != data.cols + 1) return kova::MakeError("theta does not fit the rows");
  return LinearGradientGram(BuildGram(data, y), data, y, std::move(theta), alpha, num_iters,
                            printCostFunction);
}

// The Gram must come from the same data and y, otherwise the recorded costs describe another
// problem than the one being fitted.
kova::Result<std::vector<double>> LinearGradientGram(const Gram& gram,
                                                     const normalize::RowMatrix& data,
                                                     const std::vector<double>& y,
                                                     std::vector<double> theta, double alpha,
                                                     int num_iters, bool printCostFunction) {
  const std::size_t n = theta.size();
  if (gram.n != n) return kova::MakeError("theta does not fit the rows");
  if (gram.m == 0) return kova::MakeError("no targets");
  std::vector<double> sum(n);
  std::vector<PlotPoint> points;
  LinePlot training("Data point", "size", "cost");
  const double step = alpha / gram.m;
  for (int it = 0; it < num_iters; ++it) {
    for (std::size_t t = 0; t < n; ++t) {
      const double* gt = gram.g.data() + t * n;
      // Row t of G * theta - b. With b = (5, 15) and a zero theta the sums are -5 and -15; alpha
      // 0.1 and m = 1 then move theta to (0.5, 1.5).
      double s = -gram.b[t];
      for (std::size_t u = 0; u < n; ++u) s += gt[u] * theta[u];
      sum[t] = s;
    }
    // Runs after all sums are complete, because every sum must see the theta of the previous step.
    for (std::size_t t = 0; t < n; ++t) theta[t] -= step * sum[t];

    if (printCostFunction && it % kCostEvery == 0) {
      auto c = cost::ComputeCost(data, y, theta);
      if (!c.ok()) return c.error();
      points.push_back({static_cast<double>(it), c.value()});
      // Two coefficients mean one input column, the only case that can be drawn as a line. The
      // plot keeps its earlier lines, so each save shows the progress so far.
      if (n == 2) {
        print2DimData(training, theta);
        LogPlotFailure(show(training, kTrainingPlotFile));
      }
    }
  }
  if (printCostFunction) LogPlotFailure(showCost(points, kCostPlotFile));
  return theta;
}

kova::Status showCost(const std::vector<PlotPoint>& points, const std::string& path) {
  LinePlot plot("cost function Series", "number of iteration", "cost function value)");
  plot.Add(PlotLine{points, 0, 0, 0, true});
  return show(plot, path);
}

void print2DimData(LinePlot& plot, const std::vector<double>& theta) {
  const double x0[1] = {0.0};
  const double x2[1] = {2.0};
  PlotLine line;
  line.points = {{0.0, hypothesis::ComputeHypothesis(x0, theta)},
                 {2.0, hypothesis::ComputeHypothesis(x2, theta)}};
  line.red = 1;
  plot.Add(std::move(line));
}

kova::Status show(const LinePlot& plot, const std::string& path) {
  return plot.Save(path, kPlotWidthCm, kPlotHeightCm);
}

}  // namespace gradient
