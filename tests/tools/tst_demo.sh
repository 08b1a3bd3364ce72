#!/usr/bin/env bash
# The embedded demo as a newcomer runs it: headless, until Ctrl-C. It must seed a week of
# history, sign in, record the buddies' events, open the Event Log and the Timeline, save
# screenshots of its private screen, and on Ctrl-C stop every process it started and remove
# its working folder.
#   tst_demo.sh SOURCE_DIR BUILD_DIR ARTIFACTS_DIR
set -uo pipefail
src=$1 build=$2 artifacts=$3
work=$(mktemp -d /tmp/gw-demo-test.XXXXXX)
log=$work/demo.out
fail() {
  echo "FAIL: $*"
  echo "--- demo output"; cat "$log"
  [ -n "${folder:-}" ] && [ -f "$folder/glimwatch.log" ] && { echo "--- glimwatch.log"; tail -n 30 "$folder/glimwatch.log"; }
  [ -n "${pgid:-}" ] && kill -KILL -- "-$pgid" 2>/dev/null
  exit 1
}
trap 'rm -rf "$work"' EXIT

started_ms=$(($(date +%s) * 1000))
# A process group of its own, as a shell gives a foreground job: Ctrl-C is SIGINT to the group.
setsid "$src/tools/demo" "$build" --headless --shots "$work/shots" --shot-every 2 >"$log" 2>&1 &
pgid=$!

until_true() { # seconds, command...
  local end=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $end ]; do "$@" && return 0; sleep 0.2; done
  return 1
}
until_true 90 grep -q "press Ctrl-C" "$log" || fail "the demo did not get ready within 90 s"
folder=$(sed -n 's/^demo: working folder //p' "$log")
[ -d "$folder" ] || fail "no working folder named in the output"
store=$folder/home/.local/share/Glimwatch/Accounts.data
live="SELECT count(*) FROM event WHERE date >= $started_ms"
events() { sqlite3 "$store" "$live" 2>/dev/null || echo 0; }
until_true 90 sh -c "[ \"\$(sqlite3 '$store' '$live' 2>/dev/null || echo 0)\" -ge 5 ]" ||
  fail "fewer than 5 events recorded within 90 s (saw $(events))"
# The week before the demo started is in the store, with its sessions.
seeded_days=$(sqlite3 "$store" "SELECT count(DISTINCT date / 86400000) FROM event WHERE date < $started_ms AND kind IN ('Online', 'Offline')")
[ "${seeded_days:-0}" -ge 6 ] || fail "no week of history seeded (presences on ${seeded_days:-0} days)"
[ "$(sqlite3 "$store" "SELECT count(*) FROM session_mark WHERE date < $started_ms")" -ge 14 ] ||
  fail "the seeded week has no sessions"
display=$(sed -n 's/^demo: display \(:[0-9]*\):.*/\1/p' "$log")
for title in "Event Log" "Timeline"; do
  until_true 30 sh -c "DISPLAY=$display xdotool search --onlyvisible --name '^$title\$' >/dev/null 2>&1" ||
    fail "no $title window on the demo's screen"
done
# A screenshot taken once the windows were open.
shots_then=$(ls "$work/shots" 2>/dev/null | wc -l)
until_true 30 sh -c "[ \$(ls '$work/shots' 2>/dev/null | wc -l) -gt $shots_then ]" || fail "no screenshot saved within 30 s"
mkdir -p "$artifacts" && cp "$(ls "$work/shots"/demo-*.png | tail -n 1)" "$artifacts/demo.png"
# No password on a command line: the demo's buddies log in from a private file.
if ps -eo args | grep -F "$folder" | grep -v grep | grep -Eq '@localhost:[0-9a-f]{24}'; then
  fail "a password shows in the process list"
fi

started=$(ps -o pid= -g "$pgid" | tr -s ' \n' ' ')
echo "demo processes: $started; events so far: $(events)"
kill -INT -- "-$pgid"
gone() { for p in $started; do kill -0 "$p" 2>/dev/null && return 1; done; return 0; }
until_true 20 gone || fail "still running 20 s after Ctrl-C: $(for p in $started; do kill -0 "$p" 2>/dev/null && ps -o pid=,args= -p "$p"; done)"
leftover=$(pgrep -f "$folder" || true)
[ -z "$leftover" ] || fail "processes naming the working folder survive: $(ps -o pid=,args= -p $leftover)"
until_true 5 test ! -e "$folder" || fail "the working folder $folder was not removed"
grep -q "demo: stopping" "$log" || fail "no orderly stop"
echo "PASS: demo signed in, recorded events, saved screenshots and stopped cleanly"
