#!/usr/bin/python3
"""Tables as users bring them: KOVA against scikit-learn pipelines on sets with text
categories, missing cells and text class labels.

Each set is shuffled with a fixed seed and its last 20% of rows held back from KOVA and
the peers alike. KOVA trains on the other rows as a CSV file as written (text, blanks,
labels) with split=shuffle, and predicts the held-back rows through /sarvopredictbatch
from the same kind of values; the peers (OneHotEncoder + SimpleImputer + Ridge,
LogisticRegression or MLP, and HistGradientBoosting with its native categories and
missing values) fit on the same rows. Reported: the held-back score of KOVA's chosen
model and of the best peer, the score KOVA shows for its chosen model (its leaderboard
Score on its own test rows, metric=r2 or accuracy), and the whole time of each.

  /usr/bin/python3 bench/compare/tables.py BINARY [--runs N] [--out FILE.md]
"""
import argparse
import csv
import gzip
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import DATA_DIR, SM_DIR, free_port  # noqa: E402

SEED = 2026
HOLD_BACK = 0.2


# ---------------------------------------------------------------- sets as users have them
# Each loader answers (header, rows of texts, target name, classify); missing cells "".

def blanks(rows, cols, share, rng):
    for r in rows:
        for c in cols:
            if rng.random() < share:
                r[c] = ""
    return rows


def grunfeld(rng):
    lines = open(os.path.join(SM_DIR, "grunfeld", "grunfeld.csv")).read().strip().splitlines()
    header = [h.strip('"') for h in lines[0].split(",")]
    rows = [[v.strip('"') for v in ln.split(",")] for ln in lines[1:]]
    return header, blanks(rows, [header.index("value")], 0.1, rng), "invest", False


def diabetes(rng):
    import numpy as np
    x = np.loadtxt(gzip.open(os.path.join(DATA_DIR, "diabetes_data_raw.csv.gz")))
    y = np.loadtxt(gzip.open(os.path.join(DATA_DIR, "diabetes_target.csv.gz")))
    header = ["age", "sex", "bmi", "bp", "s1", "s2", "s3", "s4", "s5", "s6", "progression"]
    rows = []
    for xi, yi in zip(x, y):
        r = ["%g" % v for v in xi] + ["%g" % yi]
        r[1] = "female" if xi[1] == 1 else "male"
        rows.append(r)
    return header, blanks(rows, [2, 3, 6], 0.1, rng), "progression", False


def cancer(rng):
    lines = open(os.path.join(DATA_DIR, "breast_cancer.csv")).read().strip().splitlines()
    rows = [ln.split(",") for ln in lines[1:]]
    header = ["f%d" % i for i in range(len(rows[0]) - 1)] + ["diagnosis"]
    for r in rows:
        r[-1] = "malignant" if float(r[-1]) == 0 else "benign"
    return header, blanks(rows, [0, 3, 7], 0.1, rng), "diagnosis", True


def anes96(rng):
    import re
    lines = open(os.path.join(SM_DIR, "anes96", "anes96.csv")).read().strip().splitlines()
    header = [h.strip("'") for h in re.split(r"\s+", lines[0].strip())]
    rows = [re.split(r"\s+", ln.strip()) for ln in lines[1:]]
    educ = ["none", "grade school", "high school", "some college", "associate", "bachelor", "graduate"]
    pid = ["strong dem", "weak dem", "lean dem", "independent", "lean rep", "weak rep", "strong rep"]
    ie, ip = header.index("educ"), header.index("PID")
    for r in rows:
        r[ie] = educ[int(float(r[ie])) - 1]
        r[ip] = pid[int(float(r[ip]))]
    keep = [i for i, h in enumerate(header) if h not in ("logpopul", "selfLR", "ClinLR", "DoleLR")]
    header = [header[i] for i in keep]
    rows = [[r[i] for i in keep] for r in rows]
    for r in rows:
        r[header.index("vote")] = "%d" % int(float(r[header.index("vote")]))
    return header, blanks(rows, [header.index("income")], 0.1, rng), "vote", True


def iris(rng):
    rows = list(csv.reader(open(os.path.join(DATA_DIR, "iris.csv"))))[1:]
    names = ["setosa", "versicolor", "virginica"]
    header = ["sepal_length", "sepal_width", "petal_length", "petal_width", "species"]
    rows = [r[:4] + [names[int(r[4])]] for r in rows]
    return header, blanks(rows, [1], 0.05, rng), "species", True


SETS = [("grunfeld firm", grunfeld), ("diabetes sex+blanks", diabetes),
        ("cancer labels+blanks", cancer), ("anes96 categories", anes96),
        ("iris 3 classes", iris)]


# ---------------------------------------------------------------- scoring

def r2(y, p):
    import numpy as np
    y, p = np.asarray(y, float), np.asarray(p, float)
    return 1 - ((y - p) ** 2).sum() / ((y - y.mean()) ** 2).sum()


def accuracy(y, p):
    return sum(1 for a, b in zip(y, p) if a == b) / len(y)


# ---------------------------------------------------------------- peers

def peers(header, train, test, target, classify, runs):
    import numpy as np
    import pandas as pd
    from sklearn.compose import ColumnTransformer
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    from sklearn.impute import SimpleImputer
    from sklearn.linear_model import LogisticRegression, RidgeCV
    from sklearn.neural_network import MLPClassifier, MLPRegressor
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, StandardScaler

    def frame(rows):
        df = pd.DataFrame(rows, columns=header).replace("", np.nan)
        for c in df.columns:
            if c != target:
                df[c] = pd.to_numeric(df[c], errors="ignore")
        return df

    tr, te = frame(train), frame(test)
    ytr, yte = tr.pop(target), te.pop(target)
    if not classify:
        ytr, yte = ytr.astype(float), yte.astype(float)
    cats = [c for c in tr.columns if tr[c].dtype == object]
    nums = [c for c in tr.columns if c not in cats]
    onehot = ColumnTransformer([
        ("num", make_pipeline(SimpleImputer(add_indicator=True), StandardScaler()), nums),
        ("cat", make_pipeline(SimpleImputer(strategy="constant", fill_value="(missing)"),
                              OneHotEncoder(handle_unknown="ignore")), cats)])
    ordinal = ColumnTransformer([
        ("num", "passthrough", nums),
        ("cat", OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=np.nan,
                               encoded_missing_value=np.nan), cats)])
    cat_mask = [False] * len(nums) + [True] * len(cats)
    if classify:
        models = {
            "logistic": make_pipeline(onehot, LogisticRegression(max_iter=2000)),
            "mlp": make_pipeline(onehot, MLPClassifier(max_iter=500, random_state=SEED)),
            "hgb": make_pipeline(ordinal, HistGradientBoostingClassifier(
                categorical_features=cat_mask, random_state=SEED)),
        }
    else:
        models = {
            "ridge": make_pipeline(onehot, RidgeCV()),
            "mlp": make_pipeline(onehot, MLPRegressor(max_iter=500, random_state=SEED)),
            "hgb": make_pipeline(ordinal, HistGradientBoostingRegressor(
                categorical_features=cat_mask, random_state=SEED)),
        }
    out = {}
    for name, model in models.items():
        t0 = time.perf_counter()
        model.fit(tr, ytr)
        pred = model.predict(te)
        secs = time.perf_counter() - t0
        score = accuracy(list(yte), list(pred)) if classify else r2(yte, pred)
        out[name] = (score, secs)
    return out


# ---------------------------------------------------------------- KOVA

def kova(binary, header, train, test, target, classify, runs, learners):
    work = tempfile.mkdtemp(prefix="tables_")
    path = os.path.join(work, "data.csv")
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["id"] + header)
        for i, r in enumerate(train):
            w.writerow([i] + r)
    port = free_port()
    log = open(os.path.join(work, "kova.log"), "w")
    proc = subprocess.Popen([binary, "127.0.0.1", str(port)], cwd=work, stdout=log,
                            stderr=subprocess.STDOUT, env=dict(os.environ, KOVA_MODEL_PASSPHRASE="t"))
    base = "http://127.0.0.1:%d" % port
    try:
        deadline = time.time() + 20
        while True:
            try:
                urllib.request.urlopen(base + "/health", timeout=1).read()
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        q = {"csvfile": "data.csv", "depvar": target, "modelruns": runs, "classify": int(classify),
             "metric": "accuracy" if classify else "r2", "split": "stratified" if classify else "shuffle",
             "seed": SEED, "learners": learners}
        t0 = time.perf_counter()
        body = urllib.request.urlopen(base + "/training?" + urllib.parse.urlencode(q), timeout=3600).read().decode()
        secs = time.perf_counter() - t0
        answer = body[body.index("\n") + 1:]
        if not answer.startswith("{\n"):
            return {"refused": answer.strip()[:160], "seconds": secs}
        rec = json.loads(answer)
        board = json.load(open(os.path.join(work, "leaderboard", rec["Algokey"] + ".json")))
        shown = next(e["Score"] for e in board["Entries"] if e["Chosen"])
        ti = header.index(target)
        rows = "".join(",".join(v for j, v in enumerate(r) if j != ti) + "\n" for r in test)
        req = urllib.request.Request(base + "/sarvopredictbatch?algokey=" + rec["Algokey"],
                                     data=rows.encode(), headers={"Content-Type": "text/csv"})
        preds = json.loads(urllib.request.urlopen(req, timeout=600).read())
        errors = sum(1 for p in preds if isinstance(p, dict))
        truth = [r[ti] for r in test]
        if classify:
            classes = rec.get("Classes")
            labels = [(classes[1] if classes else "1") if (not isinstance(p, dict) and p >= 0.5)
                      else (classes[0] if classes else "0") for p in preds]
            held = accuracy(truth, labels)
        else:
            held = r2([float(t) for t in truth], [p if not isinstance(p, dict) else 0 for p in preds])
        return {"chosen": rec["Algo"], "shown": shown, "held": held, "errors": errors, "seconds": secs}
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--learners", default="default,trees")
    ap.add_argument("--out")
    ap.add_argument("--sets", help="comma list of set names to run (default all)")
    args = ap.parse_args()
    import random
    lines = ["| set | rows | KOVA held-back | best peer (held-back) | KOVA shown | shown - held | KOVA s | peers s | chosen |",
             "|---|---|---|---|---|---|---|---|---|"]
    gaps = []
    for name, load in SETS:
        if args.sets and name not in args.sets.split(","):
            continue
        rng = random.Random(SEED)
        header, rows, target, classify = load(rng)
        rng.shuffle(rows)
        cut = int(round(len(rows) * (1 - HOLD_BACK)))
        train, test = rows[:cut], rows[cut:]
        p = peers(header, train, test, target, classify, args.runs)
        best = max(p.items(), key=lambda kv: kv[1][0])
        k = kova(os.path.abspath(args.binary), header, train, test, target, classify, args.runs, args.learners)
        peer_secs = sum(s for _, s in p.values())
        if "refused" in k:
            line = "| %s | %d | refused: %s | %.3f (%s) | | | %.1f | %.1f | |" % (
                name, len(rows), k["refused"].replace("|", "/"), best[1][0], best[0], k["seconds"], peer_secs)
        else:
            gaps.append(k["shown"] - k["held"])
            line = "| %s | %d | %.3f%s | %.3f (%s) | %.3f | %+.3f | %.1f | %.1f | %s |" % (
                name, len(rows), k["held"], " (%d errors)" % k["errors"] if k["errors"] else "",
                best[1][0], best[0], k["shown"], k["shown"] - k["held"], k["seconds"], peer_secs, k["chosen"])
        print(line, flush=True)
        lines.append(line)
    if gaps:
        lines.append("")
        lines.append("Mean of shown - held-back over the sets KOVA trained: %+.3f" % (sum(gaps) / len(gaps)))
        print(lines[-1])
    if args.out:
        open(args.out, "w").write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
