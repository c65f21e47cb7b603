// Small PNG line plots (title, axis labels, grid, lines with optional markers).
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace gradient {

struct PlotPoint {
  double x = 0;
  double y = 0;
};

struct PlotLine {
  std::vector<PlotPoint> points;
  double red = 0, green = 0, blue = 0;
  bool markers = false;
};

class LinePlot {
 public:
  LinePlot(std::string title, std::string xlabel, std::string ylabel)
      : title_(std::move(title)), xlabel_(std::move(xlabel)), ylabel_(std::move(ylabel)) {}

  void Add(PlotLine line) { lines_.push_back(std::move(line)); }
  std::size_t LineCount() const { return lines_.size(); }

  // Draws the plot at width_cm x height_cm (96 dots per inch) and writes it as
  // PNG, through a temporary file so a reader never sees half an image.
  kova::Status Save(const std::string& path, double width_cm, double height_cm) const;

 private:
  std::string title_, xlabel_, ylabel_;
  std::vector<PlotLine> lines_;
};

}  // namespace gradient
