#!/usr/bin/python3
"""Whole /training of two binaries taking turns on the same sets: seconds, winner, accuracy.

  training_ab.py BIN_A,BIN_B CSV:TARGET[,CSV:TARGET...] REPEATS [EXTRA_QUERY]
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

from compare import KovaServer


def train(server, csv, target, extra):
    t0 = time.perf_counter()
    body = server.get("/training?csvfile=%s&depvar=%s&modelruns=10%s" % (csv, target, extra))
    t = time.perf_counter() - t0
    rec = json.loads(body[body.index("\n") + 1:])
    return t, float(rec["Forecastaccuracy"]), rec["Algo"].rsplit("_json", 1)[-1]


def main():
    bins = sys.argv[1].split(",")
    sets = [s.split(":") for s in sys.argv[2].split(",")]
    reps = int(sys.argv[3])
    extra = sys.argv[4] if len(sys.argv) > 4 else ""
    dirs = [tempfile.mkdtemp(prefix="ab_") for _ in bins]
    servers = [KovaServer(b, d) for b, d in zip(bins, dirs)]
    res = {}
    try:
        for csv, target in sets:
            for r in range(reps):
                for i, s in enumerate(servers):
                    t, a, w = train(s, csv, target, extra)
                    res.setdefault((csv, i), []).append((t, a, w))
                    print("%s bin%d rep%d: %.2f s  %.3f %s  load %.2f"
                          % (os.path.basename(csv), i, r, t, a, w, os.getloadavg()[0]), flush=True)
    finally:
        for s in servers:
            s.stop()
        for d in dirs:
            shutil.rmtree(d, ignore_errors=True)
    print("| set | " + " | ".join("bin%d s median (range) | bin%d accuracy median (range)" % (i, i)
                                  for i in range(len(bins))) + " |")
    for csv, _ in sets:
        row = [os.path.basename(csv)]
        for i in range(len(bins)):
            ts = [x[0] for x in res[(csv, i)]]
            acc = [x[1] for x in res[(csv, i)]]
            row.append("%.2f (%.2f-%.2f)" % (statistics.median(ts), min(ts), max(ts)))
            row.append("%.3f (%.3f-%.3f)" % (statistics.median(acc), min(acc), max(acc)))
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
