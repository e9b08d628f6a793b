# shellcheck shell=bash disable=SC2154
# Sourced by bench/run-page: how soon a seek in a three-hour recording plays.
# Each format the program takes gets a three-hour tone, transcribed through
# the stand-in service; the window then plays each from the address it gives
# for the job and seeks to several points (bench/page/seek.js). Needs the
# caller's `work`, `pids`, `fail`, `wait_until`, `build`, `root` and a display.

readonly seek_recording_seconds=10800
readonly seek_formats="mp3 wav flac m4a opus"
readonly seek_guard_seconds=900 # transcribing five long files and seeking in each

# A three-hour tone in each format at a speech recorder's rates (16 kHz mono,
# 32 kb/s where the format takes a rate), and an MP3 at music rates (44.1 kHz
# stereo, 128 kb/s), whose five times the bytes show what the engine's seeking
# costs per byte. The MP3s have a constant bit rate and no index.
make_seek_recordings() {
    local dir=$1 format
    for format in $seek_formats; do
        nice -n 10 ffmpeg -loglevel error -f lavfi \
            -i "sine=frequency=440:duration=$seek_recording_seconds:sample_rate=16000" \
            -ac 1 -b:a 32k "$dir/long.$format"
    done
    nice -n 10 ffmpeg -loglevel error -f lavfi \
        -i "sine=frequency=440:duration=$seek_recording_seconds:sample_rate=44100" \
        -ac 2 -b:a 128k "$dir/long-128k.mp3"
}

# With the page in the folder $1, writes the slowest seek in the history's
# player, in milliseconds, to the file $2; each file's seeks, the cold ones
# too, go to stderr.
measure_seek() {
    local page=$1 dir="$work/seek" names="" format report
    mkdir -p "$dir/static"
    cp "$build/ruvasto" "$dir/"
    cp -r "$page/." "$dir/static/"
    printf '{"appid": "a", "appsecret": "b"}' >"$dir/result.txt"
    make_seek_recordings "$dir"
    for format in $seek_formats; do names+="long.$format "; done
    names+="long-128k.mp3"
    cp "$root/bench/page/seek.js" "$dir/static/"
    echo "<script src=\"seek.js\" data-names=\"$names\"></script>" >>"$dir/static/index.html"

    "$build/tests/shell/shell_slow_service" transcribe >"$work/service-seek.log" 2>&1 &
    local service=$!
    pids+=("$service")
    wait_until "the slow service did not start" grep -q '^listening' "$work/service-seek.log"
    (cd "$dir" && exec ./ruvasto) >"$dir/out.log" 2>&1 &
    local program=$!
    pids+=("$program")
    local deadline=$((SECONDS + seek_guard_seconds))
    until grep -qs '"probe' "$dir/result.txt"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "no seek timings"
        sleep 1
    done
    kill "$program" "$service" 2>/dev/null || true
    wait "$program" "$service" 2>/dev/null || true
    report=$(jq -r .appsecret "$dir/result.txt")
    echo "run-page: seeks: $report" >&2
    rm -f "$dir"/long*
    jq -e '[.seeks[][][]] | length > 0 and all(. >= 0)' <<<"$report" >/dev/null ||
        fail "a seek did not play: $report"
    jq -r '[.seeks[].player[]] | max' <<<"$report" >"$2"
}
