// Node evaluations per second on trees given as text, so that the comparison script can
// hand over exactly the trees it times in the peer.
//   kova_node_rate <trees file> <inputs file> <repetitions> [threads]
// Trees file: one tree per line in call form, e.g. "add(sin(ARG0), mul(ARG0, 0.5))".
// Inputs file: one value of ARG0 per line. Prints one JSON line with the figures: per
// CPU second with one thread, per wall-clock second with several (the trees are shared
// out between them, one evaluator each, as a search does with its population).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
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
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: kova_node_rate <trees file> <inputs file> <repetitions> [threads]\n";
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
  const int threads = argc == 5 ? std::max(1, std::stoi(argv[4])) : 1;
  auto cpu = [] {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  std::vector<double> sinks(static_cast<size_t>(threads), 0.0);
  auto work = [&](int t) {
    std::vector<double> out(X[0].size());
    op::Evaluator ev;
    for (int r = 0; r < reps; ++r) {
      for (size_t i = static_cast<size_t>(t); i < trees.size(); i += static_cast<size_t>(threads)) {
        ev.Eval(*trees[i], X, out.data());
        sinks[static_cast<size_t>(t)] += out[0];
      }
    }
  };
  double dt = 0;
  if (threads == 1) {
    const double t0 = cpu();
    work(0);
    dt = cpu() - t0;
  } else {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work, t);
    for (auto& th : pool) th.join();
    dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  double sink = 0;
  for (double v : sinks) sink += v;
  const double evals = nodes * static_cast<double>(X[0].size()) * reps;
  std::printf("{\"trees\":%zu,\"nodes\":%.0f,\"rows\":%zu,\"threads\":%d,\"seconds\":%.6f,"
              "\"node_evals_per_s\":%.6g,\"check\":%g}\n",
              trees.size(), nodes, X[0].size(), threads, dt, evals / dt, sink == sink ? 0.0 : 1.0);
  return 0;
}
