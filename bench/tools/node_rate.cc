// Node evaluations per second on trees given as text, so that the comparison script can
// hand over exactly the trees it times in the peer.
//   kova_node_rate <trees file> <inputs file> <repetitions>
// Trees file: one tree per line in call form, e.g. "add(sin(ARG0), mul(ARG0, 0.5))".
// Inputs file: one value of ARG0 per line. Prints one JSON line with the figures.
#include <ctime>
#include <cstdio>
#include <stdexcept>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine/symreg/op/eval.h"
#include "engine/symreg/op/op.h"

namespace {

struct Parser {
  const std::string& s;
  size_t i = 0;

  void Blank() {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
  }
  op::Op Node() {
    Blank();
    size_t start = i;
    while (i < s.size() && s[i] != '(' && s[i] != ')' && s[i] != ',' && s[i] != ' ') ++i;
    std::string word = s.substr(start, i - start);
    if (i < s.size() && s[i] == '(') {
      ++i;
      auto f = op::ParseFunc(word);
      if (!f.ok()) throw std::runtime_error(f.message());
      op::Op node = *f;
      for (unsigned k = 0; k < node->Arity(); ++k) node = node->SetOperand(k, Node());
      Blank();
      if (i >= s.size() || s[i] != ')') throw std::runtime_error("missing ) in " + s);
      ++i;
      return node;
    }
    if (word.rfind("ARG", 0) == 0) return op::Var(static_cast<unsigned>(std::stoul(word.substr(3))));
    return op::Const(std::stod(word));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: kova_node_rate <trees file> <inputs file> <repetitions>\n";
    return 2;
  }
  std::vector<op::Op> trees;
  double nodes = 0;
  try {
    std::ifstream tf(argv[1]);
    for (std::string line; std::getline(tf, line);) {
      if (line.empty()) continue;
      Parser p{line};
      trees.push_back(p.Node());
      nodes += op::CountOps(trees.back());
    }
  } catch (const std::exception& e) {
    std::cerr << "bad tree: " << e.what() << "\n";
    return 1;
  }
  op::Columns X(1);
  std::ifstream xf(argv[2]);
  for (double v; xf >> v;) X[0].push_back(v);
  const int reps = std::stoi(argv[3]);
  std::vector<double> out(X[0].size());
  op::Evaluator ev;
  double sink = 0;
  auto cpu = [] {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  const double t0 = cpu();
  for (int r = 0; r < reps; ++r) {
    for (const auto& t : trees) {
      ev.Eval(*t, X, out.data());
      sink += out[0];
    }
  }
  const double dt = cpu() - t0;
  const double evals = nodes * static_cast<double>(X[0].size()) * reps;
  std::printf("{\"trees\":%zu,\"nodes\":%.0f,\"rows\":%zu,\"cpu_s\":%.6f,\"node_evals_per_s\":%.6g,\"check\":%g}\n",
              trees.size(), nodes, X[0].size(), dt, evals / dt, sink == sink ? 0.0 : 1.0);
  return 0;
}
