"""Serving figures of two kova binaries side by side on the same models, in one run:
the empty route (/health) and a small linear model on "/sarvopredict" under wrk at 1
and 32 connections, and one POST of 100,000 CSV rows to "/sarvopredictbatch". The
binaries take turns, round after round, so that both see the same machine; the
medians of the rounds are printed as table rows.

    /usr/bin/python3 bench/compare/serving_ab.py BEFORE_KOVA AFTER_KOVA [--rounds 3] [--seconds 5]

The linear model is trained with build-bench's kova_learner_run (see bench/README.md).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare as C  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs=2)
    ap.add_argument("--tool", default="build-bench/bench/kova_learner_run")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    args = ap.parse_args()
    binaries = [os.path.abspath(p) for p in args.binaries]
    work = tempfile.mkdtemp(prefix="kova_serving_ab_")
    try:
        x, y, names, target = C.load_diabetes()
        csv = os.path.join(work, "diabetes.csv")
        C.write_csv(csv, x, y, names, target)
        _, _, xte, _ = C.split(x, y)
        subprocess.run([os.path.abspath(args.tool), csv, target, "lgr", "1"], cwd=work, capture_output=True,
                       env=dict(os.environ, KOVA_MODEL_PASSPHRASE="compare"), check=True)
        with open(os.path.join(work, "models", "lin_json_.info"), "w") as f:
            json.dump({"Algokey": "lin_json", "Algo": "diabetes_jsonlgr"}, f)
        row = ",".join("%.5f" % v for v in xte[0])
        many = [xte[i % len(xte)] for i in range(100000)]
        runs = {b: [] for b in binaries}
        for _ in range(args.rounds):
            for b in binaries:
                server = C.KovaServer(b, work)
                try:
                    base = "http://127.0.0.1:%d" % server.port
                    cells = []
                    for c in (1, 32):
                        empty = C.wrk(base + "/health", c, args.seconds)
                        lin = C.wrk(base + "/sarvopredict?algokey=lin_json&inputdata=" + row, c, args.seconds)
                        cells.append((empty, lin))
                    runs[b].append((cells, C.batch_rate(server.port, "lin_json", many)))
                finally:
                    server.stop()
        print("| binary | connections | empty route req/s, p99 ms | linear req/s, p99 ms | share of empty |")
        print("|---|---|---|---|---|")
        for b in binaries:
            for ci, c in enumerate((1, 32)):
                med = lambda f: statistics.median(f(r[0][ci]) for r in runs[b])  # noqa: E731
                print("| %s | %d | %.0f, %.2f | %.0f, %.2f | %.0f%% |" % (
                    os.path.basename(b), c, med(lambda t: t[0][0]), med(lambda t: t[0][1]),
                    med(lambda t: t[1][0]), med(lambda t: t[1][1]), 100 * med(lambda t: t[1][0] / t[0][0])))
        for b in binaries:
            rates = [r[1] for r in runs[b]]
            print("%s: batch of 100,000 linear rows: median %.0f, best %.0f rows/s" % (
                os.path.basename(b), statistics.median(rates), max(rates)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
