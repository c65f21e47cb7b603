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
      if (model_key.find(text) != std::string::npos) return &row;
    }
  }
  return nullptr;
}

}  // namespace symreg
