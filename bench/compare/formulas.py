#!/usr/bin/python3
"""Formula discovery: does the formulas learner find known laws?

For every law of formulas_data.py, 2,000 rows are drawn (inputs uniform in their
ranges), without noise and with 1% target noise (Gaussian, standard deviation 1% of
the target's root mean square), written as a CSV and trained through the real binary
(`/training?learners=formulas&timebudget=...`; first 75% train, the rest test). The
chosen formula, read from `/explain` as its Python form, is then
- checked for an exact solution with sympy: after constants are recognised (a
  multiple of pi or a short rational within 1e-4, else rounded to 3 decimals), the
  difference or the ratio with the true law simplifies to a constant;
- scored by R^2 against the true law on 2,000 fresh points.

    /usr/bin/python3 bench/compare/formulas.py KOVA [--timebudget 60] [--noise 0,0.01]
        [--only NAME,NAME] [--learners formulas] [--public] [--out DIR]

--public also trains on the public regression sets (diabetes and the others of
compare.py) and compares with scikit-learn's HistGradientBoosting on the same split.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare as C  # noqa: E402
from formulas_data import FORMULAS  # noqa: E402


def ensure_sympy():
    ok = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "python3-sympy"], capture_output=True,
                        text=True).stdout.find("install ok installed") >= 0
    if not ok:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "python3-sympy"], check=True, env=env)


def draw(ranges, rows, rng):
    import numpy as np
    return {k: rng.uniform(lo, hi, rows) for k, (lo, hi) in ranges.items()}


def truth_fn(expr_text, names):
    import sympy as sp
    syms = sp.symbols(names)
    return sp.lambdify(syms, sp.sympify(expr_text), "numpy")


def model_fn(python_text, names):
    import numpy as np
    code = compile(python_text, "<formula>", "eval")

    def f(**cols):
        with np.errstate(all="ignore"):
            v = eval(code, {"np": np}, dict(cols))
        return np.broadcast_to(np.asarray(v, dtype=float), next(iter(cols.values())).shape)
    return f


def r2(y, p):
    import numpy as np
    if not np.all(np.isfinite(p)):
        return float("-inf")
    return 1 - float(np.sum((y - p) ** 2) / np.sum((y - y.mean()) ** 2))


def recognise(value):
    import sympy as sp
    if value == 0:
        return sp.Integer(0)
    guess = sp.nsimplify(value, [sp.pi], tolerance=1e-4 * abs(value), rational=False)
    if abs(float(guess) - value) <= 1e-4 * abs(value) and len(str(guess)) <= 12:
        return guess
    return sp.Float(round(value, 3))


def exact(python_text, truth_text, ranges):
    """True when the difference or the ratio with the law simplifies to a constant."""
    import sympy as sp
    syms = {k: sp.Symbol(k, positive=lo > 0, real=True) for k, (lo, hi) in ranges.items()}
    text = python_text.replace("np.", "")
    local = dict(syms, abs=sp.Abs, exp=sp.exp, log=sp.log, sqrt=sp.sqrt, sin=sp.sin, cos=sp.cos)
    try:
        model = sp.sympify(text, locals=local)
        model = model.xreplace({f: recognise(float(f)) for f in model.atoms(sp.Float)})
        law = sp.sympify(truth_text, locals=syms)
        # A model whose recognised constants make it 0 (a tiny scale rounded away) is
        # not a solution, though its ratio with the law is constant.
        if sp.simplify(model) == 0:
            return False
        for candidate in (model - law, model / law):
            s = sp.simplify(candidate)
            if not s.free_symbols and s != 0:
                return True
    except Exception:  # an expression sympy cannot take counts as not exact
        return False
    return False


def write_csv(path, cols, y):
    names = list(cols)
    with open(path, "w") as f:
        f.write("Id," + ",".join(names) + ",y\n")
        for i in range(len(y)):
            f.write("%d," % i + ",".join(repr(float(cols[n][i])) for n in names) + ",%r\n" % float(y[i]))


def run_law(server, work, name, law, ranges, noise, args, seed):
    import numpy as np
    rng = np.random.default_rng(seed)
    names = list(ranges)
    f = truth_fn(law, names)
    cols = draw(ranges, 2000, rng)
    y = np.broadcast_to(f(*[cols[n] for n in names]), (2000,)).astype(float)
    if noise > 0:
        y = y + rng.normal(0, noise * np.sqrt(np.mean(y ** 2)), 2000)
    stem = "law%d_%d" % (seed, round(noise * 1000))  # each noise level keeps its own model
    csv = os.path.join(work, stem + ".csv")
    write_csv(csv, cols, y)
    t0 = time.time()
    server.get("/training?csvfile=%s&depvar=y&modelruns=%d&learners=%s&timebudget=%g&seed=1&metric=r2"
               % (csv, args.modelruns, args.learners, args.timebudget))
    seconds = time.time() - t0
    info = json.loads(server.get("/explain?algokey=%s_json" % stem))
    model = info.get("Model", {})
    fresh = draw(ranges, 2000, rng)
    fresh_y = np.broadcast_to(f(*[fresh[n] for n in names]), (2000,)).astype(float)
    row = {"name": name, "law": law, "noise": noise, "seconds": seconds, "algo": info["Record"]["Algo"]}
    if "Python" in model:
        pred = model_fn(model["Python"], names)(**fresh)
        row.update(formula=model["Formula"], size=model["Size"], r2=r2(fresh_y, pred),
                   exact=exact(model["Python"], law, ranges), front=len(model.get("Front", [])))
    else:
        # Another learner won: score it through the route on the fresh points.
        preds = [json.loads(server.get("/sarvopredict?algokey=%s_json&inputdata=%s" % (
            stem, ",".join("%.17g" % fresh[n][i] for n in names))))["Sarvoprediction"] for i in range(200)]
        row.update(formula="", size=None, r2=r2(fresh_y[:200], np.array(preds)), exact=False, front=0)
    return row


def public_sets(server, work, args):
    import numpy as np
    from sklearn.ensemble import HistGradientBoostingRegressor
    out = []
    for loader in (C.load_diabetes, C.load_friedman1, C.load_boston):
        x, y, names, target = loader()
        x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
        n = len(y)
        cut = int(n * 0.75)
        csv = os.path.join(work, "public.csv")
        C.write_csv(csv, x, y, names, target)
        server.get("/training?csvfile=%s&depvar=%s&modelruns=%d&learners=formulas&timebudget=%g&seed=1&metric=r2"
                   % (csv, target, args.modelruns, args.timebudget))
        info = json.loads(server.get("/explain?algokey=public_json"))
        model = info["Model"]
        cols = {nm: x[cut:, i] for i, nm in enumerate(names)}
        safe = {"".join(c if c.isalnum() else "_" for c in nm): v for nm, v in cols.items()}
        pred = model_fn(model["Python"], list(safe))(**safe)
        hgb = HistGradientBoostingRegressor(random_state=0).fit(x[:cut], y[:cut]).predict(x[cut:])
        out.append({"set": loader.__name__.replace("load_", ""), "rows": n, "formula_r2": r2(y[cut:], pred),
                    "hgb_r2": r2(y[cut:], hgb), "size": model["Size"], "formula": model["Formula"]})
        print(json.dumps(out[-1]), flush=True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--timebudget", type=float, default=60)
    ap.add_argument("--noise", default="0,0.01")
    ap.add_argument("--only", default="")
    ap.add_argument("--learners", default="formulas")
    ap.add_argument("--modelruns", type=int, default=2)
    ap.add_argument("--public", action="store_true")
    ap.add_argument("--out", default="")
    args = ap.parse_args()
    C.ensure_packages()
    ensure_sympy()
    work = tempfile.mkdtemp(prefix="kova_formulas_")
    server = C.KovaServer(os.path.abspath(args.binary), work)
    rows = []
    try:
        only = [s for s in args.only.split(",") if s]
        for noise in [float(v) for v in args.noise.split(",") if v]:
            for k, (name, law, ranges) in enumerate(FORMULAS):
                if only and name not in only:
                    continue
                row = run_law(server, work, name, law, ranges, noise, args, seed=1000 + k)
                rows.append(row)
                print(json.dumps(row), flush=True)
        public = public_sets(server, work, args) if args.public else []
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    lines = []
    for noise in sorted({r["noise"] for r in rows}):
        part = [r for r in rows if r["noise"] == noise]
        ex = sum(r["exact"] for r in part)
        good = sum(r["r2"] > 0.999 for r in part)
        lines.append("noise %g: %d laws, exact %d (%.0f%%), R^2 > 0.999 on fresh points %d (%.0f%%), "
                     "median size %s" % (noise, len(part), ex, 100.0 * ex / len(part), good, 100.0 * good / len(part),
                                         statistics.median([r["size"] for r in part if r["size"] is not None] or [0])))
        lines.append("| law | exact | R^2 fresh | size | formula |")
        lines.append("|---|---|---|---|---|")
        for r in part:
            lines.append("| %s | %s | %.6f | %s | `%s` |" % (r["name"], "yes" if r["exact"] else "no", r["r2"],
                                                        r["size"], r["formula"]))
    if public:
        lines.append("| set | rows | formula R^2 | HistGradientBoosting R^2 | size |")
        lines.append("|---|---|---|---|---|")
        for p in public:
            lines.append("| %s | %d | %.3f | %.3f | %s |" % (p["set"], p["rows"], p["formula_r2"], p["hgb_r2"], p["size"]))
    text = "\n".join(lines)
    print(text)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "formulas.md"), "w") as f:
            f.write(text + "\n")
        with open(os.path.join(args.out, "formulas.json"), "w") as f:
            json.dump({"laws": rows, "public": public}, f, indent=1)


if __name__ == "__main__":
    main()
