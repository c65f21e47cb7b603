#!/usr/bin/python3
"""The operator console in headless chromium against the real kova binary.

Trains two models over HTTP, then checks in the browser: the models list, a model
page (leaderboard, chart, formula or coefficients), the predict form against
"/sarvopredict", and a training started from the form that shows progress and is
cancelled, after which the old model still predicts the same. Screenshots of every
page go to --out.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def regression_csv(rows):
    lines = ["Date,x1,Sales,x2"]
    for i in range(rows):
        x1 = (i * 7) % 13 + 0.5
        x2 = (i * 5) % 11 * 0.75
        lines.append(f"d{i},{x1},{3 * x1 - 2 * x2 + 40},{x2}")
    return "\n".join(lines) + "\n"


def law_csv(rows):
    lines = ["Id,m,v,e"]
    for i in range(rows):
        m = 1 + (i * 0.618034) % 1 * 4
        v = 1 + (i * 0.754878 + 0.3) % 1 * 3
        lines.append(f"r{i},{m!r},{v!r},{0.5 * m * v * v!r}")
    return "\n".join(lines) + "\n"


def class_csv(rows):
    lines = ["Date,a,b,Label"]
    for i in range(rows):
        a, b = (i * 7) % 13, (i * 5) % 11
        lines.append(f"d{i},{a},{b},{1 if a + b > 11 else 0}")
    return "\n".join(lines) + "\n"


def wait_until(what, fn, timeout=60.0, every=0.05):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            value = fn()
            if value:
                return value
        except Exception as e:  # the page may be mid-redraw
            last = e
        time.sleep(every)
    raise AssertionError(f"timed out waiting for {what} (last error: {last})")


class Kova:
    def __init__(self, binary, workdir, settings=None):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.out = open(os.path.join(workdir, "kova.out"), "wb")
        # Room for a training far longer than the test waits for.
        env = dict(os.environ, KOVA_MAX_MODELRUNS="20000", **(settings or {}))
        self.proc = subprocess.Popen([binary, "127.0.0.1", str(self.port)], cwd=workdir, env=env,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        wait_until("the service", lambda: self.get("/jobs") is not None, timeout=30)

    def get(self, path, timeout=600):
        with urllib.request.urlopen(self.base + path, timeout=timeout) as r:
            return r.read().decode()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.out.close()


def start_browser(profile, extra_flags=()):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        return None, f"python3-selenium is missing: {e}"
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not chromium or not os.path.exists(driver_path):
        return None, "chromium or chromium-driver is not installed"
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                 "--window-size=1280,1000", *extra_flags]:
        opts.add_argument(flag)
    try:
        return webdriver.Chrome(service=Service(driver_path), options=opts), None
    except Exception as e:
        return None, f"chromium did not start: {e}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for f in os.listdir(args.out):
        if f.endswith(".png"):
            os.remove(os.path.join(args.out, f))

    work = tempfile.mkdtemp(prefix="kova-console-")
    profile = tempfile.mkdtemp(prefix="kova-chromium-")
    with open(os.path.join(work, "sales.csv"), "w") as f:
        f.write(regression_csv(40))
    with open(os.path.join(work, "label.csv"), "w") as f:
        f.write(class_csv(60))
    with open(os.path.join(work, "law.csv"), "w") as f:
        f.write(law_csv(120))

    driver, why = start_browser(profile)
    if driver is None:
        print(f"SKIP: {why}")
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)
        return SKIP

    kova = Kova(args.binary, work)
    try:
        run(driver, kova, work, args.out)
    finally:
        driver.quit()
        kova.stop()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)
    print("console browser test passed; screenshots in", args.out)
    return 0


def run(driver, kova, work, out):
    from selenium.webdriver.common.by import By

    def shot(name):
        driver.save_screenshot(os.path.join(out, name + ".png"))

    def find(css):
        return driver.find_elements(By.CSS_SELECTOR, css)

    sales = os.path.join(work, "sales.csv")
    # Twice: two versions of the model.
    kova.get(f"/training?csvfile={sales}&depvar=sales&modelruns=1")
    kova.get(f"/training?csvfile={sales}&depvar=sales&modelruns=1")
    label = os.path.join(work, "label.csv")
    kova.get(f"/training?csvfile={label}&depvar=label&modelruns=2&classify=1")
    record = json.loads(kova.get("/algoinfo?algokey=sales_json"))

    # The models list shows both.
    driver.get(kova.base + "/")
    wait_until("both models listed",
               lambda: len(find("#models tr[data-algokey='sales_json']")) == 1
               and len(find("#models tr[data-algokey='label_json']")) == 1)
    row = find("#models tr[data-algokey='sales_json']")[0].text
    assert "sales" in row, row
    shot("1-models")

    # A model page: leaderboard, chart, and formula or coefficients (a tall
    # window, so the screenshot holds the whole page).
    driver.set_window_size(1280, 2000)
    find("#models tr[data-algokey='sales_json'] a")[0].click()
    wait_until("the leaderboard", lambda: len(find("#leaderboard tbody tr")) == 5)
    chosen = find("#leaderboard tr.chosen")
    assert len(chosen) == 1, "one chosen learner"
    assert record["Algo"] in chosen[0].text, (record["Algo"], chosen[0].text)
    wait_until("the chart", lambda: len(find("#chart-actual circle")) == 10)
    assert len(find("#chart-residuals circle")) == 10
    algo = record["Algo"]
    if algo.endswith("gp") or algo.endswith("gb"):
        formula = find("#formula")[0].text
        assert "x1" in formula or "x2" in formula, formula
    elif algo.endswith("nn"):
        assert find("#layout")[0].text
    else:
        assert len(find("#coefficients tr")) == 3, "intercept and two inputs"
    wait_until("input importance", lambda: len(find("#importance rect")) == 2)
    # Both versions, the newest current.
    wait_until("the versions", lambda: len(find("#versions tr[data-version]")) == 2)
    assert find("#versions tr[data-version='2']")[0].get_attribute("class") == "chosen"
    assert find("#promote-1") and not find("#promote-2")
    shot("2-model-sales")

    # The predict form answers what /sarvopredict answers.
    find("#in-0")[0].send_keys("4.5")
    find("#in-1")[0].send_keys("2.25")
    find("#predict-submit")[0].click()
    shown = wait_until("a prediction", lambda: find("#predict-result")[0].get_attribute("data-value"))
    direct = json.loads(kova.get("/sarvopredict?algokey=sales_json&inputdata=4.5,2.25"))
    assert float(shown) == float(direct["Sarvoprediction"]), (shown, direct)
    shot("3-model-predicted")

    # A candidate that was not chosen opens its own explanation from the leaderboard.
    driver.get(kova.base + "/#/model/sales_json")
    wait_until("the leaderboard again", lambda: len(find("#leaderboard tbody tr")) == 5)
    other = "sales_jsongp" if algo != "sales_jsongp" else "sales_jsonrdg"
    links = [a for a in find("#leaderboard a.candidate") if a.text == other]
    assert links, "a link to " + other
    links[0].click()
    note = wait_until("the candidate's page", lambda: find("#candidate-note"))
    assert other in note[0].text and algo in note[0].text, note[0].text
    if other == "sales_jsongp":
        wait_until("its formula", lambda: find("#formula"))
    else:
        wait_until("its coefficients", lambda: len(find("#coefficients tr")) == 3)
    wait_until("its chart", lambda: len(find("#chart-actual circle")) == 10)
    assert not find("#predict-form"), "predictions answer from the chosen model only"
    shot("3b-candidate")

    # The classification model's page shows its own metrics.
    driver.get(kova.base + "/#/model/label_json")
    wait_until("the classification leaderboard", lambda: len(find("#leaderboard tbody tr")) == 2)
    head = find("#leaderboard thead")[0].text
    assert "AUC" in head and "LogLoss" in head, head
    # Classes, not a regression's charts: the confusion matrix of the 15 test rows and the ROC curve.
    wait_until("the confusion matrix", lambda: find("#confusion"))
    cells = sum(int(find("#cm-%s" % c)[0].text) for c in ("00", "01", "10", "11"))
    assert cells == 15, cells
    auc = float(wait_until("the ROC curve", lambda: find("#chart-roc"))[0].get_attribute("data-auc"))
    assert 0 <= auc <= 1, auc
    assert not find("#chart-actual") and not find("#chart-residuals"), "no regression charts"
    assert "null" not in find("#main")[0].text.split("\n"), "no stray text on the page"
    shot("4-model-label")

    # A formula model's page draws its front; a point opens that formula.
    law = os.path.join(work, "law.csv")
    kova.get(f"/training?csvfile={law}&depvar=e&modelruns=1&learners=formulas&seed=3")
    front = json.loads(kova.get("/explain?algokey=law_json"))["Model"]["Front"]
    driver.get(kova.base + "/#/model/law_json")
    dots = wait_until("the front chart", lambda: find("#chart-front circle.pick"))
    assert len(dots) == len(front), (len(dots), len(front))
    assert find("#formula")[0].text == [f for f in front if f["Chosen"]][0]["Formula"]
    assert len(find("#formula-forms tr")) == 3, "Python, C and LaTeX"
    for k in (0, len(front) - 1):
        find(f"#chart-front circle[data-index='{k}']")[0].click()
        shown = wait_until("the point's formula", lambda: find("#front-infix"))[0].text
        assert shown == front[k]["Formula"], (shown, front[k])
        assert find("#front-forms tr")[0].text.endswith(front[k]["Python"])
    shot("4c-model-formulas")

    # At 800 px nothing is pushed out of view: the models table's Deploy button stays visible.
    driver.set_window_size(800, 900)
    driver.get(kova.base + "/")
    deploy = wait_until("a Deploy button", lambda: find("#deploy-label_json"))[0]
    right = driver.execute_script("return arguments[0].getBoundingClientRect().right", deploy)
    width = driver.execute_script("return document.documentElement.clientWidth")
    assert right <= width, (right, width)
    shot("4b-models-800")

    # Rollback from the model page at 800 px: the button is in view, and every route
    # answers from version 1 afterwards.
    driver.get(kova.base + "/#/model/sales_json")
    promote = wait_until("the versions' button", lambda: find("#promote-1"))[0]
    driver.execute_script("arguments[0].scrollIntoView()", promote)
    right = driver.execute_script("return arguments[0].getBoundingClientRect().right", promote)
    width = driver.execute_script("return document.documentElement.clientWidth")
    assert right <= width, (right, width)
    promote.click()
    wait_until("version 1 current",
               lambda: find("#versions tr[data-version='1']")[0].get_attribute("class") == "chosen")
    assert json.loads(kova.get("/api/v1/models/sales_json"))["version"] == 1
    driver.execute_script("document.getElementById('versions').scrollIntoView()")
    shot("4c-model-rolled-back-800")

    # A long training from the form shows progress and is cancelled.
    def predicted():
        a = json.loads(kova.get("/sarvopredict?algokey=sales_json&inputdata=4.5,2.25"))
        return a["Algo"], a["Sarvoprediction"]

    before = predicted()
    driver.set_window_size(1280, 800)
    # A named training from the form is a model of its own.
    driver.get(kova.base + "/#/train")
    wait_until("the training form", lambda: find("#t-name"))
    find("#t-csvfile")[0].send_keys(sales)
    find("#t-depvar")[0].send_keys("x2")
    find("#t-name")[0].send_keys("sales_x2_json")
    runs = find("#t-modelruns")[0]
    runs.clear()
    runs.send_keys("1")
    find("#train-submit")[0].click()
    wait_until("the named training done", lambda: find("#jobs tr[data-state='done'] a[href='#/model/sales_x2_json']"))
    named = json.loads(kova.get("/api/v1/models/sales_x2_json"))
    assert named["target"] == "x2" and named["version"] == 1, named
    # First a training that fails with a long message: it must not push the running one's
    # Cancel out of view.
    driver.get(kova.base + "/#/train")
    wait_until("the training form", lambda: find("#t-csvfile"))
    find("#t-csvfile")[0].send_keys(os.path.join(work, "no-such-file-" + "x" * 150 + ".csv"))
    find("#t-depvar")[0].send_keys("sales")
    find("#train-submit")[0].click()
    wait_until("the failed training", lambda: find("#jobs tr[data-state='failed']"))
    driver.get(kova.base + "/#/train")
    wait_until("the training form", lambda: find("#t-csvfile"))
    find("#t-csvfile")[0].send_keys(sales)
    find("#t-depvar")[0].send_keys("sales")
    runs = find("#t-modelruns")[0]
    runs.clear()
    runs.send_keys("20000")
    # The form's metric list follows the kind; its seed reaches the training.
    metrics = [o.get_attribute("value") for o in find("#t-metric option")]
    assert metrics == ["", "r2", "rmse", "mae"], metrics
    find("#t-metric option[value='r2']")[0].click()
    find("#t-seed")[0].send_keys("5")
    shot("5-train-form")
    find("#train-submit")[0].click()

    # The table is redrawn every second: read what is needed inside each attempt.
    def running_job():
        rows = find("#jobs tr[data-state='running']")
        return rows[0].get_attribute("data-job") if rows and " of " in rows[0].text else None

    job = wait_until("a running training with progress", running_job)
    cancel_right = driver.execute_script(
        "return document.getElementById(arguments[0]).getBoundingClientRect().right", "cancel-" + job)
    width = driver.execute_script("return document.documentElement.clientWidth")
    assert cancel_right <= width, (cancel_right, width)
    shot("6-jobs-running")

    def click_cancel():
        find(f"#cancel-{job}")[0].click()
        return True

    wait_until("the cancel button", click_cancel)
    wait_until("the training cancelled",
               lambda: find(f"#jobs tr[data-job='{job}'][data-state='cancelled']"), timeout=120)
    shot("7-jobs-cancelled")
    after = predicted()
    assert before == after, (before, after)


if __name__ == "__main__":
    sys.exit(main())
