// KOVA operator console: models, a model's page, trainings and a training form.
// Plain DOM building (text is always set as text, never as markup).
"use strict";

const CONSOLE_HEADER = "X-Kova-Console";
let refreshTimer = null;

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

function svg(tag, attrs, ...children) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

async function api(path, post) {
  const opts = post ? { method: "POST", headers: { [CONSOLE_HEADER]: "1" } } : {};
  const r = await fetch(path, opts);
  const text = await r.text();
  let body;
  try { body = JSON.parse(text); } catch (e) { body = { text }; }
  if (!r.ok) throw new Error(body.ERROR || text || r.statusText);
  return body;
}

function fmt(v, digits) {
  if (v === null || v === undefined || Number.isNaN(v)) return "–";
  if (typeof v !== "number") return String(v);
  return Math.abs(v) >= 1e6 || (v !== 0 && Math.abs(v) < 1e-3) ? v.toExponential(3)
                                                                 : v.toFixed(digits ?? 3);
}

function duration(s) {
  if (s === null || s === undefined || s < 0) return "–";
  if (s < 60) return s.toFixed(1) + " s";
  const m = Math.floor(s / 60);
  return m + " min " + Math.round(s - 60 * m) + " s";
}

function learnerName(key) {
  const names = { gp: "program (symbolic regression)", gb: "boosted programs", lgr: "linear (gradient)",
                  rdg: "ridge", nn: "neural network", lgt: "logistic regression",
                  xgr: "gradient-boosted trees", xgc: "gradient-boosted trees", fm: "formula" };
  const m = /_json([a-z]+)$/.exec(key || "");
  return m ? (names[m[1]] || m[1]) : (key || "–");
}

function setMain(...children) {
  const main = document.getElementById("main");
  main.replaceChildren(...children.filter(c => c !== null && c !== undefined));
}

function showError(where, err) {
  where.replaceChildren(el("p", { class: "error" }, String(err.message || err)));
}

// ---- Models ----

async function modelsPage() {
  const body = el("tbody");
  setMain(el("h2", {}, "Models"),
          el("div", { class: "card" },
             el("table", { id: "models" },
                el("thead", {}, el("tr", {}, el("th", {}, "Model"), el("th", {}, "Learner"),
                                   el("th", {}, "Target"), el("th", { class: "num" }, "Score"),
                                   el("th", {}, "Created"), el("th", {}, "Deployed"), el("th", {}))),
                body)));
  const data = await api("/models");
  if (data.Models.length === 0) {
    body.append(el("tr", {}, el("td", { colspan: 7, class: "muted" },
                                "No models yet. Start one under Train.")));
  }
  for (const m of data.Models) {
    const deploy = el("button", { class: "secondary", id: "deploy-" + m.Algokey }, "Deploy");
    deploy.addEventListener("click", async () => {
      deploy.disabled = true;
      try {
        await api("/console/deploy?algokey=" + encodeURIComponent(m.Algokey) + "&mode=1", true);
        route();
      } catch (e) { deploy.textContent = "failed: " + e.message; }
    });
    body.append(el("tr", { "data-algokey": m.Algokey },
                   el("td", {}, el("a", { href: "#/model/" + encodeURIComponent(m.Algokey) }, m.Algokey)),
                   el("td", {}, learnerName(m.Algo)),
                   el("td", {}, m.DependentVariable),
                   el("td", { class: "num" }, fmt(m.Forecastaccuracy)),
                   el("td", {}, (m.Created || "").replace("T", " ").slice(0, 19)),
                   el("td", {}, m.Deployed ? "yes" : "no"),
                   el("td", {}, m.Deployed ? "" : deploy)));
  }
}

// ---- One model ----

function scatter(id, points, opts) {
  const W = 360, H = 260, P = 40;
  if (points.length === 0) return el("p", { class: "muted" }, "No test rows.");
  const xs = points.map(p => p[0]), ys = points.map(p => p[1]);
  let [x0, x1] = [Math.min(...xs), Math.max(...xs)];
  let [y0, y1] = [Math.min(...ys), Math.max(...ys)];
  if (opts.square) { x0 = y0 = Math.min(x0, y0); x1 = y1 = Math.max(x1, y1); }
  if (opts.zero) { y0 = Math.min(y0, 0); y1 = Math.max(y1, 0); }
  if (x1 === x0) { x0 -= 1; x1 += 1; }
  if (y1 === y0) { y0 -= 1; y1 += 1; }
  const sx = v => P + (v - x0) / (x1 - x0) * (W - P - 10);
  const sy = v => H - P - (v - y0) / (y1 - y0) * (H - P - 10);
  const g = svg("svg", { id, class: "chart", viewBox: `0 0 ${W} ${H}`, role: "img",
                         "aria-label": opts.title });
  g.append(svg("line", { class: "axis", x1: P, y1: H - P, x2: W - 10, y2: H - P }),
           svg("line", { class: "axis", x1: P, y1: 10, x2: P, y2: H - P }));
  if (opts.square) g.append(svg("line", { class: "ideal", x1: sx(x0), y1: sy(y0), x2: sx(x1), y2: sy(y1) }));
  if (opts.zero) g.append(svg("line", { class: "ideal", x1: P, y1: sy(0), x2: W - 10, y2: sy(0) }));
  points.forEach(([x, y], k) => {
    const dot = svg("circle", { cx: sx(x), cy: sy(y), r: opts.click ? 5 : 3.5 });
    // A point that opens what it stands for.
    if (opts.click) {
      dot.setAttribute("class", k === opts.marked ? "pick marked" : "pick");
      dot.setAttribute("data-index", k);
      dot.addEventListener("click", () => opts.click(k));
    }
    g.append(dot);
  });
  g.append(svg("text", { x: W / 2, y: H - 8, "text-anchor": "middle" }, opts.xlabel),
           svg("text", { x: 12, y: H / 2, transform: `rotate(-90 12 ${H / 2})`, "text-anchor": "middle" }, opts.ylabel),
           svg("text", { x: P, y: H - P + 14, "text-anchor": "middle" }, fmt(x0, 2)),
           svg("text", { x: W - 10, y: H - P + 14, "text-anchor": "end" }, fmt(x1, 2)),
           svg("text", { x: P - 4, y: H - P, "text-anchor": "end" }, fmt(y0, 2)),
           svg("text", { x: P - 4, y: 18, "text-anchor": "end" }, fmt(y1, 2)));
  return g;
}

function importanceChart(items, metric) {
  if (!items || items.length === 0) return el("p", { class: "muted" }, "Not available.");
  // Signed: shuffling an input can also make the model better (a negative growth),
  // drawn left of the zero line.
  const W = 360, row = 24, H = items.length * row + 10, label = 100, room = W - label - 70;
  const max = Math.max(...items.map(i => Math.abs(i.Value)), 1e-12);
  const anyNegative = items.some(i => i.Value < 0);
  const zero = label + (anyNegative ? room / 2 : 0), span = anyNegative ? room / 2 : room;
  const g = svg("svg", { id: "importance", class: "chart", viewBox: `0 0 ${W} ${H}` });
  items.forEach((it, k) => {
    const w = Math.max(1, Math.abs(it.Value) / max * span);
    const neg = it.Value < 0;
    g.append(svg("text", { x: 0, y: k * row + 17 }, it.Input),
             svg("rect", { class: neg ? "ibar neg" : "ibar", x: neg ? zero - w : zero, y: k * row + 6,
                           width: w, height: 14, "data-value": it.Value }),
             svg("text", { x: neg ? zero + 4 : zero + w + 4, y: k * row + 17 }, fmt(it.Value)));
  });
  if (anyNegative) g.append(svg("line", { class: "axis", x1: zero, y1: 2, x2: zero, y2: H - 2 }));
  return el("div", {}, g, el("p", { class: "muted" },
                             "Growth of the " + metric + " on the test rows when the input is shuffled."));
}

function leaderboardTable(board, key) {
  const metricNames = [];
  for (const e of board.Entries) for (const k of Object.keys(e.Metrics || {}))
    if (!metricNames.includes(k)) metricNames.push(k);
  const head = el("tr", {}, el("th", {}, "Learner"), el("th", {}, "Model"),
                  el("th", { class: "num", title: "what the choice was made by" }, "Score (" + board.ChoiceMetric + ")"),
                  metricNames.map(n => el("th", { class: "num" }, n)),
                  el("th", { class: "num" }, "Runs"), el("th", { class: "num" }, "Fit time"),
                  el("th", {}, "Status"));
  const rows = board.Entries.map(e => el("tr", { class: e.Chosen ? "chosen" : (e.Failed ? "failed" : "") },
      el("td", {}, learnerName("_json" + e.Learner.replace(/^_json/, ""))),
      // Every candidate that sealed a model opens its own explanation.
      el("td", {}, e.Model && !e.Failed
          ? el("a", { href: "#/model/" + encodeURIComponent(key) + "/candidate/" + encodeURIComponent(e.Model),
                      class: "candidate" }, e.Model)
          : (e.Model || "–")),
      el("td", { class: "num" }, fmt(e.Score)),
      metricNames.map(n => el("td", { class: "num" }, fmt((e.Metrics || {})[n]))),
      el("td", { class: "num" }, e.Runs),
      el("td", { class: "num" }, duration(e.FitSeconds)),
      el("td", {}, e.Failed ? "failed: " + e.Error : (e.Chosen ? "chosen" : "ok"))));
  return el("table", { id: "leaderboard" }, el("thead", {}, head), el("tbody", {}, rows));
}

// Classes at the 0.5 boundary, as the choice scores them.
function confusionMatrix(actual, predicted) {
  const n = [[0, 0], [0, 0]];
  actual.forEach((a, i) => { n[a >= 0.5 ? 1 : 0][predicted[i] >= 0.5 ? 1 : 0] += 1; });
  const cell = (a, p) => el("td", { class: "num", id: `cm-${a}${p}` }, n[a][p]);
  return el("table", { id: "confusion" },
    el("thead", {}, el("tr", {}, el("th", {}, "actual \\ predicted"), el("th", { class: "num" }, "0"),
                       el("th", { class: "num" }, "1"))),
    el("tbody", {}, el("tr", {}, el("th", {}, "0"), cell(0, 0), cell(0, 1)),
                    el("tr", {}, el("th", {}, "1"), cell(1, 0), cell(1, 1))));
}

// The ROC curve of the test rows' probabilities, and its area.
function rocChart(actual, predicted) {
  const pos = actual.filter(a => a >= 0.5).length, neg = actual.length - pos;
  if (pos === 0 || neg === 0) return el("p", { class: "muted" }, "One class only among the test rows: no ROC curve.");
  const order = predicted.map((p, i) => [p, actual[i] >= 0.5]).sort((a, b) => b[0] - a[0]);
  const pts = [[0, 0]];
  let tp = 0, fp = 0, auc = 0;
  for (let i = 0; i < order.length; ++i) {
    if (order[i][1]) tp += 1; else fp += 1;
    // Tied scores move together: one step per distinct threshold.
    if (i + 1 < order.length && order[i + 1][0] === order[i][0]) continue;
    const [x0, y0] = pts[pts.length - 1], x1 = fp / neg, y1 = tp / pos;
    auc += (x1 - x0) * (y0 + y1) / 2;
    pts.push([x1, y1]);
  }
  const W = 300, H = 260, P = 40, sx = v => P + v * (W - P - 10), sy = v => H - P - v * (H - P - 10);
  const g = svg("svg", { id: "chart-roc", class: "chart", viewBox: `0 0 ${W} ${H}`, role: "img",
                         "aria-label": "ROC curve", "data-auc": auc });
  g.append(svg("line", { class: "axis", x1: P, y1: H - P, x2: W - 10, y2: H - P }),
           svg("line", { class: "axis", x1: P, y1: 10, x2: P, y2: H - P }),
           svg("line", { class: "ideal", x1: sx(0), y1: sy(0), x2: sx(1), y2: sy(1) }),
           svg("polyline", { class: "roc", points: pts.map(([x, y]) => `${sx(x)},${sy(y)}`).join(" ") }),
           svg("text", { x: W / 2, y: H - 8, "text-anchor": "middle" }, "false positive rate"),
           svg("text", { x: 12, y: H / 2, transform: `rotate(-90 12 ${H / 2})`, "text-anchor": "middle" }, "true positive rate"));
  return el("div", {}, g, el("p", { class: "muted", id: "roc-auc" }, "AUC " + fmt(auc)));
}

// A formula as Python (NumPy), C and LaTeX, beside its plain form.
function formulaForms(f, id) {
  const rows = [["Python", f.Python], ["C", f.C], ["LaTeX", f.Latex]];
  return [el("table", { id: id || "formula-forms" }, el("tbody", {},
      rows.map(([k, v]) => el("tr", {}, el("th", {}, k), el("td", { class: "formula" }, v)))))];
}

// The formulas kept with the model, error on the test rows against size; a point opens
// its formula.
function frontChart(front) {
  const box = el("div", { id: "front-formula" }, el("p", { class: "muted" }, "Choose a point to see its formula."));
  const open = k => {
    const f = front[k];
    box.replaceChildren(
        el("p", {}, "Size " + f.Size + ", test-row RMSE " + fmt(f.Error, 4) + (f.Chosen ? " (the chosen formula)" : "")),
        el("div", { class: "formula", id: "front-infix" }, f.Formula), ...formulaForms(f, "front-forms"));
  };
  const chart = scatter("chart-front", front.map(f => [f.Size, f.Error]),
                        { xlabel: "size (nodes)", ylabel: "test-row RMSE", title: "front: error against size",
                          click: open, marked: front.findIndex(f => f.Chosen) });
  return el("div", {}, chart, box);
}

function explanation(model) {
  const out = [];
  if (model.Formula !== undefined) {
    out.push(el("h3", {}, "Formula"), el("div", { class: "formula", id: "formula" }, model.Formula));
    if (model.Simplified && model.Simplified !== model.Formula)
      out.push(el("h3", {}, "Simplified"), el("div", { class: "formula", id: "simplified" }, model.Simplified));
  }
  if (model.Front) out.push(...formulaForms(model), el("h3", {}, "Front: error against size"), frontChart(model.Front));
  if (model.Coefficients) {
    out.push(el("h3", {}, "Coefficients"),
             el("table", { id: "coefficients" },
                el("tbody", {}, el("tr", {}, el("td", {}, "intercept"), el("td", { class: "num" }, fmt(model.Intercept, 5))),
                   model.Coefficients.map(c => el("tr", {}, el("td", {}, c.Input), el("td", { class: "num" }, fmt(c.Value, 5)))))));
    if (model.Note) out.push(el("p", { class: "muted" }, model.Note));
  }
  if (model.Layout) out.push(el("h3", {}, "Network layout"),
                             el("p", { id: "layout" }, model.Layout.join(" → ") + " neurons per layer"));
  if (model.Kind === "trees")
    out.push(el("h3", {}, "Trees"), el("p", { id: "trees" }, model.Trees + " trees, objective " + model.Objective));
  if (out.length === 0) out.push(el("p", { class: "muted" }, "No description for this kind of model."));
  return out;
}

function predictForm(key, inputs) {
  const result = el("div", { class: "result", id: "predict-result" });
  const fields = inputs.map((name, i) =>
      [el("label", { for: "in-" + i }, name), el("input", { id: "in-" + i, name, placeholder: "blank: missing" })]);
  const form = el("form", { class: "grid", id: "predict-form" }, fields,
                  el("span"), el("input", { type: "submit", value: "Predict", id: "predict-submit" }));
  form.addEventListener("submit", async ev => {
    ev.preventDefault();
    const values = inputs.map((_, i) => document.getElementById("in-" + i).value.trim());
    try {
      const ans = await api("/sarvopredict?algokey=" + encodeURIComponent(key) +
                            "&inputdata=" + encodeURIComponent(values.join(",")));
      const k = Object.keys(ans).find(n => /prediction/i.test(n));
      result.textContent = k ? String(ans[k]) : JSON.stringify(ans);
      result.dataset.value = k ? String(ans[k]) : "";
    } catch (e) { result.textContent = "error: " + e.message; }
  });
  return el("div", {}, form, result);
}

async function modelPage(key, candidate) {
  setMain(el("h2", {}, "Model ", key), el("p", { class: "muted" }, "Loading…"));
  const [info, board] = await Promise.all([
    api("/explain?algokey=" + encodeURIComponent(key) +
        (candidate ? "&model=" + encodeURIComponent(candidate) : "")),
    api("/leaderboard?algokey=" + encodeURIComponent(key)).catch(() => null)]);
  const rec = info.Record;
  const recTable = el("table", { id: "record" }, el("tbody", {},
      Object.entries(rec).map(([k, v]) => el("tr", {}, el("th", {}, k), el("td", {}, typeof v === "number" && !Number.isInteger(v) ? fmt(v) : String(v))))));
  const t = info.TestRows || { Actual: [], Predicted: [] };
  const pairs = t.Actual.map((a, i) => [a, t.Predicted[i]]);
  setMain(
    el("h2", {}, "Model ", key, " ", el("span", { class: "muted" }, "– " + learnerName(info.Candidate || rec.Algo))),
    info.Candidate
      ? el("p", { id: "candidate-note" }, "Candidate " + info.Candidate + " of this training (the chosen model is " +
           rec.Algo + "): its formula, test-row predictions and input importance. ",
           el("a", { href: "#/model/" + encodeURIComponent(key) }, "Back to the chosen model"))
      : null,
    // Predictions answer from the chosen model only, so a candidate's page has no form.
    info.Candidate ? null : el("div", { class: "card" }, el("h3", {}, "Predict"), predictForm(key, info.Inputs)),
    el("div", { class: "card" }, el("h3", {}, "Leaderboard"),
       board ? leaderboardTable(board, key) : el("p", { class: "muted" }, "Trained before leaderboards were kept.")),
    info.Classify
      ? el("div", { class: "charts" },
           el("div", { class: "card" }, el("h3", {}, "Held-out rows: confusion matrix at 0.5"),
              confusionMatrix(t.Actual, t.Predicted)),
           el("div", { class: "card" }, el("h3", {}, "Held-out rows: ROC curve"), rocChart(t.Actual, t.Predicted)))
      : el("div", { class: "charts" },
           el("div", { class: "card" }, el("h3", {}, "Held-out rows: actual vs predicted"),
              scatter("chart-actual", pairs, { square: true, xlabel: "actual", ylabel: "predicted", title: "actual versus predicted" })),
           el("div", { class: "card" }, el("h3", {}, "Residuals"),
              scatter("chart-residuals", pairs.map(([a, p]) => [p, a - p]), { zero: true, xlabel: "predicted", ylabel: "actual − predicted", title: "residuals" }))),
    el("div", { class: "charts" },
       el("div", { class: "card" }, el("h3", {}, "How it predicts"), explanation(info.Model || {}),
          info.ModelError ? el("p", { class: "error" }, info.ModelError) : null),
       el("div", { class: "card" }, el("h3", {}, "Input importance"), importanceChart(info.Importance, info.ImportanceMetric))),
    el("div", { class: "card" }, el("h3", {}, "Record"), recTable),
    info.Candidate ? null : el("div", { class: "card" }, el("h3", {}, "Versions"), versionsTable(key)));
}

// Every kept training of the model; any other than the current one can be made current
// again (a rollback every route sees at once).
function versionsTable(key) {
  const path = "/api/v1/models/" + encodeURIComponent(key) + "/versions";
  const box = el("div", { id: "versions-box" }, el("p", { class: "muted" }, "Loading…"));
  const msg = el("p", { id: "versions-message" });
  api(path).then(v => {
    const rows = v.versions.slice().reverse().map(r => {
      const action = r.current ? el("strong", {}, "current")
        : el("button", { id: "promote-" + r.version, type: "button" }, "Make current");
      if (!r.current) action.addEventListener("click", async () => {
        try {
          await api(path + "/" + r.version + "/promote", true);
          route();
        } catch (e) { msg.textContent = "error: " + e.message; msg.className = "error"; }
      });
      return el("tr", { "data-version": String(r.version), class: r.current ? "chosen" : "" },
        el("td", { class: "num" }, String(r.version)), el("td", { class: "wrap" }, learnerName(r.model)),
        el("td", { class: "num" }, fmt(r.score)), el("td", { class: "wrap" }, r.created), el("td", {}, action));
    });
    box.replaceChildren(rows.length
      ? el("table", { id: "versions" },
          el("thead", {}, el("tr", {}, ...["Version", "Model", "Score", "Trained", ""].map(h => el("th", {}, h)))),
          el("tbody", {}, rows))
      : el("p", { class: "muted" }, "Trained before versions were kept."),
      el("p", { class: "muted" }, `The newest ${v.kept} versions are kept.`), msg);
  }).catch(e => showError(box, e));
  return box;
}

// ---- Trainings ----

async function jobsPage() {
  const body = el("tbody");
  setMain(el("h2", {}, "Trainings"),
          el("div", { class: "card" }, el("table", { id: "jobs" },
             el("thead", {}, el("tr", {}, el("th", {}, "#"), el("th", {}, "Kind"), el("th", {}, "File"),
                el("th", {}, "State"), el("th", {}, "Learner"), el("th", {}, "Run"), el("th", {}, "Progress"),
                el("th", { class: "num" }, "Elapsed"), el("th", { class: "num" }, "Remaining"), el("th", {}))),
             body)));
  const draw = async () => {
    let data;
    try { data = await api("/jobs"); } catch (e) { showError(body, e); return; }
    body.replaceChildren(...data.Jobs.map(j => {
      const cancel = el("button", { class: "secondary", id: "cancel-" + j.Id }, "Cancel");
      if (j.CancelRequested) { cancel.disabled = true; cancel.textContent = "Stopping…"; }
      cancel.addEventListener("click", async () => {
        cancel.disabled = true;
        try { await api("/jobs/cancel?id=" + j.Id, true); } catch (e) { cancel.textContent = e.message; }
      });
      const pct = Math.round(100 * j.Progress);
      return el("tr", { "data-job": j.Id, "data-state": j.State },
        el("td", {}, j.Id), el("td", {}, j.Kind),
        el("td", { class: "wrap", title: j.File }, j.File.split("/").pop()),
        el("td", { class: "wrap state-" + j.State, title: j.Error || "" }, j.State + (j.State === "failed" && j.Error ? ": " + j.Error : "")),
        el("td", { class: "wrap" }, j.LearnerCount ? `${learnerName("_json" + j.Learner.replace(/^_json/, ""))} (${j.LearnerIndex} of ${j.LearnerCount})` : "–"),
        el("td", {}, j.Runs ? `${j.Run} of ${j.Runs}` : "–"),
        el("td", {}, el("div", { class: "bar", title: pct + "%" }, el("span", { style: `width:${pct}%` })), " " + pct + "%"),
        el("td", { class: "num" }, duration(j.ElapsedSeconds)),
        el("td", { class: "num" }, j.State === "running" ? duration(j.RemainingSeconds) : "–"),
        el("td", {}, j.State === "running" ? cancel :
                     (j.Algokey ? el("a", { href: "#/model/" + encodeURIComponent(j.Algokey) }, "open") : "")));
    }));
    if (data.Jobs.length === 0)
      body.append(el("tr", {}, el("td", { colspan: 10, class: "muted" }, "No trainings since the service started.")));
  };
  await draw();
  refreshTimer = setInterval(draw, 1000);
}

function trainPage() {
  const msg = el("p", { id: "train-message" });
  const field = (label, input) => [el("label", { for: input.id }, label), input];
  const form = el("form", { class: "grid", id: "train-form" },
    field("CSV file (path on this machine)", el("input", { id: "t-csvfile", required: "", placeholder: "/data/sales.csv" })),
    field("Target column", el("input", { id: "t-depvar", required: "" })),
    field("Model name", el("input", { id: "t-name", placeholder: "the file's name + _json" })),
    field("Runs per learner", el("input", { id: "t-modelruns", type: "number", min: "1", value: "3" })),
    field("Kind", el("select", { id: "t-classify" }, el("option", { value: "0" }, "regression"),
                     el("option", { value: "1" }, "classification (0/1)"))),
    field("Choose by", el("select", { id: "t-metric" })),
    field("Time budget (s)", el("input", { id: "t-timebudget", type: "number", min: "0", step: "any",
                                           placeholder: "none" })),
    field("Seed", el("input", { id: "t-seed", inputmode: "numeric", placeholder: "from the clock" })),
    field("Row identifier column", el("input", { id: "t-idcolumn", placeholder: "first (or none, or a name)" })),
    field("Columns to ignore", el("input", { id: "t-ignore", placeholder: "comma list" })),
    field("Test rows", el("select", { id: "t-split" }, el("option", { value: "" }, "the last quarter"),
                          el("option", { value: "shuffle" }, "a shuffled quarter"),
                          el("option", { value: "stratified" }, "a quarter of each class"))),
    field("Deploy", el("select", { id: "t-deploy" }, el("option", { value: "0" }, "keep in models"),
                       el("option", { value: "1" }, "copy to the deploy folder"))),
    field("Learners", el("select", { id: "t-learners" }, el("option", { value: "" }, "server setting"),
                         el("option", { value: "default" }, "standard"),
                         el("option", { value: "trees" }, "gradient-boosted trees"),
                         el("option", { value: "default,trees" }, "standard and trees"))),
    el("span"), el("input", { type: "submit", value: "Start training", id: "train-submit" }));
  // The choice metrics of the kind chosen, its default first.
  const metrics = { "0": [["", "forecast accuracy"], ["r2", "R²"], ["rmse", "RMSE"], ["mae", "MAE"]],
                    "1": [["", "accuracy"], ["logloss", "log-loss"], ["auc", "AUC"]] };
  const kind = form.querySelector("#t-classify"), metric = form.querySelector("#t-metric");
  const fillMetrics = () => metric.replaceChildren(
      ...metrics[kind.value].map(([v, label]) => el("option", { value: v }, label)));
  kind.addEventListener("change", fillMetrics);
  fillMetrics();
  form.addEventListener("submit", async ev => {
    ev.preventDefault();
    const q = ["csvfile", "depvar", "name", "modelruns", "classify", "deploy", "learners", "metric", "timebudget",
               "seed", "idcolumn", "ignore", "split"]
      .map(k => [k, document.getElementById("t-" + k).value.trim()])
      .filter(([k, v]) => v !== "" || ["csvfile", "depvar"].includes(k))
      .map(([k, v]) => k + "=" + encodeURIComponent(v)).join("&");
    try {
      const ans = await api("/console/train?" + q, true);
      location.hash = "#/jobs";
      msg.textContent = "Started training " + ans.Job;
    } catch (e) { msg.textContent = "error: " + e.message; msg.className = "error"; }
  });
  setMain(el("h2", {}, "Start a training"), el("div", { class: "card" }, form, msg),
          el("p", { class: "muted" }, "By default the first column of the file identifies rows; every other column except the target and the ignored ones is an input."));
}

// ---- Routing ----

async function route() {
  if (refreshTimer) { clearInterval(refreshTimer); refreshTimer = null; }
  const h = location.hash || "#/";
  for (const [id, prefix] of [["nav-models", "#/"], ["nav-jobs", "#/jobs"], ["nav-train", "#/train"]])
    document.getElementById(id).classList.toggle("active", prefix === "#/" ? (h === "#/" || h.startsWith("#/model/")) : h.startsWith(prefix));
  try {
    if (h.startsWith("#/model/")) {
      const [key, candidate] = h.slice(8).split("/candidate/");
      await modelPage(decodeURIComponent(key), candidate ? decodeURIComponent(candidate) : "");
    }
    else if (h === "#/jobs") await jobsPage();
    else if (h === "#/train") trainPage();
    else await modelsPage();
  } catch (e) {
    showError(document.getElementById("main"), e);
  }
}

window.addEventListener("hashchange", route);
route();
