"""The JSON API's predictions beside "/sarvopredict" on the same model, in one binary:
one row per request under wrk at 1 and 32 connections ("/sarvopredict" by query and
by form body, "/api/v1/models/NAME/predict" with one named record), and 100,000 rows
in one request ("/sarvopredictbatch" as CSV and as JSON against the API's
columns-and-rows form). The
routes take turns, round after round; the medians of the rounds are printed.

    /usr/bin/python3 bench/compare/api_serving.py KOVA [--rounds 3] [--seconds 5] [--learners default]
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
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare as C  # noqa: E402


def wrk_script(url, method, body, ctype, connections, seconds, work):
    """wrk with a request script; both routes go through one, since the script costs wrk itself."""
    script = os.path.join(work, "request.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "%s"\n' % method)
        if body is not None:
            f.write('wrk.headers["Content-Type"] = "%s"\nwrk.body = %s\n' % (ctype, json.dumps(body)))
    out = subprocess.run(["wrk", "-t%d" % min(connections, 2), "-c%d" % connections, "-d%ds" % seconds,
                          "--latency", "-s", script, url], capture_output=True, text=True).stdout
    import re
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)] if m else float("nan")
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        raise RuntimeError("errors answered: " + out)
    return rps, float(m.group(1)) * scale if m else float("nan")


def post_seconds(port, path, body, ctype):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body.encode(),
                                 headers={"Content-Type": ctype}, method="POST")
    t0 = time.perf_counter()
    out = urllib.request.urlopen(req, timeout=600).read()
    return time.perf_counter() - t0, json.loads(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--learners", default="default")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kova_api_serving_")
    try:
        csv, names, target, xte = C.diabetes_csv(work)
        server = C.KovaServer(os.path.abspath(args.binary), work)
        try:
            server.get("/training?csvfile=%s&depvar=%s&modelruns=1&seed=1&learners=%s"
                       % (csv, target, args.learners))
            model = json.loads(server.get("/api/v1/models/diabetes_json"))["model"]
            base = "http://127.0.0.1:%d" % server.port
            row = ",".join("%.5f" % v for v in xte[0])
            record = json.dumps([dict(zip(names, [float("%.5f" % v) for v in xte[0]]))])
            many = [xte[i % len(xte)] for i in range(100000)]
            csv_body = "".join(",".join("%.6g" % v for v in r) + "\n" for r in many)
            split_body = json.dumps({"columns": names, "data": [[float("%.6g" % v) for v in r] for r in many]})
            cells = {}
            for _ in range(args.rounds):
                for c in (1, 32):
                    cells.setdefault(("GET /sarvopredict", c), []).append(
                        wrk_script(base + "/sarvopredict?algokey=diabetes_json&inputdata=" + row, "GET", None, None,
                                   c, args.seconds, work))
                    cells.setdefault(("POST /sarvopredict (form)", c), []).append(
                        wrk_script(base + "/sarvopredict", "POST", "algokey=diabetes_json&inputdata=" + row,
                                   "application/x-www-form-urlencoded", c, args.seconds, work))
                    cells.setdefault(("POST /api/v1/.../predict", c), []).append(
                        wrk_script(base + "/api/v1/models/diabetes_json/predict", "POST", record, "application/json",
                                   c, args.seconds, work))
                secs, answer = post_seconds(server.port, "/sarvopredictbatch?algokey=diabetes_json", csv_body,
                                            "text/csv")
                assert len(answer) == len(many)
                cells.setdefault(("/sarvopredictbatch CSV", 0), []).append((len(many) / secs, secs * 1000))
                secs, answer = post_seconds(server.port, "/sarvopredictbatch?algokey=diabetes_json",
                                            json.dumps(json.loads(split_body)["data"]), "application/json")
                assert len(answer) == len(many)
                cells.setdefault(("/sarvopredictbatch JSON", 0), []).append((len(many) / secs, secs * 1000))
                secs, answer = post_seconds(server.port, "/api/v1/models/diabetes_json/predict", split_body,
                                            "application/json")
                assert len(answer["predictions"]) == len(many)
                cells.setdefault(("/api/v1/.../predict columns and data", 0), []).append((len(many) / secs, secs * 1000))
        finally:
            server.stop()
        print("model %s; medians of %d rounds" % (model, args.rounds))
        print("| route | connections | req/s (rows/s for 100,000 rows) | p99 ms (ms for the request) |")
        print("|---|---|---|---|")
        for (route, c), runs in cells.items():
            print("| %s | %s | %.0f | %.2f |" % (route, c or "one request", statistics.median(r[0] for r in runs),
                                                 statistics.median(r[1] for r in runs)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
