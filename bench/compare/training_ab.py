#!/usr/bin/python3
"""Whole /training of two binaries taking turns on the same sets: seconds, winner, accuracy.

  training_ab.py BIN_A,BIN_B CSV:TARGET[,CSV:TARGET...] REPEATS [EXTRA_QUERY]
"""
import json, os, socket, subprocess, sys, time, urllib.request, urllib.error, tempfile, statistics, shutil

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

class Server:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="ab_", dir=None)
        self.port = free_port()
        self.proc = subprocess.Popen([binary, "127.0.0.1", str(self.port)], cwd=self.dir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, KOVA_MODEL_PASSPHRASE="compare"))
        for _ in range(300):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/nothing" % self.port, timeout=1)
            except urllib.error.HTTPError:
                return
            except OSError:
                time.sleep(0.05)
    def train(self, csv, target, extra=""):
        t0 = time.perf_counter()
        body = urllib.request.urlopen("http://127.0.0.1:%d/training?csvfile=%s&depvar=%s&modelruns=10%s"
                                      % (self.port, csv, target, extra), timeout=3600).read().decode()
        t = time.perf_counter() - t0
        rec = json.loads(body[body.index("\n") + 1:])
        return t, float(rec["Forecastaccuracy"]), rec["Algo"].rsplit("_json", 1)[-1]
    def stop(self):
        self.proc.kill(); self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

def main():
    bins = sys.argv[1].split(",")
    sets = [s.split(":") for s in sys.argv[2].split(",")]
    reps = int(sys.argv[3])
    extra = sys.argv[4] if len(sys.argv) > 4 else ""
    servers = [Server(b) for b in bins]
    res = {}
    for csv, target in sets:
        for r in range(reps):
            for i, s in enumerate(servers):
                t, a, w = s.train(csv, target, extra)
                res.setdefault((csv, i), []).append((t, a, w))
                print("%s bin%d rep%d: %.2f s  %.3f %s  load %.2f" % (os.path.basename(csv), i, r, t, a, w, os.getloadavg()[0]), flush=True)
    for s in servers: s.stop()
    print("| set | " + " | ".join("bin%d s median (range) | bin%d accuracy median (range)" % (i, i) for i in range(len(bins))) + " |")
    for csv, _ in sets:
        row = [os.path.basename(csv)]
        for i in range(len(bins)):
            v = res[(csv, i)]
            ts = [x[0] for x in v]; acc = [x[1] for x in v]
            row.append("%.2f (%.2f-%.2f)" % (statistics.median(ts), min(ts), max(ts)))
            row.append("%.3f (%.3f-%.3f)" % (statistics.median(acc), min(acc), max(acc)))
        print("| " + " | ".join(row) + " |")

main()
