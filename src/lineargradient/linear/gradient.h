// Batch gradient descent of a linear model, and its optional cost plots.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "lineargradient/linear/normalize.h"
#include "lineargradient/linear/plot.h"

namespace gradient {

inline constexpr const char* kCostPlotFile = "cost.png";
inline constexpr const char* kTrainingPlotFile = "size_cost_training.png";

// Adds one row's contribution (h - y, (h - y) * x[0], ..., (h - y) * x[n - 2]) to `sum`.
void computeSumRowI(std::span<const double> x, double y, std::span<const double> theta,
                    std::span<double> sum);

// The squared-error gradient is G * theta - b with G = A'A and b = A'y, A being
// the rows with a leading 1. One pass over the rows builds them; every step
// then costs n^2 instead of rows * n, with the same steps as summing per row.
struct Gram {
  std::size_t n = 0;      // length of theta
  double m = 0;           // number of targets
  std::vector<double> g;  // n x n, row-major
  std::vector<double> b;  // n
};
Gram BuildGram(const normalize::RowMatrix& data, const std::vector<double>& y);

// Runs num_iters steps theta[t] -= alpha / m * sum[t] from `theta`. With
// printCostFunction it records the cost every 20 steps and writes the plots
// (a plot that cannot be written is logged and training goes on).
kova::Result<std::vector<double>> LinearGradient(const normalize::RowMatrix& data,
                                                 const std::vector<double>& y,
                                                 std::vector<double> theta, double alpha,
                                                 int num_iters, bool printCostFunction);

// The same with a Gram built beforehand (shared by sub-models on the same rows).
kova::Result<std::vector<double>> LinearGradientGram(const Gram& gram,
                                                     const normalize::RowMatrix& data,
                                                     const std::vector<double>& y,
                                                     std::vector<double> theta, double alpha,
                                                     int num_iters, bool printCostFunction);

// The cost plot through the recorded (iteration, cost) points.
kova::Status showCost(const std::vector<PlotPoint>& points, const std::string& path);
// Adds the fitted line from x = 0 to x = 2 of a one-column model to the training plot.
void print2DimData(LinePlot& plot, const std::vector<double>& theta);
// Writes a plot in the plots' size (10 cm x 5 cm).
kova::Status show(const LinePlot& plot, const std::string& path);

}  // namespace gradient
