#!/usr/bin/env bash
# Whole-process timing of `zun hook prompt`, as the agent host runs it before every prompt: with
# nothing waiting, and with one message waiting, beside a bare C program that only starts and
# exits. Uses hyperfine when it is installed, else a loop timed with date.
#   bench/hook_bench.sh [ZUN] [RUNS]     (default: build/release/src/zun, 200 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
zun=$(realpath "${1:-build/release/src/zun}")
runs=${2:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZUN_HOME="$work/home"
unset OWL LIVE CLAUDE_ENV_FILE ZUN_SESSION_ID

printf 'int main(void) { return 0; }\n' >"$work/bare.c"
cc -O2 -o "$work/bare" "$work/bare.c"

input='{"session_id":"bench","cwd":"/tmp","hook_event_name":"UserPromptSubmit","prompt":"hi"}'
printf '%s' "$input" >"$work/input.json"
# The session's owl, online while this script runs.
ZUN_SESSION_ID=bench "$zun" join bench --host-pid $$ >/dev/null

# Runs a command RUNS times, standard input from a file; prints the mean in microseconds.
mean_us() {
  local input_file=$1
  shift
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do
    "$@" <"$input_file" >/dev/null
  done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 20 --runs "$runs" --input "$work/input.json" \
    -n bare "$work/bare" \
    -n "hook prompt, nothing waiting" "$zun hook prompt"
  hyperfine -N --warmup 5 --runs "$runs" --input "$work/input.json" \
    --prepare "$zun send bench one --from other" \
    -n "hook prompt, one message" "$zun hook prompt"
  exit 0
fi

bare=$(mean_us "$work/input.json" "$work/bare")
empty=$(mean_us "$work/input.json" "$zun" hook prompt)
one_total=0
for ((r = 0; r < runs; r++)); do
  "$zun" send bench one --from other >/dev/null
  start=$(date +%s%N)
  "$zun" hook prompt <"$work/input.json" >/dev/null
  end=$(date +%s%N)
  one_total=$((one_total + end - start))
done
one=$((one_total / runs / 1000))
echo "bare program:                  ${bare} us"
echo "zun hook prompt, nothing waits: ${empty} us ($(awk "BEGIN { printf \"%.2f\", $empty / $bare }")x)"
echo "zun hook prompt, one message:   ${one} us ($(awk "BEGIN { printf \"%.2f\", $one / $bare }")x)"
