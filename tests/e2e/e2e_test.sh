#!/usr/bin/env bash
# The whole system as a person uses it: the real program and the real service
# on a virtual display, the page clicked with xdotool, a spoken audio file.
# usage: e2e_test.sh RUVASTO RUVASTO_SERVICE ENGINE SCREENSHOT
set -euo pipefail

RUVASTO=$(realpath "$1")
SERVICE=$(realpath "$2")
ENGINE=$3
SCREENSHOT=$4
# Compiled into the program as its API root.
LISTEN=127.0.0.1:8765
SPOKEN="Hello world. This is a test of speech recognition."
# A person reading, for the offline engine: synthetic speech fools it.
READ_SPEECH=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav
READ_WORDS=(he was not an ill disposed young man)
# Short common words alone could be guessed; one of these must be heard too.
RARE_WORDS=(disposed young man)
SKIP=77
# Bounds on waiting for something to appear, in tenths of a second.
START_TENTHS=600
JOB_TENTHS=1800

WORK=$(mktemp -d)
PIDS=()

cleanup() {
    local pid
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        pid=${PIDS[i]}
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for log in "$WORK"/*.log; do
        [[ -f $log ]] && sed "s|^|$(basename "$log"): |" "$log" >&2
    done
    exit 1
}

wait_for() { # tenths description command...
    local tenths=$1 what=$2
    shift 2
    for ((i = 0; i < tenths; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "gave up waiting for $what"
}

for tool in Xvfb openbox xdotool import espeak-ng; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit $SKIP; }
done
if (exec 3<>"/dev/tcp/${LISTEN%:*}/${LISTEN#*:}") 2>/dev/null; then
    echo "SKIP: $LISTEN is busy, and the program's API root points there"
    exit $SKIP
fi

start_display() {
    # Xvfb picks a free display number itself and writes it to the pipe.
    # -noreset: otherwise the server resets when the probe below, its last
    # client, leaves, and the window manager can meet a server mid-reset.
    Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$WORK/display" 2>"$WORK/xvfb.log" &
    PIDS+=($!)
    # The number comes before its line end; only a whole line is the number.
    wait_for $START_TENTHS "the virtual display" grep -q '^[0-9][0-9]*$' "$WORK/display"
    export DISPLAY=":$(head -n 1 "$WORK/display")"
    # A window manager started before the server answers cannot open it.
    wait_for $START_TENTHS "the virtual display to answer" xprop -root
    openbox >"$WORK/openbox.log" 2>&1 &
    PIDS+=($!)
    # openbox names itself before it lists what it supports; finding the
    # active window needs the list.
    wait_for $START_TENTHS "the window manager" sh -c 'xprop -root _NET_SUPPORTED | grep -q _NET_ACTIVE_WINDOW'
}

start_service() {
    "$SERVICE" --init "$WORK/service.json" >/dev/null
    "$SERVICE" --config "$WORK/service.json" --data "$WORK/data" --listen "$LISTEN" \
        --engine "$ENGINE" --fixed-text "$SPOKEN" --decoders 1 >"$WORK/service.log" 2>&1 &
    PIDS+=($!)
    wait_for $START_TENTHS "the service" grep -q '^listening on ' "$WORK/service.log"
}

start_program() {
    mkdir "$WORK/home"
    cp "$WORK/service.json" "$WORK/home/result.txt"
    (cd "$WORK/home" && exec "$RUVASTO") >"$WORK/console.log" 2>"$WORK/program.log" &
    PIDS+=($!)
    wait_for $START_TENTHS "the window" xdotool search --onlyvisible --name '^Ruvasto$'
    WINDOW=$(xdotool search --onlyvisible --name '^Ruvasto$' | head -n 1)
    # The page has loaded once its script answers; give the toolkit a moment to paint.
    sleep 2
}

click() { # x y, in the window's own coordinates
    xdotool mousemove --window "$WINDOW" "$1" "$2" click 1
}

choose_file() { # path
    click "$CHOOSE_X" "$CHOOSE_Y"
    wait_for $START_TENTHS "the open dialog" dialog_is_up
    xdotool key --clearmodifiers ctrl+l
    sleep 0.5
    xdotool type --delay 20 "$1"
    sleep 0.5
    xdotool key Return
    wait_for $START_TENTHS "the chosen file in the log" grep -q "$(basename "$1")" "$WORK/console.log"
}

dialog_is_up() {
    [[ $(xdotool getactivewindow) != "$WINDOW" ]]
}

# Where the page's buttons sit in the 890 x 620 window.
CHOOSE_X=164
CHOOSE_Y=412
START_X=131
START_Y=570

make_audio() {
    if [[ $ENGINE == fixed ]]; then
        espeak-ng -w "$WORK/speech.wav" "$SPOKEN"
    else
        [[ -f $READ_SPEECH ]] || { echo "SKIP: pocketsphinx-testdata is not installed"; exit $SKIP; }
        cp "$READ_SPEECH" "$WORK/speech.wav"
    fi
}

# The offline engine may miss a word or two; most of them must be there.
check_read_words() { # transcript
    local heard=0 word
    for word in "${READ_WORDS[@]}"; do
        grep -qiw -- "$word" <<<"$1" && heard=$((heard + 1))
    done
    ((heard * 2 >= ${#READ_WORDS[@]})) || fail "too few of the read words in: $1"
    for word in "${RARE_WORDS[@]}"; do
        grep -qiw -- "$word" <<<"$1" && return 0
    done
    fail "none of the less common words (${RARE_WORDS[*]}) in: $1"
}

make_audio
start_display
start_service
start_program
choose_file "$WORK/speech.wav"
click "$START_X" "$START_Y"
wait_for $JOB_TENTHS "the transcript in the console log" \
    grep -q '^/getResult success:' "$WORK/console.log"
sleep 1
import -window root "$SCREENSHOT"

transcript=$(sed -n 's|^/getResult success:||p' "$WORK/console.log")
echo "transcript: $transcript"
echo "screenshot: $SCREENSHOT"
if [[ $ENGINE == fixed ]]; then
    [[ $transcript == "Hello world.This is a test of speech recognition." ]] ||
        fail "wrong transcript: $transcript"
else
    check_read_words "$transcript"
fi
echo "PASS"
