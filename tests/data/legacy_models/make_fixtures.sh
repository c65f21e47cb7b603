#!/usr/bin/env bash
# How the sealed models in this folder were made (run once, with the code of the
# commit that added them; re-running it with later code makes *new* models, which
# is not what these fixtures are for).
#   bash make_fixtures.sh <kova binary> [raw predictor]
# Trains legreg.csv (regression) and legcls.csv (classification) through the real
# binary (only when models/ is absent), then gives every sealed model a description
# file of its own so that each learner's model is reachable through "/sarvopredict",
# and records the answers. The optional raw predictor (a small program on the same
# commit's libraries reading "model-key input" lines and printing
# "model-key input %a-value status") adds the unrounded values.
# The formula model (legreg_jsonfm, legacy_reg_fm) was added later the same way on its
# own commit: legreg.csv trained with learners=formulas&seed=1, its description file
# made as below and its three answers appended.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:?kova binary}
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$here/legreg.csv" "$here/legcls.csv" "$work/"
port=18$((RANDOM % 900 + 100))
(cd "$work" && KOVA_MODEL_PASSPHRASE=legacy-fixture-passphrase exec "$bin" 127.0.0.1 "$port" >kova.out 2>&1) &
pid=$!
for _ in $(seq 100); do curl -s "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.1; done
get() { curl -s --max-time 600 "http://127.0.0.1:$port$1"; }
if [ ! -d "$here/models" ]; then
  get "/training?csvfile=$work/legreg.csv&depvar=Target&modelruns=1" >/dev/null
  get "/training?csvfile=$work/legcls.csv&depvar=Label&modelruns=1&classify=1" >/dev/null
  mkdir -p "$here/models"
  for m in legreg_jsonlgr legreg_jsongp legreg_jsongb legreg_jsonnn legreg_jsonrdg \
           legcls_jsonlgt legcls_jsonnn; do
    cp "$work/models/$m" "$here/models/$m"
  done
  cp "$work/models/legreg_json_.info" "$work/models/legcls_json_.info" "$here/models/"
fi
mkdir -p "$work/models"
cp "$here"/models/* "$work/models/"
# One description file per sealed model: the real one of its training with
# "Algokey" and "Algo" pointing at that model.
for m in legreg_jsonlgr legreg_jsongp legreg_jsongb legreg_jsonnn legreg_jsonrdg \
         legcls_jsonlgt legcls_jsonnn; do
  stem=${m%%_json*}
  key="legacy_${stem#leg}_${m##*_json}"
  jq --indent 1 --arg k "$key" --arg a "$m" '.Algokey = $k | .Algo = $a' \
    "$here/models/${stem}_json_.info" >"$here/models/${key}_.info"
  cp "$here/models/${key}_.info" "$work/models/${key}_.info"
done

# The answers' exact text, the value of "Created" emptied (it is the time of the answer).
reg_inputs=("1,-1.2,0.25" "4.5,0.3,3.25" "-2.75,1e-1,12.5")
cls_inputs=("-3,-3" "1.4,-0.5" "0.25,2.5" "1,1.76098" "0.5,0.5")
{
  echo "["
  first=1
  for info in "$here"/models/*_.info; do
    key=$(basename "$info" _.info)
    case $key in *cls*) inputs=("${cls_inputs[@]}") ;; *) inputs=("${reg_inputs[@]}") ;; esac
    for in in "${inputs[@]}"; do
      value=""
      if [ -n "${2:-}" ]; then
        model=$(jq -r .Algo "$info")
        value=$(cd "$work" && echo "$model $in" |
          KOVA_MODEL_PASSPHRASE=legacy-fixture-passphrase "$2" 2>/dev/null | grep "^$model " | cut -d' ' -f3)
      fi
      body=$(get "/sarvopredict?algokey=$key&inputdata=$in" | sed 's/"Created": "[^"]*"/"Created": ""/')
      [ $first = 1 ] || echo ","
      first=0
      jq -cn --arg k "$key" --arg i "$in" --arg b "$body" --arg v "$value" '{algokey:$k,inputdata:$i,value:$v,answer:$b}' | tr -d '\n'
    done
  done
  echo
  echo "]"
} >"$here/answers.json"
