# shellcheck shell=bash disable=SC2154
# Sourced by tests that drive a real window: a virtual display with a window
# manager. The caller provides `work` (a scratch folder), `pids` (what its
# cleanup stops, last first) and `fail MESSAGE`.

readonly display_guard_seconds=60 # only against a hang; nothing here measures speed

# Retries a command until it succeeds; fails with the message otherwise. The
# guard counts seconds, not tries: on a busy machine one try can take a while.
wait_until() {
    local message=$1; shift
    local deadline=$((SECONDS + display_guard_seconds))
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$deadline" ] || fail "$message"
        sleep 0.2
    done
}

# Stops what the caller started, last first: a program goes before the service
# it talks to, so no connection is left open on the service's port.
stop_started() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
}

start_display() {
    # -noreset: otherwise the server resets when the probe below, its last
    # client, leaves, and the window manager can meet a server mid-reset.
    # -ardelay: a key whose release comes late on a busy machine must not repeat
    # while xdotool types.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset -ardelay 60000 \
        3>"$work/display" 2>/dev/null &
    pids+=($!)
    # The number comes before its line end; only a whole line is the number.
    wait_until "Xvfb did not start" grep -q '^[0-9][0-9]*$' "$work/display"
    DISPLAY=":$(head -n 1 "$work/display")"
    export DISPLAY
    # A window manager started before the server answers cannot open it.
    wait_until "Xvfb does not answer" xprop -root
    openbox >/dev/null 2>&1 &
    pids+=($!)
    # openbox names itself before it lists what it supports; activating a
    # window needs the list.
    wait_until "openbox did not start" sh -c 'xprop -root _NET_SUPPORTED | grep -q _NET_ACTIVE_WINDOW'
}
