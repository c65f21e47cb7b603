#!/usr/bin/python3
"""Side-by-side comparison of KOVA with the tools users would pick instead.

Same data, same split (first 75% of rows train, last 25% test, no shuffling), same
number of random-setting runs per learner, same machine, same run. Writes
Markdown tables and PNG charts to --out and prints the tables.

Run with Debian's Python: /usr/bin/python3 bench/compare/compare.py (see bench/README.md).
"""
import argparse
import gzip
import http.server
import json
import math
import os
import pickle
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

PACKAGES = ["python3-sklearn", "python3-deap", "python3-matplotlib", "python3-statsmodels", "wrk"]
DATA_DIR = "/usr/lib/python3/dist-packages/sklearn/datasets/data"
SM_DIR = "/usr/lib/python3/dist-packages/statsmodels/datasets"


def ensure_packages():
    missing = [p for p in PACKAGES
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout.find("install ok installed") < 0]
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   check=True, env=env)


# ---------------------------------------------------------------- data sets

def load_diabetes():
    import numpy as np
    x = np.loadtxt(gzip.open(os.path.join(DATA_DIR, "diabetes_data_raw.csv.gz")))
    y = np.loadtxt(gzip.open(os.path.join(DATA_DIR, "diabetes_target.csv.gz")))
    names = ["age", "sex", "bmi", "bp", "s1", "s2", "s3", "s4", "s5", "s6"]
    return x, y, names, "progression"


def load_breast_cancer():
    import numpy as np
    rows = open(os.path.join(DATA_DIR, "breast_cancer.csv")).read().strip().splitlines()
    data = np.array([[float(v) for v in r.split(",")] for r in rows[1:]])
    x, y = data[:, :-1], data[:, -1]
    names = ["f%d" % i for i in range(x.shape[1])]
    return x, y, names, "malignant"


def load_sm_csv(name, path, target, drop=(), sep=","):
    """A data set shipped with python3-statsmodels: numeric columns, `target` the response."""
    import numpy as np
    lines = open(os.path.join(SM_DIR, name, path)).read().strip().splitlines()
    header = [h.strip().strip("'\"") for h in re.split(sep, lines[0].strip())]
    rows = [[v.strip().strip("'\"") for v in re.split(sep, ln.strip())] for ln in lines[1:]]
    keep = [i for i, h in enumerate(header) if h != target and h not in drop]
    x = np.array([[float(r[i]) for i in keep] for r in rows])
    y = np.array([float(r[header.index(target)]) for r in rows])
    return x, y, [header[i] for i in keep], target


# Regression sets, then classification sets (0/1 targets), each shuffled once with a
# fixed seed before the driver's split (first 75% train).
QUALITY_SETS = [
    ("diabetes", False, load_diabetes),
    # extramarital affairs: a count with many zeros, where forecast accuracy misleads
    ("affairs", False, lambda: load_sm_csv("fair", "fair_pt.csv", "naffairs",
                                           drop=("identifier", "constant"))),
    ("grunfeld", False, lambda: load_sm_csv("grunfeld", "grunfeld.csv", "invest", drop=("firm",))),
    ("breast cancer", True, load_breast_cancer),
    ("anes96 vote", True, lambda: load_sm_csv("anes96", "anes96.csv", "vote", sep=r"\s+")),
    ("mode choice", True, lambda: load_sm_csv("modechoice", "modechoice.csv", "choice",
                                              drop=("individual",), sep=";")),
]


def load_friedman(rows=20000, seed=2026):
    """Friedman's first regression problem (scikit-learn's generator, fixed seed): ten
    uniform inputs, five of them used, positive targets, so forecast accuracy reads well."""
    from sklearn.datasets import make_friedman1
    x, y = make_friedman1(n_samples=rows, n_features=10, noise=1.0, random_state=seed)
    return x, y, ["x%d" % i for i in range(10)], "y"


# Sets of the whole-training comparison: (name, loader), regression, shuffled once.
TRAINING_SETS = [
    ("diabetes", load_diabetes),
    ("grunfeld", QUALITY_SETS[2][2]),
    ("fair 6k", lambda: load_sm_csv("fair", "fair.csv", "affairs")),
    ("friedman1 20k", load_friedman),
]


def shuffled(x, y, seed=2026):
    import numpy as np
    order = np.random.default_rng(seed).permutation(len(y))
    return x[order], y[order]


def load_boston():
    import numpy as np
    rows = open(os.path.join(DATA_DIR, "boston_house_prices.csv")).read().strip().splitlines()
    names = [n.strip('"') for n in rows[1].split(",")[:-1]]
    data = np.array([[float(v) for v in r.split(",")] for r in rows[2:]])
    return data[:, :-1], data[:, -1], names, "medv"


def load_digits_high():
    """Digits 0-9 from 8x8 images as 0/1: the digit is 5 or more."""
    import numpy as np
    data = np.loadtxt(gzip.open(os.path.join(DATA_DIR, "digits.csv.gz")), delimiter=",")
    x, y = data[:, :-1], (data[:, -1] >= 5).astype(float)
    return x, y, ["p%d" % i for i in range(x.shape[1])], "high"


def load_friedman1():
    """Friedman #1: sin(pi x1 x2), a square and linear terms, 5 unused inputs, noise 1."""
    from sklearn.datasets import make_friedman1
    x, y = make_friedman1(n_samples=2000, noise=1.0, random_state=0)
    return x, y, ["x%d" % i for i in range(x.shape[1])], "y"


def load_hastie():
    """Hastie 10.2: class 1 when the sum of ten squared normals passes its median."""
    from sklearn.datasets import make_hastie_10_2
    x, y = make_hastie_10_2(n_samples=2000, random_state=0)
    return x, (y > 0).astype(float), ["x%d" % i for i in range(x.shape[1])], "positive"


def write_csv(path, x, y, names, target):
    with open(path, "w") as f:
        f.write(",".join(["id"] + names + [target]) + "\n")
        for i in range(len(y)):
            f.write(",".join([str(i)] + [repr(float(v)) for v in x[i]] + [repr(float(y[i]))]) + "\n")


def diabetes_csv(work):
    """The diabetes set written to WORK/diabetes.csv: the path, input names, target and test inputs."""
    x, y, names, target = load_diabetes()
    csv = os.path.join(work, "diabetes.csv")
    write_csv(csv, x, y, names, target)
    return csv, names, target, split(x, y)[2]


def split(x, y):
    m = int(math.ceil(0.75 * len(y)))
    return x[:m], y[:m], x[m:], y[m:]


def forecast_accuracy(ytrue, ypred):
    s, n = 0.0, 0
    for a, p in zip(ytrue, ypred):
        if a == 0:
            continue
        k = 1 - abs(a - p) / a
        if k <= 1 and not math.isnan(k):
            s += k
            n += 1
    return s / n if n else -1.0


def r2(ytrue, ypred):
    import numpy as np
    ytrue, ypred = np.asarray(ytrue), np.asarray(ypred)
    ss = ((ytrue - ytrue.mean()) ** 2).sum()
    return 1 - ((ytrue - ypred) ** 2).sum() / ss if ss else float("nan")


def class_accuracy(ytrue, proba):
    return sum(1 for a, p in zip(ytrue, proba) if (p >= 0.5) == (a >= 0.5)) / len(ytrue)


# ---------------------------------------------------------------- peers

def best_of(n, fit_predict, score):
    """Runs n random settings; returns (seconds, best score, best predictions)."""
    t0 = time.perf_counter()
    best, best_pred = None, None
    for i in range(n):
        try:
            pred = fit_predict(random.Random(1000 + i))
            # A run may try several settings (a list of predictions); its best counts.
            cands = pred if isinstance(pred, list) else [pred]
            scored = [(score(c), c) for c in cands]
        except ValueError:  # a diverging run counts as failed, like KOVA's
            continue
        for s, c in scored:
            if best is None or s > best:
                best, best_pred = s, c
    if best is None:
        return time.perf_counter() - t0, float("nan"), [float("nan")] * 1
    return time.perf_counter() - t0, best, best_pred


def peer_sgd(xtr, ytr, xte):
    from sklearn.linear_model import SGDRegressor
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    def run(rng):
        m = make_pipeline(StandardScaler(), SGDRegressor(alpha=10 ** rng.uniform(-6, -2),
                                                         eta0=rng.uniform(0.001, 0.05),
                                                         max_iter=2000, random_state=rng.randint(0, 9999)))
        return m.fit(xtr, ytr).predict(xte)
    return run


def peer_ridge(xtr, ytr, xte):
    from sklearn.linear_model import Ridge

    def run(rng):
        return Ridge(alpha=rng.uniform(0, 1), solver="svd").fit(xtr, ytr).predict(xte)
    return run


def peer_ridge_same_form(xtr, ytr, xte, penalty):
    """Ridge in KOVA's model form (no intercept, columns divided by their root mean
    square) with the penalty KOVA's ridge kept: the same problem solved by the peer.
    The peer refuses negative penalties, which KOVA's interval also holds."""
    import numpy as np
    from sklearn.linear_model import Ridge
    scale = np.sqrt((xtr ** 2).mean(axis=0))
    scale[scale == 0] = 1

    def run(rng):
        if not penalty >= 0:
            raise ValueError("negative penalty")
        m = Ridge(alpha=penalty, fit_intercept=False, solver="svd")
        return m.fit(xtr / scale, ytr).predict(xte / scale)
    return run


def peer_logistic_same_rows(xtr, ytr, xte):
    """LogisticRegression on KOVA's inputs: every row scaled to unit length."""
    import numpy as np
    from sklearn.linear_model import LogisticRegression

    def unit(x):
        n = np.linalg.norm(x, axis=1, keepdims=True)
        n[n == 0] = 1
        return x / n

    def run(rng):
        m = LogisticRegression(C=10 ** rng.uniform(-2, 2), max_iter=2000)
        return m.fit(unit(xtr), ytr).predict_proba(unit(xte))[:, 1]
    return run


def peer_mlp(xtr, ytr, xte, classify=False):
    from sklearn.neural_network import MLPClassifier, MLPRegressor
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    def run(rng):
        cls = MLPClassifier if classify else MLPRegressor
        m = make_pipeline(StandardScaler(), cls(hidden_layer_sizes=(rng.randint(2, 16),), solver="sgd",
                                                momentum=0.9, learning_rate_init=rng.uniform(0.001, 0.05),
                                                max_iter=1000, random_state=rng.randint(0, 9999)))
        m.fit(xtr, ytr)
        return m.predict_proba(xte)[:, 1] if classify else m.predict(xte)
    return run


def peer_ridgecv(xtr, ytr, xte):
    from sklearn.linear_model import RidgeCV
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    import numpy as np

    def run(rng):  # deterministic: its own cross-validation picks the penalty
        m = make_pipeline(StandardScaler(), RidgeCV(alphas=np.logspace(-3, 3, 13)))
        return m.fit(xtr, ytr).predict(xte)
    return run


def peer_logistic(xtr, ytr, xte):
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    def run(rng):
        m = make_pipeline(StandardScaler(), LogisticRegression(C=10 ** rng.uniform(-2, 2), max_iter=2000))
        return m.fit(xtr, ytr).predict_proba(xte)[:, 1]
    return run


def deap_primitives(nvars):
    import numpy as np
    from deap import gp

    def pdiv(a, b):
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(np.abs(b) > 1e-9, a / np.where(np.abs(b) > 1e-9, b, 1), 1.0)
    pset = gp.PrimitiveSet("MAIN", nvars)
    pset.addPrimitive(np.add, 2, name="add")
    pset.addPrimitive(np.subtract, 2, name="sub")
    pset.addPrimitive(np.multiply, 2, name="mul")
    pset.addPrimitive(pdiv, 2, name="div")
    pset.addPrimitive(np.sin, 1, name="sin")
    pset.addPrimitive(np.cos, 1, name="cos")
    # The constant's class is registered in DEAP's module under its name: one per set.
    pset.addEphemeralConstant("c%d" % nvars, lambda: random.uniform(-1, 1))
    return pset


_DEAP_READY = {}


def deap_toolbox(nvars):
    if nvars in _DEAP_READY:
        return _DEAP_READY[nvars]
    from deap import base, creator, gp, tools
    import operator
    pset = deap_primitives(nvars)
    if not hasattr(creator, "FitnessMin"):
        creator.create("FitnessMin", base.Fitness, weights=(-1.0,))
        creator.create("Individual", gp.PrimitiveTree, fitness=creator.FitnessMin)
    tb = base.Toolbox()
    tb.register("expr", gp.genHalfAndHalf, pset=pset, min_=1, max_=4)
    tb.register("individual", tools.initIterate, creator.Individual, tb.expr)
    tb.register("population", tools.initRepeat, list, tb.individual)
    tb.register("compile", gp.compile, pset=pset)
    tb.register("select", tools.selTournament, tournsize=3)
    tb.register("mate", gp.cxOnePoint)
    tb.register("expr_mut", gp.genFull, min_=0, max_=2)
    tb.register("mutate", gp.mutUniform, expr=tb.expr_mut, pset=pset)
    tb.decorate("mate", gp.staticLimit(key=operator.attrgetter("height"), max_value=10))
    tb.decorate("mutate", gp.staticLimit(key=operator.attrgetter("height"), max_value=10))
    _DEAP_READY[nvars] = (tb, pset)
    return tb, pset


def peer_deap(xtr, ytr, xte, pop=100, ngen=50):
    import numpy as np
    from deap import algorithms

    cols_tr = [xtr[:, j] for j in range(xtr.shape[1])]
    cols_te = [xte[:, j] for j in range(xte.shape[1])]
    tb, _ = deap_toolbox(xtr.shape[1])

    def evaluate(ind):
        f = tb.compile(expr=ind)
        with np.errstate(all="ignore"):
            p = f(*cols_tr) * np.ones(len(ytr))
            e = float(np.mean((p - ytr) ** 2))
        return (e if math.isfinite(e) else 1e300,)
    tb.register("evaluate", evaluate)

    def run(rng):
        random.seed(rng.randint(0, 1 << 30))
        population = tb.population(n=pop)
        from deap import tools
        hof = tools.HallOfFame(1)
        algorithms.eaSimple(population, tb, 0.9, 0.1, ngen, halloffame=hof, verbose=False)
        f = tb.compile(expr=hof[0])
        with np.errstate(all="ignore"):
            return f(*cols_te) * np.ones(len(xte))
    return run


def peer_hgb_default(xtr, ytr, xte, classify=False, threads=None):
    """HistGradientBoosting with its default settings; only the seed varies per run.
    `threads` limits its OpenMP threads (None: the library's default, every core)."""
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    from threadpoolctl import threadpool_limits

    def run(rng):
        cls = HistGradientBoostingClassifier if classify else HistGradientBoostingRegressor
        with threadpool_limits(limits=threads, user_api="openmp"):
            m = cls(random_state=rng.randint(0, 9999)).fit(xtr, ytr)
            return m.predict_proba(xte)[:, 1] if classify else m.predict(xte)
    return run


def peer_hgb(xtr, ytr, xte):
    from sklearn.ensemble import HistGradientBoostingRegressor

    def run(rng):
        m = HistGradientBoostingRegressor(learning_rate=rng.uniform(0.02, 0.3),
                                          max_iter=rng.randint(10, 100),
                                          max_leaf_nodes=rng.randint(8, 48),
                                          early_stopping=True, random_state=rng.randint(0, 9999))
        return m.fit(xtr, ytr).predict(xte)
    return run


def whole_training(server, work, runs, repeats, only=None, budget=0):
    """A whole "/training" (modelruns `runs`) on every training set against scikit-learn
    fitting the same learner families with `runs` settings each: SGDRegressor (linear
    gradient), Ridge, MLPRegressor (network), HistGradientBoosting (boosting); programs
    have no scikit-learn counterpart. Wall time of both, winning forecast accuracy."""
    rows = []
    for name, load in TRAINING_SETS:
        if only and name.split()[0] not in only:
            continue
        x, y, names, target = load()
        x, y = shuffled(x, y)
        stem = "t_" + name.split()[0]
        csv = os.path.join(work, stem + ".csv")
        write_csv(csv, x, y, names, target)
        xtr, ytr, xte, yte = split(x, y)
        ktimes, kaccs, algos = [], [], []
        ptimes = []
        fa = lambda q: forecast_accuracy(yte, q)
        # Every set as often: one request's time swings with the settings it draws.
        # Request k draws from seed k, with and without the budget: a budgeted request
        # that finishes its runs gives the unbounded one's model, and one cut short shows
        # what the budget cost on the same draws rather than on other ones. The peers
        # are timed as often, each round right after a KOVA request, so that a slow spell
        # of the machine falls on both sides; the median against the median (the peers'
        # settings are seeded, so every round fits the same models).
        for k in range(repeats):
            t0 = time.perf_counter()
            body = server.get("/training?csvfile=%s&depvar=%s&modelruns=%d&seed=%d"
                              % (csv, target, runs, k + 1))
            ktimes.append(time.perf_counter() - t0)
            rec = json.loads(body[body.index("\n") + 1:])
            kaccs.append(float(rec["Forecastaccuracy"]))
            algos.append(rec["Algo"].rsplit("_json", 1)[-1])
            t0 = time.perf_counter()
            pbest = max(best_of(runs, p(xtr, ytr, xte), fa)[1]
                        for p in (peer_sgd, peer_ridge, peer_mlp, peer_hgb))
            ptimes.append(time.perf_counter() - t0)
        # The same request under a time budget, beside the unbounded ones.
        btimes, baccs = [], []
        for k in range(repeats if budget else 0):
            t0 = time.perf_counter()
            body = server.get("/training?csvfile=%s&depvar=%s&modelruns=%d&timebudget=%g&seed=%d"
                              % (csv, target, runs, budget, k + 1))
            btimes.append(time.perf_counter() - t0)
            rec = json.loads(body[body.index("\n") + 1:])
            baccs.append(float(rec["Forecastaccuracy"]))
        pt = sorted(ptimes)[len(ptimes) // 2]
        kt = sorted(ktimes)[len(ktimes) // 2]
        kacc = sorted(kaccs)[len(kaccs) // 2]
        spread = lambda v: " (%s to %s)" % (fmt(min(v)), fmt(max(v))) if len(v) > 1 else ""
        row = [name, len(y), fmt(kt) + spread(ktimes), fmt(pt) + spread(ptimes), kt / pt,
               fmt(kacc) + spread(kaccs), pbest, kacc - pbest, ", ".join(algos)]
        if budget:
            bacc = sorted(baccs)[len(baccs) // 2]
            # Each budgeted request against the unbounded one of its seed.
            pairs = [b - u for b, u in zip(baccs, kaccs)]
            row += [fmt(sorted(btimes)[len(btimes) // 2]) + spread(btimes),
                    fmt(bacc) + spread(baccs),
                    fmt(sorted(pairs)[len(pairs) // 2]) + spread(pairs)]
        rows.append(row)
    load = os.getloadavg()
    return table("whole /training, modelruns %d, against scikit-learn's same families "
                 "(load average at the end %.2f %.2f %.2f)" % (runs, load[0], load[1], load[2]),
                 ["set", "rows", "KOVA s (median)", "peers s (median)", "time ratio", "KOVA winning accuracy",
                  "peers' best", "diff", "KOVA winners"]
                 + (["budget %g s: KOVA s" % budget, "budget: winning accuracy",
                     "budget - unbounded (same seed)"] if budget else []), rows)


# ---------------------------------------------------------------- KOVA

def kova_learner(tool, workdir, csv, target, suffix, runs, metric=None):
    out = subprocess.run([tool, csv, target, suffix, str(runs)] + ([metric] if metric else []),
                         cwd=workdir, capture_output=True,
                         text=True, env=dict(os.environ, KOVA_MODEL_PASSPHRASE="compare"))
    penalty = float("nan")
    for line in out.stdout.splitlines():
        if line.startswith("Best Ridge Mape:"):  # "... <accuracy> <penalty>"
            penalty = float(line.split()[-1])
    for line in reversed(out.stdout.splitlines()):
        if line.startswith("{\"learner\""):
            rec = json.loads(line)
            rec["penalty"] = penalty
            return rec
    # A learner that fails (for instance a diverging network) is reported, not fatal.
    sys.stderr.write("learner %s failed: %s\n" % (suffix, out.stderr.strip()[-300:]))
    nan = float("nan")
    return {"fit_seconds": nan, "accuracy": nan, "r2": nan, "class_accuracy": nan}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class KovaServer:
    def __init__(self, binary, workdir):
        self.port = free_port()
        self.proc = subprocess.Popen([binary, "127.0.0.1", str(self.port)], cwd=workdir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, KOVA_MODEL_PASSPHRASE="compare"))
        deadline = time.time() + 15
        while time.time() < deadline:
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/nothing" % self.port, timeout=1)
            except urllib.error.HTTPError:
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("kova did not start")

    def get(self, path):
        return urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path), timeout=3600).read().decode()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def wrk(url, connections, seconds=5):
    out = subprocess.run(["wrk", "-t%d" % min(connections, 2), "-c%d" % connections, "-d%ds" % seconds,
                          "--latency", url], capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)] if m else float("nan")
    p99 = float(m.group(1)) * scale if m else float("nan")
    return rps, p99


def post_rows(port, path, body, ctype):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body.encode(),
                                 headers={"Content-Type": ctype}, method="POST")
    t0 = time.perf_counter()
    try:
        out = urllib.request.urlopen(req, timeout=600).read()
    except urllib.error.HTTPError:
        return float("nan"), None
    return time.perf_counter() - t0, json.loads(out)


def batch_rate(port, algokey, rows, repeats=3):
    """Best rows per second of one POST of all rows as CSV to the batch route."""
    body = "".join(",".join("%.6g" % v for v in r) + "\n" for r in rows)
    best = float("nan")
    for _ in range(repeats):
        secs, answer = post_rows(port, "/sarvopredictbatch?algokey=" + algokey, body, "text/csv")
        if answer is None or len(answer) != len(rows):
            return float("nan")
        rate = len(rows) / secs
        best = rate if math.isnan(best) else max(best, rate)
    return best


def serving_bench(server, work, csv, target, xtr, ytr, xte, args):
    """Prediction serving under wrk, side by side with the pickle-per-request peer."""
    from sklearn.linear_model import Ridge
    secs = args.wrk_seconds
    # A small linear model (linear gradient, one run) and a boosting model of 60 rounds.
    subprocess.run([os.path.abspath(args.tool), csv, target, "lgr", "1"], cwd=work, capture_output=True,
                   env=dict(os.environ, KOVA_MODEL_PASSPHRASE="compare"), check=True)
    with open(os.path.join(work, "models", "lin_json_.info"), "w") as f:
        json.dump({"Algokey": "lin_json", "Algo": "diabetes_jsonlgr"}, f)
    out = subprocess.run([os.path.abspath(args.boosting_tool), csv, target, "60", "gb_json"], cwd=work,
                         capture_output=True, text=True, env=dict(os.environ, KOVA_MODEL_PASSPHRASE="compare"))
    lines = out.stdout.strip().splitlines()
    gb_rounds = lines[-1] if lines else "n/a"  # the tool's last line; the rest is its console
    row = ",".join("%.5f" % v for v in xte[0])
    base = "http://127.0.0.1:%d" % server.port
    lin_url = base + "/sarvopredict?algokey=lin_json&inputdata=" + row
    gb_url = base + "/sarvopredict?algokey=gb_json&inputdata=" + row
    model_path = os.path.join(work, "ridge.pkl")
    with open(model_path, "wb") as f:
        pickle.dump(Ridge(alpha=0.1, solver="svd").fit(xtr, ytr), f)
    pport = free_port()
    srv = peer_prediction_server(model_path, pport)
    purl = "http://127.0.0.1:%d/predict?inputdata=%s" % (pport, row)
    try:
        urllib.request.urlopen(base + "/health", timeout=5).read()
        empty_url = base + "/health"
    except urllib.error.HTTPError:
        empty_url = base + "/nothing"  # an older build: the 404 route is as empty as it gets
    rows = []
    for c in (1, 32):
        erps, ep99 = wrk(empty_url, c, secs)
        krps, kp99 = wrk(lin_url, c, secs)
        prps, pp99 = wrk(purl, c, secs)
        grps, gp99 = wrk(gb_url, c, secs)
        rows.append([c, erps, krps, kp99, krps / erps, prps, pp99, krps / prps, grps, gp99])
    srv.shutdown()
    text = table("prediction serving under wrk (%d s per cell; boosting model of %s rounds)" % (secs, gb_rounds),
                 ["connections", "empty route req/s", "linear req/s", "linear p99 ms", "share of empty",
                  "peer req/s", "peer p99 ms", "linear / peer", "boosting req/s", "boosting p99 ms"], rows)

    many = [xte[i % len(xte)] for i in range(100000)]
    lin_batch = batch_rate(server.port, "lin_json", many)
    gb_batch = batch_rate(server.port, "gb_json", many[:20000])
    text += "\n" + table("batch prediction, one POST of CSV rows (best of 3)",
                          ["model", "rows", "rows/s"],
                          [["linear", len(many), lin_batch], ["boosting", 20000, gb_batch]])

    # Latency while a training keeps both processors busy (on a copy, so the served
    # model files stay as they are).
    busy_csv = os.path.join(work, "busy.csv")
    shutil.copy(csv, busy_csv)
    done = threading.Event()

    trainings = [0]

    def train():
        # Back to back, so that every cell is measured while one runs (a training of
        # this set takes only seconds now).
        while not done.is_set():
            server.get("/training?csvfile=%s&depvar=%s&modelruns=%d" % (busy_csv, target, 10))
            trainings[0] += 1
    t = threading.Thread(target=train)
    t.start()
    time.sleep(1.0)
    busy = []
    for c in (1, 32):
        krps, kp99 = wrk(lin_url, c, secs)
        busy.append([c, krps, kp99, t.is_alive()])
    done.set()
    t.join()
    text += "\n" + table("linear /sarvopredict while trainings run back to back (%d finished meanwhile)"
                         % trainings[0], ["connections", "req/s", "p99 ms", "training running at the end"],
                         busy)
    return text


def peer_prediction_server(model_path, port):
    """The peer: a minimal HTTP server that loads the pickled model per request."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
            row = [[float(v) for v in q["inputdata"][0].split(",")]]
            with open(model_path, "rb") as f:
                model = pickle.load(f)
            body = json.dumps({"Sarvoprediction": round(float(model.predict(row)[0]), 3)}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def test_results(workdir, stem):
    """Actual and predicted values of the test-results file a training wrote."""
    lines = open(os.path.join(workdir, "models", stem + "_json_predictions.csv")).read().splitlines()
    actual, pred = [], []
    for ln in lines[1:]:
        f = ln.rsplit(",", 2)
        actual.append(float(f[1]))
        pred.append(float(f[2]))
    return actual, pred


def quality(server, tool, work, runs, old):
    """Each learner against its scikit-learn counterpart, and the whole training against
    the best peer of the same families, on every quality set. `old`: binaries that know
    no choice metric (the figures before it existed)."""
    reg_rows, cls_rows = [], []
    for name, classify, load in QUALITY_SETS:
        x, y, names, target = load()
        x, y = shuffled(x, y)
        stem = name.split()[0]
        csv = os.path.join(work, stem + ".csv")
        write_csv(csv, x, y, names, target)
        xtr, ytr, xte, yte = split(x, y)
        k = lambda suffix, metric=None: kova_learner(tool, work, csv, target, suffix, runs,
                                                    None if old else metric)
        query = "/training?csvfile=%s&depvar=%s&modelruns=%d" % (csv, target, runs)
        if not classify:
            score_r2 = lambda p: r2(yte, p)
            peers = {"ridge": best_of(1, peer_ridgecv(xtr, ytr, xte), score_r2),
                     "linear": best_of(runs, peer_sgd(xtr, ytr, xte), score_r2),
                     "network": best_of(runs, peer_mlp(xtr, ytr, xte), score_r2)}
            mine = {"ridge": k("rdg", "r2"), "linear": k("lgr", "r2"), "network": k("nn", "r2")}
            best_peer = max(v[1] for v in peers.values())
            best_peer_fa = max(best_of(1 if f == "ridge" else runs, p(xtr, ytr, xte),
                                       lambda q: forecast_accuracy(yte, q))[1]
                               for f, p in (("ridge", peer_ridgecv), ("linear", peer_sgd),
                                            ("network", peer_mlp)))
            body = server.get(query + ("" if old else "&metric=r2"))
            rec = json.loads(body[body.index("\n") + 1:])
            wa, wp = test_results(work, stem)
            win_r2 = r2(wa, wp)
            body = server.get(query)
            rec_fa = json.loads(body[body.index("\n") + 1:])
            reg_rows.append([name, len(y),
                             mine["ridge"]["r2"], peers["ridge"][1],
                             mine["linear"]["r2"], peers["linear"][1],
                             mine["network"]["r2"], peers["network"][1],
                             "%s %s" % (rec["Algo"].rsplit("_json", 1)[-1], fmt(win_r2)), best_peer,
                             win_r2 - best_peer,
                             "%s %s" % (rec_fa["Algo"].rsplit("_json", 1)[-1],
                                        fmt(float(rec_fa["Forecastaccuracy"]))), best_peer_fa])
        else:
            score_acc = lambda p: class_accuracy(yte, p)
            peers = {"logistic": best_of(runs, peer_logistic(xtr, ytr, xte), score_acc),
                     "network": best_of(runs, peer_mlp(xtr, ytr, xte, True), score_acc)}
            mine = {"logistic": k("lgt"), "network": k("nnc")}
            best_peer = max(v[1] for v in peers.values())
            body = server.get(query + "&classify=1")
            rec = json.loads(body[body.index("\n") + 1:])
            wa, wp = test_results(work, stem)
            win_acc = class_accuracy(wa, wp)
            constant = len(set(p >= 0.5 for p in wp)) == 1
            finite = all(math.isfinite(p) for p in wp)
            cls_rows.append([name, len(y),
                             mine["logistic"]["class_accuracy"], peers["logistic"][1],
                             mine["network"]["class_accuracy"], peers["network"][1],
                             "%s %s" % (rec["Algo"].rsplit("_json", 1)[-1], fmt(win_acc)), best_peer,
                             win_acc - best_peer,
                             ("constant" if constant else "varies") + ("" if finite else ", non-finite")])
    return (table("regression: held-out R^2 (best of %d runs; /training with metric=r2 and default)" % runs,
                  ["set", "rows", "ridge", "RidgeCV", "linear gradient", "SGDRegressor", "network",
                   "MLPRegressor", "/training r2: winner R^2", "best peer R^2", "diff",
                   "/training fa: winner accuracy", "peers' best accuracy"], reg_rows) + "\n" +
            table("classification: held-out accuracy at 0.5 (best of %d runs)" % runs,
                  ["set", "rows", "logistic", "LogisticRegression", "network", "MLPClassifier",
                   "/training: winner accuracy", "best peer", "diff", "winner's classes"], cls_rows))


# ---------------------------------------------------------------- report

def table(title, header, rows):
    lines = ["### " + title, "", "| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for r in rows:
        lines.append("| " + " | ".join(fmt(v) for v in r) + " |")
    return "\n".join(lines) + "\n"


def fmt(v):
    if isinstance(v, float):
        if math.isnan(v):
            return "n/a"
        return "%.4g" % v
    return str(v)


def chart(path, title, labels, kova, peer, ylabel):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(8, 4))
    xs = range(len(labels))
    ax.bar([x - 0.2 for x in xs], kova, 0.4, label="KOVA")
    ax.bar([x + 0.2 for x in xs], peer, 0.4, label="peer")
    ax.set_xticks(list(xs))
    ax.set_xticklabels(labels, rotation=15)
    ax.set_ylabel(ylabel)
    ax.set_title(title)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def trees_section(tool, kova_bin, work, runs, peer_threads=1):
    """KOVA's trees learner against HistGradientBoosting (defaults) on the same split:
    held-out R^2 or accuracy, and fit time for the same number of runs. KOVA keeps its
    best run by its own choice (forecast accuracy or share right on the test rows), as
    every KOVA learner does; the peer's default fit is deterministic here, so its best
    of N is its single figure, timed N times. KOVA trains on one thread (its default
    KOVA_TREE_THREADS); the peer gets `peer_threads` (0: its default, every core)."""
    threads = peer_threads or None
    report = []
    for title, sets, classify in [
            ("regression", [("diabetes", load_diabetes), ("boston", load_boston),
                            ("friedman1", load_friedman1)], False),
            ("classification", [("breast cancer", load_breast_cancer), ("hastie 10.2", load_hastie),
                                ("digits >= 5", load_digits_high)], True)]:
        rows = []
        for name, load in sets:
            x, y, names, target = load()
            csv = os.path.join(work, "trees_%s.csv" % re.sub(r"[^a-z0-9]", "", name))
            write_csv(csv, x, y, names, target)
            xtr, ytr, xte, yte = split(x, y)
            k = kova_learner(tool, work, csv, target, "xgc" if classify else "xgr", runs)
            if classify:
                pt, _, ppred = best_of(runs, peer_hgb_default(xtr, ytr, xte, True, threads),
                                       lambda p: class_accuracy(yte, p))
                kq, pq = k["class_accuracy"], class_accuracy(yte, ppred)
            else:
                pt, _, ppred = best_of(runs, peer_hgb_default(xtr, ytr, xte, False, threads),
                                       lambda p: r2(yte, p))
                kq, pq = k["r2"], r2(yte, ppred)
            rows.append([name, len(y), x.shape[1], k["fit_seconds"], pt, k["fit_seconds"] / pt, kq, pq,
                         kq - pq])
        what = "accuracy" if classify else "R^2"
        report.append(table("trees / HistGradientBoosting%s (defaults, %s), %s, %d runs each"
                            % ("Classifier" if classify else "Regressor",
                               "%d thread(s)" % threads if threads else "all cores", title, runs),
                            ["set", "rows", "inputs", "KOVA fit s", "peer fit s", "time ratio",
                             "KOVA " + what, "peer " + what, "diff"], rows))

    # Single-row predictions: a trees model and a boosting model of programs on diabetes.
    x, y, names, target = load_diabetes()
    csv = os.path.join(work, "diabetes.csv")
    write_csv(csv, x, y, names, target)
    xte = split(x, y)[2]
    keys = {}
    for suffix in ("xgr", "gb"):
        rec = kova_learner(tool, work, csv, target, suffix, 1)
        if "model_key" not in rec:
            return "\n".join(report)
        keys[suffix] = "pred%s_json" % suffix
        with open(os.path.join(work, "models", keys[suffix] + "_.info"), "w") as f:
            json.dump({"Algokey": keys[suffix], "Algo": rec["model_key"]}, f)
    server = KovaServer(kova_bin, work)
    try:
        row = ",".join("%.5f" % v for v in xte[0])
        rows = []
        for c in (1, 32):
            r = {s: wrk("http://127.0.0.1:%d/sarvopredict?algokey=%s&inputdata=%s" % (server.port, k, row), c)
                 for s, k in keys.items()}
            rows.append([c, r["xgr"][0], r["xgr"][1], r["gb"][0], r["gb"][1], r["xgr"][0] / r["gb"][0]])
    finally:
        server.stop()
    report.append(table("/sarvopredict, one row, trees vs boosting model of programs (wrk, 5 s)",
                        ["connections", "trees req/s", "trees p99 ms", "programs req/s",
                         "programs p99 ms", "req/s ratio"], rows))
    return "\n".join(report)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kova", default="build-bench/apps/kova/kova")
    ap.add_argument("--tool", default="build-bench/bench/kova_learner_run")
    ap.add_argument("--node-rate", default="build-bench/bench/kova_node_rate")
    ap.add_argument("--boosting-tool", default="build-bench/bench/kova_boosting_model")
    ap.add_argument("--wrk-seconds", type=int, default=5)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--out", default="bench/results")
    ap.add_argument("--training-repeats", type=int, default=3)
    ap.add_argument("--skip", default="",
                    help="comma list of: regression,classification,training,sets,wrk,gp,quality,trees")
    ap.add_argument("--only-quality", action="store_true", help="the learner quality tables only")
    ap.add_argument("--only-training", action="store_true",
                    help="the whole-training table on every training set only")
    ap.add_argument("--training-sets", default="",
                    help="comma list of the whole-training sets to run (first word of the name)")
    ap.add_argument("--timebudget", type=float, default=0,
                    help="also time each set's training with this timebudget (seconds)")
    ap.add_argument("--only-trees", action="store_true", help="the trees tables only")
    ap.add_argument("--peer-threads", type=int, default=1,
                    help="trees peer's threads, as KOVA's one (0: the peer's default, all cores)")
    ap.add_argument("--old", action="store_true", help="binaries without the choice metric")
    args = ap.parse_args()
    ensure_packages()

    skip = set(filter(None, args.skip.split(",")))
    if args.only_quality:
        skip |= {"regression", "classification", "training", "sets", "wrk", "gp", "trees"}
    if args.only_training:
        skip |= {"regression", "classification", "training", "quality", "wrk", "gp", "trees"}
    if args.only_trees:
        skip |= {"regression", "classification", "training", "sets", "wrk", "gp", "quality"}
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kova_compare_")
    kova_bin, tool = os.path.abspath(args.kova), os.path.abspath(args.tool)
    report = ["# KOVA side by side\n", "Runs per learner: %d. Split: first 75%% train, last 25%% test.\n" % args.runs]

    x, y, names, target = load_diabetes()
    diabetes_csv = os.path.join(work, "diabetes.csv")
    write_csv(diabetes_csv, x, y, names, target)
    xtr, ytr, xte, yte = split(x, y)

    # First, while no library thread of the peers (BLAS workers spin after use) competes
    # for the processors.
    gp_report = gp_node_rate(os.path.abspath(args.node_rate), work) if "gp" not in skip else None

    if "regression" not in skip:
        rows, labels, kfit, pfit = [], [], [], []
        pairs = [("linear gradient / SGDRegressor", "lgr", peer_sgd(xtr, ytr, xte)),
                 ("ridge / Ridge(svd)", "rdg", peer_ridge(xtr, ytr, xte)),
                 ("ridge / Ridge(svd) in KOVA's form and penalty", "rdg",
                  lambda rng: peer_ridge_same_form(xtr, ytr, xte, done["rdg"]["penalty"])(rng)),
                 ("network / MLPRegressor(sgd)", "nn", peer_mlp(xtr, ytr, xte)),
                 ("programs / DEAP GP", "gp", peer_deap(xtr, ytr, xte))]
        done = {}
        for label, suffix, peer in pairs:
            if suffix not in done:
                done[suffix] = kova_learner(tool, work, diabetes_csv, target, suffix, args.runs)
            k = done[suffix]
            pt, pacc, ppred = best_of(args.runs, peer, lambda p: forecast_accuracy(yte, p))
            rows.append([label, k["fit_seconds"], pt, k["fit_seconds"] / pt, k["accuracy"], pacc,
                         k["accuracy"] - pacc, k["r2"], r2(yte, ppred)])
            labels.append(label.replace(" / ", "\nvs "))
            kfit.append(k["fit_seconds"])
            pfit.append(pt)
        report.append(table("diabetes (regression, %d rows)" % len(y),
                            ["learner / peer", "KOVA fit s", "peer fit s", "time ratio", "KOVA accuracy",
                             "peer accuracy", "accuracy diff", "KOVA R^2", "peer R^2"], rows))
        chart(os.path.join(args.out, "diabetes.png"), "diabetes: fit seconds (best of %d)" % args.runs,
              labels, kfit, pfit, "seconds")

    if "classification" not in skip:
        cx, cy, cnames, ctarget = load_breast_cancer()
        cancer_csv = os.path.join(work, "cancer.csv")
        write_csv(cancer_csv, cx, cy, cnames, ctarget)
        cxtr, cytr, cxte, cyte = split(cx, cy)
        rows, labels, kfit, pfit = [], [], [], []
        done = {}
        for label, suffix, peer in [("logistic / LogisticRegression", "lgt", peer_logistic(cxtr, cytr, cxte)),
                                    ("logistic / LogisticRegression on unit-length rows", "lgt",
                                     peer_logistic_same_rows(cxtr, cytr, cxte)),
                                    ("network / MLPClassifier(sgd)", "nnc", peer_mlp(cxtr, cytr, cxte, True))]:
            if suffix not in done:
                done[suffix] = kova_learner(tool, work, cancer_csv, ctarget, suffix, args.runs)
            k = done[suffix]
            pt, pacc, _ = best_of(args.runs, peer, lambda p: class_accuracy(cyte, p))
            rows.append([label, k["fit_seconds"], pt, k["fit_seconds"] / pt, k["class_accuracy"], pacc,
                         k["class_accuracy"] - pacc])
            labels.append(label.replace(" / ", "\nvs "))
            kfit.append(k["fit_seconds"])
            pfit.append(pt)
        report.append(table("breast cancer (classification, %d rows)" % len(cy),
                            ["learner / peer", "KOVA fit s", "peer fit s", "time ratio", "KOVA accuracy",
                             "peer accuracy", "accuracy diff"], rows))
        chart(os.path.join(args.out, "cancer.png"), "breast cancer: fit seconds (best of %d)" % args.runs,
              labels, kfit, pfit, "seconds")

    if "trees" not in skip:
        report.append(trees_section(tool, kova_bin, work, args.runs, args.peer_threads))

    server = KovaServer(kova_bin, work)
    try:
        if "training" not in skip:
            # Every request draws its own settings from the clock: repeat and show the spread.
            ktimes, kaccs, algos = [], [], []
            for _ in range(args.training_repeats):
                t0 = time.perf_counter()
                body = server.get("/training?csvfile=%s&depvar=%s&modelruns=%d" % (diabetes_csv, target, args.runs))
                ktimes.append(time.perf_counter() - t0)
                rec = json.loads(body[body.index("\n") + 1:])
                kaccs.append(float(rec["Forecastaccuracy"]))
                algos.append(rec["Algo"].rsplit("_json", 1)[-1])
            peers = [peer_sgd(xtr, ytr, xte), peer_ridge(xtr, ytr, xte), peer_mlp(xtr, ytr, xte),
                     peer_deap(xtr, ytr, xte)]
            t0 = time.perf_counter()
            pbest = max(best_of(args.runs, p, lambda q: forecast_accuracy(yte, q))[1] for p in peers)
            pt = time.perf_counter() - t0
            kt = sorted(ktimes)[len(ktimes) // 2]
            kacc = sorted(kaccs)[len(kaccs) // 2]
            spread = lambda v: " (%s to %s)" % (fmt(min(v)), fmt(max(v))) if len(v) > 1 else ""
            report.append(table("whole training, diabetes, modelruns %d (KOVA: median of %d requests)"
                                % (args.runs, len(ktimes)),
                                ["", "seconds", "winning accuracy", "winner"],
                                [["KOVA /training", fmt(kt) + spread(ktimes), fmt(kacc) + spread(kaccs),
                                  ", ".join(algos)],
                                 ["peers, same learners and N", pt, pbest, ""],
                                 ["KOVA / peers", kt / pt, kacc - pbest, ""]]))
        if "sets" not in skip:
            report.append(whole_training(server, work, args.runs, args.training_repeats,
                                         set(filter(None, args.training_sets.split(","))),
                                         args.timebudget))
        if "quality" not in skip:
            report.append(quality(server, tool, work, args.runs, args.old))
        if "wrk" not in skip:
            report.append(serving_bench(server, work, diabetes_csv, target, xtr, ytr, xte, args))
    finally:
        server.stop()


    if gp_report:
        report.append(gp_report)
    text = "\n".join(report)
    name = "training.md" if args.only_training else "results.md"
    with open(os.path.join(args.out, name), "w") as f:
        f.write(text)
    print(text)
    shutil.rmtree(work, ignore_errors=True)


def kova_node_rate(tool, trees_path, xs_path, reps, threads):
    out = subprocess.run([tool, trees_path, xs_path, str(reps), str(threads)],
                         capture_output=True, text=True).stdout
    try:
        return float(json.loads(out)["node_evals_per_s"])
    except (ValueError, KeyError):
        return float("nan")


def gp_node_rate(node_rate, work, rounds=5, reps=20):
    """Node evaluations per second on a Nguyen-7 style problem, 5,000 rows: the same 500
    random DEAP trees are timed in DEAP (numpy arrays) and handed to KOVA as text.
    Rounds alternate between the two; the best round of each counts (CPU time)."""
    import numpy as np
    rng = np.random.default_rng(3)
    xs = rng.uniform(0, 2, 5000)
    tb, pset = deap_toolbox(1)
    random.seed(11)
    pop = tb.population(n=500)
    funcs = [tb.compile(expr=ind) for ind in pop]
    nodes = sum(len(ind) for ind in pop)
    trees_path, xs_path = os.path.join(work, "trees.txt"), os.path.join(work, "x.txt")
    with open(trees_path, "w") as f:
        f.writelines(str(ind) + "\n" for ind in pop)
    np.savetxt(xs_path, xs, fmt="%.17g")
    deap_rate = kova_rate = kova_rate_all = float("nan")
    procs = os.cpu_count() or 1
    for _ in range(rounds):
        t0 = time.process_time()
        for _ in range(reps):
            with np.errstate(all="ignore"):
                for f in funcs:
                    f(xs)
        dt = time.process_time() - t0
        deap_rate = np.nanmax([deap_rate, nodes * len(xs) * reps / dt])
        if os.path.exists(node_rate):
            kova_rate = np.nanmax([kova_rate, kova_node_rate(node_rate, trees_path, xs_path, reps, 1)])
            kova_rate_all = np.nanmax([kova_rate_all,
                                       kova_node_rate(node_rate, trees_path, xs_path, reps, procs)])
    return table("GP node evaluations per second (Nguyen-7 style, the same 500 trees, 5,000 rows)",
                 ["", "node evals/s"],
                 [["KOVA, one thread (CPU time)", kova_rate],
                  ["KOVA, %d threads (wall time)" % procs, kova_rate_all],
                  ["DEAP, numpy arrays (one process, CPU time)", deap_rate],
                  ["KOVA one thread / DEAP", kova_rate / deap_rate],
                  ["KOVA %d threads / DEAP" % procs, kova_rate_all / deap_rate]])


if __name__ == "__main__":
    main()
