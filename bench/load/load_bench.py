#!/usr/bin/python3
"""Load figures of the real binary while a training runs.

1. 256 keep-alive connections ask "/sarvopredict" for 60 s (wrk): errors, time-outs,
   latency percentiles.
2. 2,000 connections send a request head that never ends; meanwhile new requests on
   fresh connections are timed, and the server's resident memory and threads are read.

Usage: /usr/bin/python3 bench/load/load_bench.py [--binary build/apps/kova/kova]
       [--seconds 60] [--connections 256] [--partial 2000]
"""
import argparse
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def get(port, path, timeout=600):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
        return r.read().decode()


def write_csv(path, rows, columns):
    with open(path, "w") as f:
        f.write("Id," + ",".join(f"x{i}" for i in range(columns)) + ",Sales\n")
        for r in range(rows):
            xs = [((r * (7 + i)) % (13 + i)) + 0.5 for i in range(columns)]
            y = sum((i + 1) * x for i, x in enumerate(xs)) + 40
            f.write(f"r{r}," + ",".join(f"{x:g}" for x in xs) + f",{y:g}\n")


def status_of(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def keep_training(port, csv, stop):
    """Trainings back to back until `stop` is set."""
    n = 0
    while not stop.is_set():
        get(port, f"/training?csvfile={csv}&depvar=Sales&modelruns=3")
        n += 1
    return n


def timed_get(port, path):
    t0 = time.perf_counter()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return time.perf_counter() - t0, data.split(b" ", 2)[1].decode() if data else "none"
    except OSError as e:
        return time.perf_counter() - t0, type(e).__name__


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/apps/kova/kova")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--connections", type=int, default=256)
    ap.add_argument("--partial", type=int, default=2000)
    args = ap.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is missing: apt-get install wrk")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="kova-load-")
    small, big = os.path.join(work, "small.csv"), os.path.join(work, "big.csv")
    write_csv(small, 200, 3)
    write_csv(big, 20000, 8)
    port = free_port()
    env = dict(os.environ, KOVA_MODEL_PASSPHRASE="bench")
    log = open(os.path.join(work, "kova.out"), "w")
    proc = subprocess.Popen([os.path.abspath(args.binary), "127.0.0.1", str(port)], cwd=work,
                            env=env, stdout=log, stderr=log)
    try:
        deadline = time.time() + 20
        while True:
            try:
                get(port, "/getalgokeys?algokey=all", timeout=1)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        get(port, f"/training?csvfile={small}&depvar=Sales&modelruns=1")
        predict = "/sarvopredict?algokey=small_json&inputdata=1.5,2.5,3.5"
        print("prediction:", get(port, predict).replace("\n", " "))

        stop = threading.Event()
        trainer = threading.Thread(target=keep_training, args=(port, big, stop), daemon=True)
        trainer.start()
        wrk = subprocess.run(["wrk", "-t2", f"-c{args.connections}", f"-d{args.seconds}s",
                              "--timeout", "10s", "--latency", f"http://127.0.0.1:{port}{predict}"],
                             capture_output=True, text=True)
        print(wrk.stdout, flush=True)
        st = status_of(proc.pid)
        print(f"after wrk: threads {st['Threads']}, VmRSS {st['VmRSS']}, VmHWM {st['VmHWM']}",
              flush=True)

        socks, refused = [], 0
        t0 = time.perf_counter()
        for _ in range(args.partial):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(b"GET /sarvopredict HTTP/1.1\r\nHost: a\r\n")
                socks.append(s)
            except OSError:
                refused += 1
        print(f"opened {len(socks)} partial heads in {time.perf_counter() - t0:.1f} s, "
              f"{refused} failed", flush=True)
        times, codes = [], []
        for _ in range(20):
            t, code = timed_get(port, predict)
            times.append(t)
            codes.append(code)
        st = status_of(proc.pid)
        times.sort()
        print(f"{args.partial} partial heads open: new requests {len(times)}, "
              f"median {times[len(times)//2]*1000:.1f} ms, max {times[-1]*1000:.1f} ms, "
              f"codes {sorted(set(codes))}; threads {st['Threads']}, VmRSS {st['VmRSS']}, "
              f"VmHWM {st['VmHWM']}")
        for s in socks:
            s.close()
        stop.set()
        print("server alive:", proc.poll() is None)
    finally:
        proc.kill()
        proc.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
