#!/bin/sh
# The help on a real terminal, inside tmux: one key press answers the letter
# prompt without Enter, a pause waits for one key press and does not echo
# it, and the terminal's mode is as before once the program has ended,
# whether by q or by Ctrl-C at a prompt.  A copy that takes longer than a
# second shows a progress line on the terminal (the file's name, its tail
# where the name is too long, sizes and rate), erased when the file is
# done, and nothing of it reaches a pipe.  After Ctrl-Z at a question the
# terminal is in its own mode while the program is stopped, and after fg
# one key press answers again.  Ctrl-C during a move says at once that the
# run is stopping, on a line of its own over the progress line; a second
# Ctrl-C ends it, saying how many of the files listed were not moved.
# The progress line and the stops are tried on the Windows build too,
# under Wine, where its loader, program and prefix are given.
#
# Usage: terminal_test.sh KELVOR_BINARY KELVOR_SEAM_BINARY [WINE WINDOWS_SEAM_BINARY WINEPREFIX]
# Exit status 77 (skipped) when tmux is not installed.

kelvor=$1
seam=$2
wine=${3:-}
winseam=${4:-}
wineprefix=${5:-}
if ! command -v tmux >/dev/null 2>&1; then
    echo "SKIP: tmux is not installed"
    exit 77
fi

socket=kelvor-test-$$
work=$(mktemp -d)
socket_path=
# The server leaves its socket behind when killed.
trap 'tmux -L "$socket" kill-server 2>/dev/null; rm -rf "$work"; [ -z "$socket_path" ] || rm -f "$socket_path"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    echo "---- pane $session ----"
    pane
    echo "----"
    failures=$((failures + 1))
}

pane() { tmux -L "$socket" capture-pane -p -J -S - -t "$session"; }

# Polls the pane until TEXT has appeared COUNT times (default 1), for at
# most ten seconds; the later steps make no sense without it.
wait_for() {
    tries=0
    while [ "$(pane | grep -oF -- "$1" | wc -l)" -lt "${2:-1}" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ]; then
            fail "timed out waiting for: $1"
            exit 1
        fi
        sleep 0.1
    done
}

# Watches the pane for a second: TEXT must not appear COUNT times in it.
stays_below() {
    tries=0
    while [ $tries -lt 10 ]; do
        if [ "$(pane | grep -oF -- "$1" | wc -l)" -ge "$2" ]; then
            fail "did not wait: $1"
            return 1
        fi
        tries=$((tries + 1))
        sleep 0.1
    done
}

keys() { tmux -L "$socket" send-keys -t "$session" "$@"; }
type_line() { keys -l "$1"; keys Enter; }

# The shell's prompt is back once the program has ended.
wait_for_shell() { wait_for "READY>" "$1"; }

# An interactive sh in a fixed-size window, with a prompt easy to spot.
start_session() {
    session=$1
    tmux -L "$socket" -f /dev/null new-session -d -s "$session" -x 100 -y 40 \
        "env -i PATH='$PATH' HOME='$work' TERM=screen PS1='READY> ' sh -i"
    socket_path=$(tmux -L "$socket" display-message -p '#{socket_path}')
    wait_for_shell 1
    type_line "stty -g > $work/$session.before"
    wait_for_shell 2
}

# The mode afterwards is the mode before, in canonical mode with echo.
check_mode_restored() {
    type_line "stty -g > $work/$session.after; stty -a > $work/$session.modes"
    wait_for_shell "$1"
    if ! cmp -s "$work/$session.before" "$work/$session.after"; then
        fail "terminal mode not restored: $(cat "$work/$session.before") vs $(cat "$work/$session.after")"
    fi
    modes=$(tr ' ;' '\n\n' < "$work/$session.modes" | grep -xE -- '-?icanon|-?echo' | sort | tr '\n' ' ')
    [ "$modes" = "echo icanon " ] || fail "modes after the end: $modes"
}

check_status() {
    type_line "echo status=\$? > $work/$session.status"
    wait_for_shell "$2"
    [ "$(cat "$work/$session.status")" = "status=$1" ] || fail "$(cat "$work/$session.status"), expected status=$1"
}

# 1. A key press answers the prompt, the pause takes one key unseen, q ends.
start_session keys
type_line "'$kelvor'"
wait_for "Type a letter:" 1
keys m
wait_for "modifiers = single character command line arguments that" 1
wait_for "Hit a key to continue..." 1
stays_below "Enter:" 2
keys z
wait_for "Enter:" 2
if pane | grep -qF "continue...z"; then fail "the pause echoed its key"; fi
pane | grep -qxF "Type a letter:  m" || fail "the letter prompt did not echo its key"
wait_for "Type a letter:" 2
keys q
wait_for_shell 3
check_status 3 4
check_mode_restored 5

# 2. Ctrl-C at the letter prompt ends the program and leaves the terminal
# as it was; the shell sees a death by SIGINT.
start_session ctrlc
type_line "'$kelvor'"
wait_for "Type a letter:" 1
keys C-c
wait_for_shell 3
check_status 130 4
check_mode_restored 5

# Trees below $work/$1: src/a.txt of 1000 bytes, written now.
make_tree() {
    mkdir -p "$work/$1/src"
    head -c 1000 /dev/zero > "$work/$1/src/${2:-a.txt}"
}
run_in() { echo "KELVOR_DRIVES='t=$work/$1' $2 't:\\src' '*.*' 't:\\dst'"; }

# A host path as the Windows build names it, on z:.
windows() { printf 'z:%s' "$1" | tr / '\\'; }

# The command that moves $work/$2/src to $work/$2/dst with the seam
# build $1 (native or wine), the seam's faults in $3; the copy is held
# until the file $work/release exists.
seam_run() {
    if [ "$1" = wine ]; then
        # printf, not echo: the shell's echo reads the backslashes.
        printf '%s\n' "WINEPREFIX='$wineprefix' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree=;mshtml=' KELVOR_FAULTS='$3' KELVOR_RELEASE='$(windows "$work/release")' '$wine' '$winseam' '$(windows "$work/$2/src")' '*.*' '$(windows "$work/$2/dst")'"
    else
        echo "KELVOR_FAULTS='$3' KELVOR_RELEASE='$work/release' $(run_in "$2" "'$seam'")"
    fi
}

builds=native
[ -n "$wine" ] && [ -x "$winseam" ] && [ -d "$wineprefix" ] && builds="native wine"

for build in $builds; do
    # 3. The seam holds the copy until the file "release" exists: after a
    # second the progress line shows, and it is gone once the file is done.
    rm -f "$work/release"
    start_session "progress-$build"
    make_tree "progress-$build"
    type_line "$(seam_run "$build" "progress-$build" SlowCopy=30@0)"
    wait_for "0 B of 1000 B" 1
    pane | grep -qE '^ +0%  a\.txt  0 B of 1000 B  0 B/s$' || fail "$build: progress line"
    touch "$work/release"
    wait_for "were moved." 1
    wait_for_shell 3
    if pane | grep -qF "of 1000 B"; then fail "$build: the progress line was not erased"; fi
    # A console without VT sequences is cleared with spaces.
    pane | grep -qE '^[tz]:.*\\src\\a\.txt --> *$' || fail "$build: the transfer line after the progress line"

    # A name too long for the window keeps its tail, and the line fits.
    rm -f "$work/release"
    long=a-name-far-too-long-for-a-window-of-a-hundred-columns-once-the-figures-stand-beside-it-with-its-tail
    make_tree "long-$build" "$long.txt"
    type_line "$(seam_run "$build" "long-$build" SlowCopy=30@0)"
    wait_for "tail.txt  0 B of 1000 B" 1
    line=$(pane | grep -F "0 B of 1000 B")
    [ "${#line}" -lt 100 ] || fail "$build: the progress line is ${#line} characters wide"
    case "$line" in *"%  ..."*"-with-its-tail.txt  0 B of 1000 B  0 B/s") ;; *) fail "$build: long name: $line" ;; esac
    touch "$work/release"
    wait_for_shell 4

    # 5. Ctrl-C while a copy is held, after five files were listed: the
    # notice at once, over the progress line; a second Ctrl-C ends the run
    # and says what it left in place.
    rm -f "$work/release"
    start_session "stop-$build"
    mkdir -p "$work/stop-$build/src"
    for f in 1 2 3 4 5 6; do head -c 1000 /dev/zero > "$work/stop-$build/src/f$f.txt"; done
    type_line "$(seam_run "$build" "stop-$build" SlowCopy=30@5)"
    wait_for "0 B of 1000 B" 1
    keys C-c
    wait_for "Stopping: finishing the files in hand (Ctrl-C again stops at once)." 1
    pane | grep -qxF "Stopping: finishing the files in hand (Ctrl-C again stops at once)." ||
        fail "$build: the notice is not on a line of its own"
    keys C-c
    wait_for "Stopped at once: the last 5 files listed above were not moved; their sources are in place." 1
    wait_for_shell 3
    check_status 130 4
    [ "$(ls "$work/stop-$build/src" | wc -l)" = 6 ] || fail "$build: sources moved: $(ls "$work/stop-$build/src")"
done

# Into a pipe, with the copy held for two seconds: no progress at all.
start_session piped
make_tree piped
type_line "KELVOR_FAULTS=SlowCopy=2@0 KELVOR_RELEASE='$work/never' $(run_in piped "'$seam'") | cat > '$work/piped.out'"
wait_for_shell 3
grep -qxF 't:\src\a.txt --> ' "$work/piped.out" || fail "piped output: $(cat "$work/piped.out")"
if grep -q 'of 1000 B\|%' "$work/piped.out" || [ "$(tr -d '\r\033' < "$work/piped.out" | wc -c)" != "$(wc -c < "$work/piped.out")" ]; then
    fail "progress reached the pipe: $(od -c "$work/piped.out" | head -5)"
fi

# 4. Ctrl-Z at a question, then fg: one key press answers.
start_session stop
make_tree stop
mkdir -p "$work/stop/dst"
echo newer > "$work/stop/dst/a.txt"
touch -d '2001-01-01' "$work/stop/src/a.txt"
type_line "$(run_in stop "'$kelvor'")"
wait_for "Type y for Yes or n for No:" 1
keys C-z
wait_for_shell 3
# As shells like bash do, the shell sets its own mode while the job is
# stopped; the program must take single key presses again after fg.
type_line "stty -a > $work/stop.stopped; stty icanon echo"
wait_for_shell 4
modes=$(tr ' ;' '\n\n' < "$work/stop.stopped" | grep -xE -- '-?icanon|-?echo' | sort | tr '\n' ' ')
[ "$modes" = "echo icanon " ] || fail "modes while stopped: $modes"
type_line "fg"
keys y
wait_for "were moved." 1
wait_for_shell 5
check_status 0 6
check_mode_restored 7

if [ $failures -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "terminal tests passed ($builds)"
