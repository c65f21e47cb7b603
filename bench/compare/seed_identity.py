#!/usr/bin/python3
"""Fixed-seed trainings of one binary, written as JSON, so two builds can be compared.

  seed_identity.py BINARY OUT.json      trains every case and writes what it saw
  seed_identity.py --diff A.json B.json  prints every difference; exit 1 when any

For each case (set, task, learner groups, seed) it keeps the answer's model record
(without its creation time), every candidate's score line of the choice and the
test-results file: the same seed must give all three unchanged.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import QUALITY_SETS, free_port  # noqa: E402

CASES = [
    # (set name, classify, learners, seed, modelruns, metric)
    ("diabetes", 0, "default", 1, 3, ""),
    ("diabetes", 0, "default,trees", 2, 2, "r2"),
    ("grunfeld", 0, "default", 3, 3, ""),
    ("grunfeld", 0, "trees", 4, 3, "mae"),
    ("cancer", 1, "default", 1, 3, ""),
    ("cancer", 1, "default,trees", 2, 2, "auc"),
    ("anes96", 1, "default,trees", 5, 2, "logloss"),
]


def normalise(line):
    """A log line without what changes from run to run: times, ports, durations."""
    line = re.sub(r"^\[[^\]]*UTC\] ", "", line)
    line = re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", line)
    line = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:-", line)
    line = re.sub(r"\d+(\.\d+)?( ?s\b| seconds| ?ms\b|µs\b) *", "T ", line)
    line = re.sub(r"\bT +", "T ", line)
    line = re.sub(r'"Created": "[^"]*"', '"Created": -', line)
    return line


def write_sets(folder):
    import numpy as np
    loaders = {{"breast cancer": "cancer", "anes96 vote": "anes96"}.get(n, n): load
               for n, _, load in QUALITY_SETS}
    written = {}
    for name in sorted({c[0] for c in CASES}):
        loader = loaders[name]
        x, y, cols, target = loader()
        order = np.random.RandomState(7).permutation(len(y))
        x, y = x[order], y[order]
        path = os.path.join(folder, name + ".csv")
        with open(path, "w") as f:
            f.write(",".join(["id"] + list(cols) + [target]) + "\n")
            for i in range(len(y)):
                f.write(",".join([str(i)] + ["%.10g" % v for v in x[i]] + ["%.10g" % y[i]]) + "\n")
        written[name] = (name + ".csv", target)
    return written


def run(binary, out):
    work = tempfile.mkdtemp(prefix="seedid_")
    sets = write_sets(work)
    port = free_port()
    log = open(os.path.join(work, "kova.log"), "w")
    proc = subprocess.Popen([os.path.abspath(binary), "127.0.0.1", str(port)], cwd=work, stdout=log,
                            stderr=subprocess.STDOUT,
                            # The choice on the test rows, as builds before the
                            # validation rows made it (ignored by those builds).
                            env=dict(os.environ, KOVA_MODEL_PASSPHRASE="seed-identity",
                                     KOVA_SELECTION="test"))
    try:
        deadline = time.time() + 20
        while True:
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=1).read()
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        results = []
        for name, classify, learners, seed, runs, metric in CASES:
            if name not in sets:
                continue
            csv, target = sets[name]
            before = os.path.getsize(log.name)
            q = {"csvfile": csv, "depvar": target, "modelruns": runs, "classify": classify,
                 "learners": learners, "seed": seed}
            if metric:
                q["metric"] = metric
            body = urllib.request.urlopen("http://127.0.0.1:%d/training?%s" %
                                          (port, urllib.parse.urlencode(q)), timeout=3600).read().decode()
            log.flush()
            with open(log.name) as f:
                f.seek(before)
                lines = f.read().splitlines()
            scores = [l[l.index(" metric ") + 1:] for l in lines if " metric " in l]
            text = [normalise(l) for l in lines]
            record = body[body.index("\n") + 1:] if "\n" in body else body
            try:
                rec = json.loads(record)
                rec.pop("Created", None)
                algokey = rec.get("Algokey", "")
            except ValueError:
                rec, algokey = record, ""
            tests = ""
            path = os.path.join(work, "models", algokey + "_predictions.csv")
            if algokey and os.path.exists(path):
                tests = open(path).read()
            results.append({"case": "%s classify=%d learners=%s seed=%d metric=%s" %
                            (name, classify, learners, seed, metric or "default"),
                            "record": rec, "scores": scores, "testresults": tests,
                            "log": text})
            print(results[-1]["case"], "->", rec.get("Algo") if isinstance(rec, dict) else rec,
                  flush=True)
        json.dump(results, open(out, "w"), indent=1)
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def diff(a_path, b_path):
    a, b = json.load(open(a_path)), json.load(open(b_path))
    for case in a + b:  # files written by an earlier version of this script
        case["log"] = [normalise(l) for l in case.get("log", [])]
    bad = 0
    for ca, cb in zip(a, b):
        for key in ("record", "scores", "testresults", "log"):
            if ca[key] != cb[key]:
                bad += 1
                a_part, b_part = ca[key], cb[key]
                if key == "log":  # the first line that differs
                    i = next((i for i, (x, y) in enumerate(zip(a_part, b_part)) if x != y),
                             min(len(a_part), len(b_part)))
                    a_part, b_part = a_part[i:i + 2], b_part[i:i + 2]
                print("DIFFERENT %s: %s\n  %s\n  %s" % (ca["case"], key, str(a_part)[:400],
                                                        str(b_part)[:400]))
    if len(a) != len(b):
        bad += 1
        print("DIFFERENT number of cases", len(a), len(b))
    print("%d cases, %d differences" % (len(a), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    if sys.argv[1] == "--diff":
        sys.exit(diff(sys.argv[2], sys.argv[3]))
    run(sys.argv[1], sys.argv[2])
