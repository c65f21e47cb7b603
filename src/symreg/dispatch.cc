#include "symreg/dispatch.h"

#include "symreg/learner_rows.h"

namespace symreg {

const std::vector<DispatchRow>& DispatchTable() {
  static const std::vector<DispatchRow> table = PredictionRows();
  return table;
}

const DispatchRow* FindDispatch(const std::string& model_key) {
  for (const auto& row : DispatchTable()) {
    for (const auto& text : row.contains) {
      // The learner's suffix ends the key; the file's own name may hold any of them.
      if (model_key.ends_with(text)) return &row;
    }
  }
  return nullptr;
}

}  // namespace symreg
