/*
 * Renders a LinePlot into an in-memory Cairo image and stores it as a PNG. Save first finds the
 * extent of all finite points, derives ticks from it, and measures the tick labels to fix the
 * margins. Only then can data be mapped to pixels, and grid, axes, texts and lines are painted in
 * that order, later ones on top. The finished image goes to a temporary file that is renamed onto
 * the target.
 */
#include "lineargradient/linear/plot.h"

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "common/random.h"

namespace gradient {
namespace {

constexpr double kDotsPerCm = 96.0 / 2.54;
constexpr double kFontSize = 9.0;

// Starts inverted (lo above hi), so the first finite value sets both ends and an untouched range
// can be recognised.
struct Range {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void Add(double v) {
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // Call after the last Add and before mapping: it guarantees hi > lo for ordinary values, which
  // the pixel mapping divides by. No values give 0 to 1; a lone 4 gives 2 to 6; a lone 0 gives -1
  // to 1.
  void Settle() {
    if (!(lo <= hi)) {
      lo = 0;
      hi = 1;
    } else if (lo == hi) {
      double pad = lo == 0 ? 1.0 : std::fabs(lo) * 0.5;
      lo -= pad;
      hi += pad;
    }
  }
};

// Tick marks at 1, 2 or 5 times a power of ten, about five over the range.
std::vector<double> Ticks(const Range& r) {
  std::vector<double> out;
  const double span = r.hi - r.lo;
  if (!(span > 0) || !std::isfinite(span)) return out;
  const double raw = span / 5.0;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = mag;
  // Takes the first step that leaves at most six intervals. For 0 to 10, raw is 2 and mag is 1:
  // step 1 would give ten intervals, step 2 gives five, so the ticks are 0, 2, 4, 6, 8, 10.
  for (double f : {1.0, 2.0, 5.0, 10.0}) {
    step = f * mag;
    if (span / step <= 6.0) break;
  }
  if (!(step > 0) || !std::isfinite(step)) return out;
  // The small tolerance keeps a last tick that rounding pushed just past hi. The limit of 20 ends
  // the loop even when step is too small to change t.
  for (double t = std::ceil(r.lo / step) * step; t <= r.hi + step * 1e-9 && out.size() < 20;
       t += step) {
    // Repeated addition can miss zero by a tiny amount, which would be labelled with something
    // like 1e-17.
    out.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
  }
  return out;
}

std::string Label(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

}  // namespace

kova::Status LinePlot::Save(const std::string& path, double width_cm, double height_cm) const {
  // 10 cm x 5 cm becomes 378 x 189 pixels.
  const int width = std::max(40, static_cast<int>(std::lround(width_cm * kDotsPerCm)));
  const int height = std::max(40, static_cast<int>(std::lround(height_cm * kDotsPerCm)));
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return kova::MakeError(std::string("plot surface: ") +
                           cairo_status_to_string(cairo_surface_status(surface.get())));
  }
  std::unique_ptr<cairo_t, ContextDeleter> holder(cairo_create(surface.get()));
  cairo_t* cr = holder.get();

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontSize);

  Range xr, yr;
  for (const auto& line : lines_) {
    for (const auto& p : line.points) {
      // A point counts only if both coordinates are finite, matching what is drawn below;
      // otherwise a skipped point could still stretch an axis.
      if (std::isfinite(p.x) && std::isfinite(p.y)) {
        xr.Add(p.x);
        yr.Add(p.y);
      }
    }
  }
  xr.Settle();
  yr.Settle();
  const std::vector<double> xticks = Ticks(xr);
  const std::vector<double> yticks = Ticks(yr);

  // The widest y label decides the left margin, so it must be measured with the font already set.
  double ylabel_width = 0;
  for (double t : yticks) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, Label(t).c_str(), &ext);
    ylabel_width = std::max(ylabel_width, ext.x_advance);
  }
  const double left = 6 + kFontSize + 4 + ylabel_width + 4;
  const double right = width - 8.0;
  const double top = kFontSize + 8;
  const double bottom = height - (kFontSize * 2 + 10);
  if (right - left < 10 || bottom - top < 10) return kova::MakeError("plot too small");

  // These map the data range onto the plot area. Cairo's y grows downwards, so py subtracts from
  // bottom to put larger values higher.
  auto px = [&](double x) { return left + (x - xr.lo) / (xr.hi - xr.lo) * (right - left); };
  auto py = [&](double y) { return bottom - (y - yr.lo) / (yr.hi - yr.lo) * (bottom - top); };

  // Grid lines and tick labels.
  cairo_set_line_width(cr, 0.5);
  cairo_text_extents_t ext;
  for (double t : xticks) {
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    cairo_move_to(cr, px(t), top);
    cairo_line_to(cr, px(t), bottom);
    cairo_stroke(cr);
    std::string s = Label(t);
    cairo_text_extents(cr, s.c_str(), &ext);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, px(t) - ext.x_advance / 2, bottom + kFontSize + 2);
    cairo_show_text(cr, s.c_str());
  }
  for (double t : yticks) {
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    cairo_move_to(cr, left, py(t));
    cairo_line_to(cr, right, py(t));
    cairo_stroke(cr);
    std::string s = Label(t);
    cairo_text_extents(cr, s.c_str(), &ext);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, left - 4 - ext.x_advance, py(t) + kFontSize / 3);
    cairo_show_text(cr, s.c_str());
  }

  // Axes.
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 1);
  cairo_move_to(cr, left, top);
  cairo_line_to(cr, left, bottom);
  cairo_line_to(cr, right, bottom);
  cairo_stroke(cr);

  // Title, axis labels.
  cairo_text_extents(cr, title_.c_str(), &ext);
  cairo_move_to(cr, (left + right) / 2 - ext.x_advance / 2, kFontSize + 2);
  cairo_show_text(cr, title_.c_str());
  cairo_text_extents(cr, xlabel_.c_str(), &ext);
  cairo_move_to(cr, (left + right) / 2 - ext.x_advance / 2, height - 3.0);
  cairo_show_text(cr, xlabel_.c_str());
  cairo_text_extents(cr, ylabel_.c_str(), &ext);
  cairo_save(cr);
  // The text runs upwards after the quarter turn, so starting half its length below the middle
  // centres it. Save and restore keep the rotation away from the lines drawn next.
  cairo_move_to(cr, 4 + kFontSize, (top + bottom) / 2 + ext.x_advance / 2);
  cairo_rotate(cr, -M_PI / 2);
  cairo_show_text(cr, ylabel_.c_str());
  cairo_restore(cr);

  // The lines, clipped to the plot area.
  cairo_save(cr);
  cairo_rectangle(cr, left, top, right - left, bottom - top);
  cairo_clip(cr);
  for (const auto& line : lines_) {
    cairo_set_source_rgb(cr, line.red, line.green, line.blue);
    cairo_set_line_width(cr, 1);
    // A non-finite point lifts the pen, leaving a gap instead of joining its neighbours.
    bool pen_down = false;
    for (const auto& p : line.points) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
        pen_down = false;
        continue;
      }
      if (pen_down) {
        cairo_line_to(cr, px(p.x), py(p.y));
      } else {
        cairo_move_to(cr, px(p.x), py(p.y));
        pen_down = true;
      }
    }
    cairo_stroke(cr);
    if (line.markers) {
      for (const auto& p : line.points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        // Without a new sub-path, cairo_arc would connect each marker to the previous one with a
        // straight line.
        cairo_new_sub_path(cr);
        cairo_arc(cr, px(p.x), py(p.y), 1.8, 0, 2 * M_PI);
      }
      cairo_fill(cr);
    }
  }
  cairo_restore(cr);

  cairo_surface_flush(surface.get());
  // The temporary file sits beside the target, so the rename stays within one directory and
  // replaces the old image in one step. Process id and random number keep concurrent writers from
  // sharing a name.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" +
                          std::to_string(kova::ProcessRandom().Uint64() % 1000000000ULL);
  cairo_status_t st = cairo_surface_write_to_png(surface.get(), tmp.c_str());
  if (st != CAIRO_STATUS_SUCCESS) {
    ::unlink(tmp.c_str());
    return kova::MakeError("write " + path + ": " + cairo_status_to_string(st));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The error text is taken before unlink, which may overwrite errno.
    std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return kova::MakeError("rename " + path + ": " + e);
  }
  return kova::Status::Ok();
}

}  // namespace gradient
