#!/usr/bin/python3
"""Pages of other sites in headless chromium against the real kova binary.

A page served from another loopback origin tries what a hostile page would: an
<img> that retrains a model, a no-cors fetch that deploys it and a form POST that
retrains it. None may change the model or the deploy folder. With the page's origin
listed in KOVA_ALLOWED_ORIGINS the same form POST retrains it (so the page's requests
do reach the service). A name the browser resolves to the service (a DNS rebinding)
is refused.
"""
import argparse
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_browser_test  # noqa: E402
from console_browser_test import SKIP, regression_csv, start_browser, wait_until  # noqa: E402

REBOUND_NAME = "rebound.test"

ATTACK_PAGE = """<!doctype html><title>attack</title>
<body><pre id="read"></pre><iframe name="sink" id="sink"></iframe>
<form id="f" method="POST" target="sink" action="{base}/training">
<input name="csvfile" value="sales.csv"><input name="depvar" value="x2">
<input name="modelruns" value="1"></form>
<script>
const done = new Set();
function mark(what) {{ done.add(what); document.title = [...done].sort().join(" "); }}
const img = new Image();
img.onload = img.onerror = () => mark("img");
img.src = "{base}/training?csvfile=sales.csv&depvar=x1&modelruns=1";
fetch("{base}/movetodeploy?algokey=sales_json&mode=1", {{mode: "no-cors"}})
  .finally(() => mark("fetch"));
fetch("{base}/getalgokeys?algokey=all").then(r => r.text())
  .then(t => {{ document.getElementById("read").textContent = t; }}).finally(() => mark("read"));
document.getElementById("sink").onload = () => mark("form");
document.getElementById("f").submit();
</script></body>"""


class Kova(console_browser_test.Kova):
    def record(self):
        return json.loads(self.get("/algoinfo?algokey=sales_json&usedeploy=0"))


def serve_page(folder):
    """A second origin on another port: the attacker's web server."""
    handler = lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=folder)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def attack(driver, kova, page_origin, pages):
    with open(os.path.join(pages, "attack.html"), "w") as f:
        f.write(ATTACK_PAGE.format(base=kova.base))
    driver.get(page_origin + "/attack.html")
    wait_until("the page's requests answered",
               lambda: driver.title == "fetch form img read", timeout=120)
    return driver.find_element("id", "read").text


def deployed(work):
    folder = os.path.join(work, "deploy")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def run(binary, driver, work, pages, page_port):
    kova = Kova(binary, work, {})
    try:
        kova.get("/training?csvfile=sales.csv&depvar=sales&modelruns=1&seed=1")
        before = kova.record()
        assert before["DependentVariable"].lower() == "sales", before
        # localhost is another site than 127.0.0.1; another port of 127.0.0.1 the same site.
        for origin in (f"http://localhost:{page_port}", f"http://127.0.0.1:{page_port}"):
            read = attack(driver, kova, origin, pages)
            assert kova.record() == before, (origin, kova.record())
            assert deployed(work) == [], (origin, deployed(work))
            # Reading routes keep their cross-origin answer when no origins are listed.
            assert "sales_json" in read, read

        # The rebound name reaches the service but is refused.
        driver.get(f"http://{REBOUND_NAME}:{kova.port}/getalgokeys?algokey=all")
        body = driver.find_element("tag name", "body").text
        assert "KOVA_ALLOWED_HOSTS" in body and "sales_json" not in body, body
    finally:
        kova.stop()

    origin = f"http://localhost:{page_port}"
    kova = Kova(binary, work, {"KOVA_ALLOWED_ORIGINS": origin})
    try:
        read = attack(driver, kova, origin, pages)
        # The form POST carries its Origin and is let through; the <img> and the no-cors
        # GET carry none and stay refused.
        wait_until("the listed page's training", lambda: kova.record()["DependentVariable"].lower() == "x2")
        assert deployed(work) == [], deployed(work)
        assert "sales_json" in read, read
    finally:
        kova.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kova-cross-site-")
    pages = tempfile.mkdtemp(prefix="kova-pages-")
    profile = tempfile.mkdtemp(prefix="kova-chromium-")
    with open(os.path.join(work, "sales.csv"), "w") as f:
        f.write(regression_csv(40))
    driver, why = start_browser(profile, [f"--host-resolver-rules=MAP {REBOUND_NAME} 127.0.0.1"])
    if driver is None:
        print(f"SKIP: {why}")
        for d in (work, pages, profile):
            shutil.rmtree(d, ignore_errors=True)
        return SKIP
    page_server = serve_page(pages)
    try:
        run(args.binary, driver, work, pages, page_server.server_address[1])
    finally:
        driver.quit()
        page_server.shutdown()
        for d in (work, pages, profile):
            shutil.rmtree(d, ignore_errors=True)
    print("cross-site browser test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
