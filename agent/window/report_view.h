#pragma once

// What the error-report form and its failure popup look like: both are
// painted whole into back buffers of their client sizes from the form's
// state (ReportForm), with the text field drawn as the form's own text box:
// its text wrapped in the field, the caret, and the lines scrolled so the
// caret stays in view. Every size is a 96-DPI value scaled at each use.

#include <functional>
#include <memory>
#include <vector>

#include "agent/window/font_manager.h"
#include "agent/window/paint_context.h"
#include "agent/window/report_form.h"
#include "platform/gfx/gfx.h"

namespace vesk::window {

class ReportView {
 public:
  ReportView(std::shared_ptr<FontManager> fonts, std::function<int(int)> scale);

  // The back buffers are made again when their size is not the client size.
  void PaintForm(const ReportForm& form, bool caret_shown, gfx::Surface* back, bool refresh);
  void PaintPopup(const ReportForm& form, gfx::Surface* back, bool refresh);

  // The text field on the form (client pixels).
  gfx::Rect FieldBox() const { return gfx::Box(S(40), S(104), S(368), S(188)); }
  // The caret index a click at (x, y) of the form puts the caret at.
  size_t CaretAt(const ReportForm& form, int x, int y);
  // The start and the end of the caret's line.
  size_t LineStart(const ReportForm& form);
  size_t LineEnd(const ReportForm& form);

 private:
  struct FieldLayout {
    FontPtr font;
    std::vector<gfx::TextRun> lines;
    size_t caret_line = 0;
    size_t first_line = 0;  // the first line in view
  };
  FieldLayout LayOutField(const ReportForm& form, bool refresh);
  int S(int v) const { return scale_(v); }
  gfx::Rect R(int x, int y, int w, int h) const;

  std::shared_ptr<FontManager> fonts_;
  std::function<int(int)> scale_;
  ResourceImage logo_{196}, close_mark_{197}, failure_mark_{198};
};

}  // namespace vesk::window
