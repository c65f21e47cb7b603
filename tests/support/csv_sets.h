// Small training files shared by tests: a date column, then inputs on a lattice.
#pragma once

#include <sstream>
#include <string>

namespace kovatest {

// Sales = scale (3 x1 - 2 x2 + 40), the dependent column between the two inputs.
inline std::string RegressionCsv(int rows, double scale = 1) {
  std::ostringstream os;
  os << "Date,x1,Sales,x2\n";
  for (int i = 0; i < rows; ++i) {
    const double x1 = (i * 7) % 13 + 0.5, x2 = (i * 5) % 11 * 0.75;
    os << "d" << i << "," << x1 << "," << scale * (3 * x1 - 2 * x2 + 40) << "," << x2 << "\n";
  }
  return os.str();
}

// Label = 1 where a + b > 11.
inline std::string ClassCsv(int rows) {
  std::ostringstream os;
  os << "Date,a,b,Label\n";
  for (int i = 0; i < rows; ++i) {
    const double a = (i * 7) % 13, b = (i * 5) % 11;
    os << "d" << i << "," << a << "," << b << "," << (a + b > 11 ? 1 : 0) << "\n";
  }
  return os.str();
}

}  // namespace kovatest
