#!/usr/bin/env bash
# Drives the real program in its own X server with a window manager.
#   window_test.sh window   PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT
#   window_test.sh transfer PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT
#   window_test.sh bar      PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT
#   window_test.sh audio    PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT
#   window_test.sh library  PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT DRAG_SOURCE CLI
#   window_test.sh crash    PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT
#   window_test.sh queue    PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT
#   window_test.sh language PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT
#   window_test.sh hostile  PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT
#   window_test.sh dialogs  PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT DRAG_SOURCE CLI SERVICE
#   window_test.sh player   PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT DRAG_SOURCE CLI
#   window_test.sh rides    PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT
#   window_test.sh guard    PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT DRAG_SOURCE
#   window_test.sh drop     PROGRAM SLOW_SERVICE PAGES STATIC SHOTS API_ROOT DRAG_SOURCE
#   window_test.sh parts    PARTS_TESTS
# "window": geometry, bridge, close prompt. "transfer": closing mid-transfer.
# "bar": the real page's bar moves while a slice goes out slowly. "guard": a
# page that tries to leave. "drop": files dropped on the window, then one
# transcribed. "library": closed during a job and opened again, then a job of
# the command line in the same library appears in its open history. "crash": killed
# while it polls, then started again. "queue": several files dropped at once
# run one at a time. "audio": each format's recording plays to its end.
# "language": the real page under an English and a Chinese desktop locale,
# pictured in each view, Ctrl+F typed into its history. "hostile": a deep
# reply, then an oversized result, then a good job in one window. "dialogs":
# the close prompt, the open dialog and the save dialog with its question
# before replacing speak the page's language under a Chinese, an English and
# the C locale, read back through the accessibility bus. "player": a FIFO
# swapped in for one job's recording and twenty slow local clients neither stop
# another job from playing nor hold the window when it closes. "rides": the
# service killed while a job polls and started again 20 s later. "parts": the
# test program that reads the window's pieces back from the toolkit.
# "transfer", "bar", "drop", "library", "hostile" and "rides" need the program's
# compiled-in service port; they are skipped when it is taken.
set -euo pipefail

mode=$1 program=$2 slow_service=${3:-} pages=${4:-} static=${5:-} shots=${6:-} api_root=${7:-} drag_source=${8:-} cli=${9:-} local_service=${10:-}
readonly slow_service_root=http://127.0.0.1:8765/api
readonly skip_status=77

work=$(mktemp -d)
# The page's storage and the toolkit's files are this run's own: a choice kept
# by another run (sentence view, speed) would change what this one reads back.
export XDG_DATA_HOME="$work/xdg-data" XDG_CACHE_HOME="$work/xdg-cache"
pids=()
cleanup() {
    stop_started
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/*/out.log "$work"/*/err.log "$work"/*/result.txt; do
        [ -f "$log" ] && { echo "--- $log" >&2; tail -20 "$log" >&2; }
    done
    exit 1
}

# shellcheck source-path=SCRIPTDIR source=../support/virtual_display.sh
source "$(dirname "$0")/../support/virtual_display.sh"

# A program folder of its own: a copy of the binary with `page` as its page.
prepare_run() {
    local name=$1 page=$2
    mkdir -p "$work/$name/static"
    cp "$program" "$work/$name/ruvasto"
    if [ -d "$page" ]; then cp -r "$page/." "$work/$name/static/"; else cp "$page" "$work/$name/static/index.html"; fi
    echo "$work/$name"
}

# With a second argument, the program runs in that locale (LANG) and no other.
start_program() {
    local dir=$1 locale=${2:-}
    if [ -n "$locale" ]; then
        (cd "$dir" && exec env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG="$locale" ./ruvasto) \
            >"$dir/out.log" 2>"$dir/err.log" &
    else
        (cd "$dir" && exec ./ruvasto) >"$dir/out.log" 2>"$dir/err.log" &
    fi
    program_pid=$!
    pids+=("$program_pid")
    wait_until "no window titled Ruvasto" sh -c \
        "xdotool search --onlyvisible --pid $program_pid --name '^Ruvasto\$' >/dev/null"
    window=$(xdotool search --onlyvisible --pid "$program_pid" --name '^Ruvasto$' | head -1)
}

# The program's windows larger than 1 x 1: after a drop the toolkit keeps one
# of that size, which is neither the window nor a prompt.
shown_windows() {
    local shown=0 w width
    for w in $(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null); do
        # A window may be gone between the search and the question.
        width=$(xwininfo -id "$w" 2>/dev/null | awk '/Width:/ {print $2}')
        [ "${width:-0}" -gt 1 ] && shown=$((shown + 1))
    done
    echo "$shown"
}
has_second_window() { [ "$(shown_windows)" -ge 2 ]; }
has_one_window() { [ "$(shown_windows)" -eq 1 ]; }
program_gone() { ! kill -0 "$program_pid" 2>/dev/null; }

# On a busy display a key can go before the window has the focus, so a key
# that brings no dialog is pressed again.
readonly dialog_tries=4 dialog_try_seconds=15
request_close() { press_for_dialog alt+F4 "no close prompt"; }

# Presses key $1 in the window until a dialog shows; else fails with $2.
press_for_dialog() {
    local try waited
    for ((try = 0; try < dialog_tries; try++)); do
        xdotool windowactivate --sync "$window" key --clearmodifiers "$1"
        for ((waited = 0; waited < dialog_try_seconds * 5; waited++)); do
            has_second_window && return 0
            sleep 0.2
        done
    done
    fail "$2"
}

client_size() { xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }

# Return confirms by default; during a transfer the prompt's default is No, so
# the test chooses Yes by its mnemonic.
confirm_close_ends_with_success() {
    local confirm=${1:-Return}
    request_close
    xdotool key --clearmodifiers "$confirm"
    wait_until "the program did not end after confirming" program_gone
    local status=0
    wait "$program_pid" || status=$?
    [ "$status" -eq 0 ] || fail "exit status $status after confirming"
}

check_window() {
    [ "$(xdotool getwindowname "$window")" = "Ruvasto" ] || fail "title"
    [ "$(client_size)" = "890x620" ] || fail "client area is $(client_size)"
    xprop -id "$window" WM_NORMAL_HINTS | grep -q "minimum size: 890 by 620" || fail "no minimum size"
    xprop -id "$window" WM_NORMAL_HINTS | grep -q "maximum size: 890 by 620" || fail "no maximum size"
    xdotool windowsize "$window" 1000 800
    sleep 1 # give the window manager the chance to resize, which it must refuse
    [ "$(client_size)" = "890x620" ] || fail "resized to $(client_size)"
}

check_bridge() {
    local dir=$1
    # The probe's openFile shows the open dialog; cancel it.
    wait_until "no open dialog" has_second_window
    xdotool key Escape
    wait_until "no report from the probe page" grep -qs '"probe"' "$dir/result.txt"
    python3 - "$dir/result.txt" <<'PY' || fail "bridge report"
import json, sys
saved = json.load(open(sys.argv[1], encoding="utf-8"))
report = json.loads(saved["appsecret"])
expected = {
    "apiBeforePageScripts": True,
    "methods": ["function"] * 5,
    "jobMethods": ["function"] * 4,
    "resultNotAText": {"rejected": "无效的调用"},
    "credentialState": {"resolved": '{"appid":"","has_secret":false,"source":"none"}'},
    "isPromise": True,
    "returnData": {"resolved": ""},
    "notAText": {"rejected": "无效的调用"},
    "notANumber": {"rejected": "无效的调用"},
    "stopSearch": {"resolved": None},
    "callsAfterStop": ["openError"],
    "loadingAfterStop": False,
    "overlapping": [{"resolved": ""}, {"resolved": None}],
    "openFile": {"rejected": "未选择文件"},
    "loneSurrogate": {"rejected": "无效的调用"},
    "loneSurrogatePath": {"rejected": "无效的调用"},
    "extraArguments": {"resolved": ""},
}
for key, value in expected.items():
    if report.get(key) != value:
        sys.exit(f"{key}: {report.get(key)!r}, expected {value!r}")
PY
    grep -qx "停止采集---" "$dir/out.log" || fail "no stop log line"
    grep -qx "openFile: " "$dir/out.log" || fail "no open dialog log line"
    grep -qx "saf" "$dir/out.log" || fail "no save log line"
    [ "$(stat -c %a "$dir/result.txt")" = "600" ] || fail "credential file mode"
}

check_declining_keeps_running() {
    request_close
    import -window root "$shots/close-prompt.png"
    xdotool key Escape
    wait_until "the prompt stayed" has_one_window
    kill -0 "$program_pid" 2>/dev/null || fail "declining ended the program"
}

run_window() {
    local dir
    dir=$(prepare_run probe "$pages/bridge_probe.html")
    start_program "$dir"
    check_window
    check_bridge "$dir"
    check_declining_keeps_running
    confirm_close_ends_with_success

    if [ -f "$static/index.html" ]; then
        dir=$(prepare_run page "$static")
        add_module_probe "$dir"
        start_program "$dir"
        check_module_probe "$dir"
        sleep 1 # let the page paint before the picture
        import -window root "$shots/page.png"
        confirm_close_ends_with_success
    fi
}

# The real page's parts are modules: a script of the test's own, in a file as
# the content policy wants, reports through the credential file whether they
# ran, and whether a page script can read a file the page does not ship.
add_module_probe() {
    cat >"$1/static/module_probe.js" <<'JS'
window.addEventListener('load', function () {
    var report = { app: typeof window.app, fileDropped: typeof (window.app && window.app.fileDropped) };
    fetch('/etc/hostname').then(function () { return 'read'; }, function () { return 'refused'; })
        .then(function (reading) {
            report.reading = reading;
            API.apiconfiguration('modules', JSON.stringify(report));
        });
});
JS
    echo '<script src="module_probe.js"></script>' >>"$1/static/index.html"
}

check_module_probe() {
    wait_until "no report from the module probe" grep -qs '"modules"' "$1/result.txt"
    local report
    report=$(jq -r .appsecret "$1/result.txt")
    [ "$report" = '{"app":"object","fileDropped":"function","reading":"refused"}' ] ||
        fail "the page's modules: $report"
}

# Starts the stand-in service with its arguments, or skips the test when the
# program would not reach it.
start_slow_service() {
    if [ "$api_root" != "$slow_service_root" ]; then
        echo "SKIP: the program was built for $api_root, the slow service answers $slow_service_root"
        exit "$skip_status"
    fi
    "$slow_service" "$@" >"$work/slow.log" 2>&1 &
    pids+=($!)
    wait_until "the slow service neither listened nor gave up" grep -q 'listening\|port taken' "$work/slow.log"
    if grep -q 'port taken' "$work/slow.log"; then
        echo "SKIP: the program's service port 127.0.0.1:8765 is taken by another process"
        exit "$skip_status"
    fi
}

# Credentials and an audio file of `size` bytes in the program folder.
give_job() {
    local dir=$1 size=$2
    printf '{\n    "appid": "a",\n    "appsecret": "b"\n}' >"$dir/result.txt"
    head -c "$size" /dev/zero >"$dir/audio.wav"
}

# How far the determinate bar's fill reaches from the left of its track, in pixels.
bar_fill() {
    convert "$1" -depth 8 rgb:- | python3 -c '
import sys
width, height = int(sys.argv[1]), int(sys.argv[2])
accent, soft = (0x27, 0x63, 0xd9), (0xe8, 0xef, 0xfc)
pixels = sys.stdin.buffer.read()
def near(p, colour):
    # The track is pale beside a paler card: only the fill may blend much.
    slack = 24 if colour == accent else 6
    return all(abs(a - b) <= slack for a, b in zip(p, colour))
fill = -1  # the longest fill that starts a wide track
for y in range(height):
    row = [pixels[(y * width + x) * 3:(y * width + x) * 3 + 3] for x in range(width)]
    x = 0
    while x < width:
        if not near(row[x], accent):
            x += 1
            continue
        start = x
        # The rounded end of the fill blends into the track: a few other pixels do not end it.
        while x < width and any(near(p, accent) or near(p, soft) for p in row[x:x + 4]):
            x += 1
        if x - start >= 200:
            run = 0
            while start + run < x and near(row[start + run], accent):
                run += 1
            fill = max(fill, run)
        x += 1
print(fill)
' $(identify -format '%w %h' "$1")
}

run_bar() {
    start_slow_service upload
    local dir
    dir=$(prepare_run bar "$static")
    # The test's only addition to the page: choose audio.wav and start once the
    # page allows it, from a file of its own as the page's content policy wants.
    cat >"$dir/static/bar_start.js" <<'JS'
window.addEventListener('load', function () {
    app.useFile('audio.wav');
    var starting = setInterval(function () {
        var start = document.getElementById('start');
        if (start && !start.disabled) { clearInterval(starting); start.click(); }
    }, 200);
});
JS
    echo '<script src="bar_start.js"></script>' >>"$dir/static/index.html"
    give_job "$dir" $((12 * 1024 * 1024))
    start_program "$dir"
    wait_until "no slice reached the service" grep -q 'upload received' "$work/slow.log"
    sleep 1 # the page polls its status twice a second
    import -window "$window" "$shots/bar-before.png"
    sleep 2
    import -window "$window" "$shots/bar-after.png"
    local before after
    before=$(bar_fill "$shots/bar-before.png")
    after=$(bar_fill "$shots/bar-after.png")
    [ "$before" -gt 0 ] || fail "no determinate bar on the page (fill $before)"
    [ "$after" -gt "$before" ] || fail "the bar did not move in 2 s: $before then $after pixels"
    confirm_close_ends_with_success alt+y
}

run_transfer() {
    start_slow_service
    local dir
    dir=$(prepare_run transfer "$pages/transfer_probe.html")
    give_job "$dir" 4096
    start_program "$dir"
    wait_until "the transfer never reached the service" grep -q 'prepare received' "$work/slow.log"
    request_close
    import -window root "$shots/close-prompt-during-job.png"
    xdotool key Return
    wait_until "Enter on the prompt during a transfer did not keep the window" has_one_window
    kill -0 "$program_pid" 2>/dev/null || fail "Enter on the prompt during a transfer ended the program"
    confirm_close_ends_with_success alt+y
}

# Closed during a job, then opened again: the job is taken up from the library
# and ends, and the page offers it.
# A page that starts a job on the program's audio file as soon as it can.
write_job_starter() {
    local dir=$1
    cat >"$dir/static/library_start.js" <<'JS'
window.addEventListener('load', function () {
    app.useFile('audio.wav');
    var starting = setInterval(function () {
        var start = document.getElementById('start');
        if (start && !start.disabled) { clearInterval(starting); start.click(); }
    }, 200);
});
JS
    echo '<script src="library_start.js"></script>' >>"$dir/static/index.html"
}

# Killed outright while the service still processes the task: the next start
# polls the same task to its end and sends nothing again.
run_crash() {
    start_slow_service process
    local slow_pid=${pids[-1]} dir held
    dir=$(prepare_run crash "$static")
    write_job_starter "$dir"
    give_job "$dir" 4096
    start_program "$dir"
    wait_until "the job never reached polling" grep -q 'progress asked' "$work/slow.log"
    kill -9 "$program_pid"
    wait "$program_pid" 2>/dev/null || true
    kill "$slow_pid"
    wait "$slow_pid" 2>/dev/null || true

    sed -i '/library_start.js/d' "$dir/static/index.html"
    write_pane_watch "$dir"
    start_slow_service finish-later
    start_program "$dir"
    wait_until "the killed job was not taken up to its end" sh -c \
        "sqlite3 '$dir/ruvasto.db' 'SELECT outcome FROM jobs' | grep -qx completed"
    held=$(sqlite3 "$dir/ruvasto.db" 'SELECT task_id, outcome, text FROM jobs')
    [ "$held" = "slow-task|completed|拖入的录音已转写" ] || fail "library holds: $held"
    if grep -q 'prepare received' "$work/slow.log"; then fail "the file was sent again after the kill"; fi
    [ "$(sqlite3 "$dir/ruvasto.db" 'PRAGMA integrity_check')" = ok ] || fail "library damaged by the kill"
    check_pane_followed "$dir"
    import -window "$window" "$shots/crash-taken-up.png"
    confirm_close_ends_with_success
}

# The service killed while the job polls, and started again some 20 s later,
# under each language: the page says when the job tries again, and the job
# ends on its own task with nothing sent again.
readonly service_away_seconds=20
run_rides() {
    local locale language dir slow_pid report killed_at line
    for locale in en_US.UTF-8 zh_CN.UTF-8; do
        language=${locale%%_*}
        start_slow_service process
        slow_pid=${pids[-1]}
        dir=$(prepare_run "rides-$language" "$static")
        write_job_starter "$dir"
        cat >"$dir/static/away_probe.js" <<'JS'
window.addEventListener('load', function () {
    var away = setInterval(function () {
        var sub = document.getElementById('progress-sub');
        var text = sub && sub.offsetParent !== null ? sub.textContent : '';
        if (text.indexOf('The service is not answering') < 0 && text.indexOf('转写服务暂时无法连接') < 0) return;
        clearInterval(away);
        API.apiconfiguration('away', text);
    }, 100);
});
JS
        echo '<script src="away_probe.js"></script>' >>"$dir/static/index.html"
        give_job "$dir" 4096
        start_program "$dir" "$locale"
        wait_until "the job never reached polling" grep -q 'progress asked' "$work/slow.log"
        kill -9 "$slow_pid"
        wait "$slow_pid" 2>/dev/null || true
        killed_at=$SECONDS
        wait_until "the page never said the service was away under $locale" grep -qs '"away"' "$dir/result.txt"
        report=$(jq -r .appsecret "$dir/result.txt")
        if [ "$language" = en ]; then line='^The service is not answering; trying again at [0-9]{2}:[0-9]{2}:[0-9]{2}$'
        else line='^转写服务暂时无法连接，[0-9]{2}:[0-9]{2}:[0-9]{2} 再次尝试$'; fi
        [[ $report =~ $line ]] || fail "under $locale the waiting line says: $report"
        sleep 1
        import -window "$window" "$shots/rides-$language-away.png"
        sleep $((service_away_seconds - (SECONDS - killed_at) > 0 ? service_away_seconds - (SECONDS - killed_at) : 0))
        start_slow_service transcribe
        wait_until "the job did not end after the service came back under $locale" sh -c \
            "sqlite3 '$dir/ruvasto.db' 'SELECT outcome FROM jobs' | grep -qx completed"
        [ "$(sqlite3 "$dir/ruvasto.db" 'SELECT task_id, text FROM jobs')" = "slow-task|拖入的录音已转写" ] ||
            fail "library holds: $(sqlite3 "$dir/ruvasto.db" 'SELECT task_id, outcome, text FROM jobs')"
        if grep -q 'prepare received' "$work/slow.log"; then fail "the file was sent again under $locale"; fi
        [ "$(grep -c '^upload slice 1 success' "$dir/out.log")" -eq 1 ] || fail "the slice went twice under $locale"
        sleep 2
        import -window "$window" "$shots/rides-$language-done.png"
        confirm_close_ends_with_success
        kill "${pids[-1]}"
        wait "${pids[-1]}" 2>/dev/null || true
    done
}

# The page opens the job taken up in the history while it runs and reports,
# through the credential file, what the pane said then and the text it showed
# once the job ended, with the page's clock at that moment.
write_pane_watch() {
    cat >"$1/static/pane_watch.js" <<'JS'
window.addEventListener('load', function () {
    var running = '', chosen = false;
    var watching = setInterval(function () {
        var tab = document.getElementById('tab-history');
        var row = document.querySelector('.history-row');
        if (!chosen) {
            if (tab && !tab.hidden && document.getElementById('history').hidden) tab.click();
            if (row) { row.click(); chosen = true; }
            return;
        }
        var meta = document.getElementById('history-meta').textContent;
        var text = document.getElementById('history-text').value;
        if (text === '') { running = meta; return; }
        clearInterval(watching);
        API.apiconfiguration('pane', JSON.stringify({ running: running, text: text, at: Date.now() }));
    }, 50);
});
JS
    echo '<script src="pane_watch.js"></script>' >>"$1/static/index.html"
}

check_pane_followed() {
    local dir=$1 report ended
    wait_until "the open pane never showed the job's text" grep -qs '"pane"' "$dir/result.txt"
    report=$(jq -r .appsecret "$dir/result.txt")
    [ "$(jq -r .text <<<"$report")" = "拖入的录音已转写" ] || fail "the pane showed: $report"
    jq -r .running <<<"$report" | grep -q '服务处理中' || fail "the pane did not show the job running: $report"
    ended=$(sqlite3 "$dir/ruvasto.db" 'SELECT ended_ms FROM jobs')
    echo "push to pane $(($(jq -r .at <<<"$report") - ended)) ms"
}

# Four files dropped at once through the page's own hook: the first runs, kept
# processing by the service, while the other three wait their turn.
run_queue() {
    start_slow_service process
    local dir held
    dir=$(prepare_run queue "$static")
    give_job "$dir" 4096
    local names=(第一次访谈.wav 第二次访谈.wav interview-3.wav interview-4.wav)
    for name in "${names[@]}"; do head -c 4096 /dev/zero >"$dir/$name"; done
    cat >"$dir/static/queue_start.js" <<'JS'
window.addEventListener('load', function () {
    var dropping = setInterval(function () {
        if (!window.app || !app.filesDropped) return;
        clearInterval(dropping);
        app.filesDropped(['第一次访谈.wav', '第二次访谈.wav', 'interview-3.wav', 'interview-4.wav']);
    }, 200);
});
JS
    echo '<script src="queue_start.js"></script>' >>"$dir/static/index.html"
    start_program "$dir"
    wait_until "the first queued job never reached polling" grep -q 'progress asked' "$work/slow.log"
    held=$(sqlite3 "$dir/ruvasto.db" "SELECT file_name || ':' || stage FROM jobs ORDER BY id" | tr '\n' ' ')
    [ "$held" = "第一次访谈.wav:processing 第二次访谈.wav:queued interview-3.wav:queued interview-4.wav:queued " ] ||
        fail "library holds: $held"
    [ "$(grep -c '^/prepare success' "$dir/out.log")" -eq 1 ] || fail "more than one job started"
    sleep 2 # the page's next status
    import -window "$window" "$shots/queue.png"
    confirm_close_ends_with_success alt+y
}

run_library() {
    [ -x "$cli" ] || fail "no command line program"
    start_slow_service
    local slow_pid=${pids[-1]} dir
    dir=$(prepare_run library "$static")
    write_job_starter "$dir"
    give_job "$dir" 4096
    start_program "$dir"
    wait_until "the transfer never reached the service" grep -q 'prepare received' "$work/slow.log"
    confirm_close_ends_with_success alt+y
    kill "$slow_pid"
    wait "$slow_pid" 2>/dev/null || true

    sed -i '/library_start.js/d' "$dir/static/index.html"
    write_cli_row_watch "$dir"
    # The user's list of corrections is made in the job as it completes, as an edit.
    sqlite3 "$dir/ruvasto.db" "INSERT INTO corrections (wrong, right) VALUES ('录音', '音频')"
    start_slow_service transcribe
    start_program "$dir"
    job_outcome() { sqlite3 "$dir/ruvasto.db" 'SELECT outcome, text FROM jobs'; }
    wait_until "the interrupted job was not taken up to its end" sh -c \
        "sqlite3 '$dir/ruvasto.db' 'SELECT outcome FROM jobs' | grep -qx completed"
    [ "$(job_outcome)" = "completed|拖入的音频已转写" ] || fail "library holds: $(job_outcome)"
    local kept
    kept=$(sqlite3 "$dir/ruvasto.db" 'SELECT text, original_text FROM sentences')
    [ "$kept" = "拖入的音频已转写|拖入的录音已转写" ] || fail "the correction is no restorable edit: $kept"
    [ "$(grep -c 'prepare received' "$work/slow.log")" -eq 1 ] || fail "not one preparation after the restart"
    [ "$(stat -c %a "$dir/ruvasto.db")" = "600" ] || fail "library file mode"
    sleep 2 # the page polls its status twice a second
    import -window "$window" "$shots/library-taken-up.png"
    check_command_line_job_listed "$dir"
    confirm_close_ends_with_success
}

# F2 opens the history; the probe then says when the command line's job is drawn there as done.
write_cli_row_watch() {
    cat >"$1/static/cli_row_watch.js" <<'JS'
window.addEventListener('keydown', function (event) {
    if (event.key !== 'F2') return;
    document.getElementById('tab-history').click();
    var told = false;
    var watching = setInterval(function () {
        var rows = Array.prototype.slice.call(document.querySelectorAll('.history-row'));
        if (!told && rows.length > 0) {
            told = true;
            API.apiconfiguration('listed', String(rows.length));
        }
        var done = rows.some(function (row) {
            return row.querySelector('.row-file').textContent === '命令行.wav' &&
                row.querySelector('.row-outcome').classList.contains('done');
        });
        if (!done) return;
        clearInterval(watching);
        API.apiconfiguration('cli-row', String(Date.now()));
    }, 50);
});
JS
    echo '<script src="cli_row_watch.js"></script>' >>"$1/static/index.html"
}

# A job the command line completes in the window's library while the history is
# open is drawn there without a click.
readonly cli_row_most_ms=10000
check_command_line_job_listed() {
    local dir=$1 ended shown
    xdotool windowactivate --sync "$window" key --clearmodifiers F2
    wait_until "the history did not open on the taken-up job" grep -qs '"listed"' "$dir/result.txt"
    head -c 4096 /dev/zero >"$dir/命令行.wav"
    printf '{\n    "appid": "a",\n    "appsecret": "b"\n}' >"$work/cli-credentials.json"
    (cd "$dir" && "$cli" --credentials "$work/cli-credentials.json" --api "$slow_service_root" --quiet 命令行.wav \
        >/dev/null) || fail "the command line did not finish its job"
    ended=$(sqlite3 "$dir/ruvasto.db" "SELECT ended_ms FROM jobs WHERE file_name = '命令行.wav'")
    [ -n "$ended" ] || fail "the command line's job is not in the window's library"
    wait_until "the command line's job never appeared in the open history" grep -qs '"cli-row"' "$dir/result.txt"
    shown=$(jq -r .appsecret "$dir/result.txt")
    echo "command line job to history row $((shown - ended)) ms"
    [ $((shown - ended)) -le "$cli_row_most_ms" ] || fail "the command line's job took $((shown - ended)) ms to appear"
    import -window "$window" "$shots/library-command-line-job.png"
}

# Started beside a library another program holds: the page says it waits for
# it, and once the holder lets go a job started then is kept in the file.
run_held() {
    start_slow_service transcribe
    local dir holder report
    dir=$(prepare_run held "$static")
    give_job "$dir" 4096
    start_program "$dir"
    confirm_close_ends_with_success
    [ -f "$dir/ruvasto.db" ] || fail "the first start made no library"
    (echo 'BEGIN IMMEDIATE;'; sleep 15; echo 'COMMIT;') | sqlite3 "$dir/ruvasto.db" &
    holder=$!
    pids+=("$holder")
    sleep 1
    cat >"$dir/static/held_probe.js" <<'JS'
window.addEventListener('load', function () {
    var report = { probe: 'held', notice: '', kept: false };
    var banner = document.getElementById('library-banner');
    function finish() { API.apiconfiguration('held', JSON.stringify(report)); }
    var watching = setInterval(function () {
        if (!banner.hidden && /正在等待|waiting/.test(banner.textContent)) report.notice = banner.textContent;
        if (!report.notice || !banner.hidden) return;
        clearInterval(watching);
        app.useFile('audio.wav');
        var starting = setInterval(function () {
            var start = document.getElementById('start');
            if (!start || start.disabled) return;
            clearInterval(starting);
            start.click();
            var ending = setInterval(function () {
                API.library_list('', '0', '10').then(function (reply) {
                    var jobs = JSON.parse(reply).jobs;
                    if (jobs.length && jobs[0].outcome === 'completed') {
                        clearInterval(ending);
                        report.kept = true;
                        finish();
                    }
                });
            }, 300);
        }, 200);
    }, 200);
});
JS
    echo '<script src="held_probe.js"></script>' >>"$dir/static/index.html"
    start_program "$dir"
    wait_until "no report from the held-library probe" grep -qs '"probe' "$dir/result.txt"
    report=$(jq -r '.appsecret' "$dir/result.txt")
    echo "held: $report"
    [ "$(jq -r '.notice' <<<"$report")" != "" ] || fail "no notice while the library was held: $report"
    [ "$(jq -r '.kept' <<<"$report")" = true ] || fail "the job was not kept: $report"
    [ "$(sqlite3 "$dir/ruvasto.db" "SELECT outcome FROM jobs WHERE stage = 'ended'")" = completed ] ||
        fail "the library does not hold the job"
    wait "$holder" 2>/dev/null || true
    confirm_close_ends_with_success
}

# Each format's recording plays to its end through the program's loopback
# addresses, an address with another run's token gives nothing, and a seek far
# into an hour-long recording plays again within a second.
run_audio() {
    start_slow_service transcribe
    local dir
    dir=$(prepare_run audio "$static")
    cat >"$dir/static/audio_probe.js" <<'JS'
window.addEventListener('load', function () {
    var names = ['tone.mp3', 'tone.wav', 'tone.flac', 'tone.m4a', 'tone.opus', 'hour.mp3', 'hour.wav'];
    var report = { probe: 'audio', played: {} };
    function listen(address) {
        return new Promise(function (resolve) {
            var audio = new Audio();
            audio.muted = true;
            audio.addEventListener('ended', function () { resolve('ended'); });
            audio.addEventListener('error', function () {
                resolve('error ' + (audio.error && audio.error.code));
            });
            audio.src = address;
            audio.play().catch(function () {});
        });
    }
    // From asking for the position to the position moving on from there.
    function seek_time(address) {
        return new Promise(function (resolve) {
            var audio = new Audio();
            audio.muted = true;
            var target = 3000, asked = 0;
            audio.addEventListener('playing', function () {
                if (asked) return;
                asked = performance.now();
                audio.currentTime = target;
            });
            audio.addEventListener('timeupdate', function () {
                if (asked && audio.currentTime > target + 0.05) {
                    resolve(Math.round(performance.now() - asked));
                    audio.pause();
                }
            });
            audio.addEventListener('error', function () { resolve(-1); });
            audio.src = address;
            audio.play().catch(function () {});
        });
    }
    function finish() { API.apiconfiguration('audio', JSON.stringify(report)); }
    // All at once: each job waits out a poll interval before it ends.
    Promise.all(names.map(function (name) { return API.start_transfer(name); })).then(function wait() {
        return API.library_list('', '0', '50').then(function (reply) {
            var jobs = JSON.parse(reply).jobs;
            var ended = jobs.filter(function (job) { return job.outcome === 'completed'; });
            if (ended.length < names.length) {
                return new Promise(function (r) { setTimeout(r, 300); }).then(wait);
            }
            return jobs;
        });
    }).then(function (jobs) {
        var byName = {};
        jobs.forEach(function (job) { byName[job.path.split('/').pop()] = String(job.id); });
        return names.slice(0, 5).reduce(function (done, name) {
            return done.then(function () { return API.job_audio(byName[name]); })
                .then(function (address) {
                    report.address = address;
                    return listen(address).then(function (how) { report.played[name] = how; });
                });
        }, Promise.resolve()).then(function () {
            return listen(report.address.replace(/\/[0-9a-f]{32}\//, '/00000000000000000000000000000000/'));
        }).then(function (how) {
            report.forged = how;
            report.seeks = {};
            return names.slice(5).reduce(function (done, name) {
                return done.then(function () { return API.job_audio(byName[name]); })
                    .then(seek_time).then(function (ms) { report.seeks[name] = ms; });
            }, Promise.resolve());
        });
    }).catch(function (error) { report.failed = String(error); }).then(finish);
});
JS
    echo '<script src="audio_probe.js"></script>' >>"$dir/static/index.html"
    printf '{\n    "appid": "a",\n    "appsecret": "b"\n}' >"$dir/result.txt"
    local format
    for format in mp3 wav flac m4a opus; do
        ffmpeg -loglevel error -f lavfi -i 'sine=frequency=440:duration=2' -ac 1 -ar 48000 "$dir/tone.$format"
    done
    # An hour each: far seeks, in a format found by estimate and one found by arithmetic.
    for format in mp3 wav; do
        ffmpeg -loglevel error -f lavfi -i 'sine=frequency=440:duration=3600:sample_rate=8000' -ac 1 -b:a 32k "$dir/hour.$format"
    done
    start_program "$dir"
    # Eight jobs go through the stand-in service before anything plays.
    for _ in 1 2 3 4; do grep -qs '"probe' "$dir/result.txt" && break; sleep 30; done
    wait_until "no report from the audio probe" grep -qs '"probe' "$dir/result.txt"
    local report
    report=$(jq -r '.appsecret' "$dir/result.txt")
    echo "audio: $report"
    for format in mp3 wav flac m4a opus; do
        [ "$(jq -r ".played[\"tone.$format\"]" <<<"$report")" = ended ] || fail "tone.$format did not play to its end: $report"
    done
    [ "$(jq -r '.forged' <<<"$report")" != ended ] || fail "a forged address played: $report"
    jq -r '.address' <<<"$report" | grep -Eq '^http://127\.0\.0\.1:[0-9]+/[0-9a-f]{32}/[0-9]+$' || fail "address: $report"
    # How soon a far seek plays is a figure for the benchmark, not a pass mark here.
    local name
    for name in hour.mp3 hour.wav; do
        [ "$(jq -r ".seeks[\"$name\"]" <<<"$report")" -ge 0 ] || fail "a far seek in $name did not play: $report"
    done
    confirm_close_ends_with_success
}

# Three jobs in the library, made by the command line against a port where
# nothing listens; then one's recording is swapped for a FIFO while twenty
# local clients without the token send a byte a second, coming back whenever
# the server ends them. The swapped job plays nothing, another plays to its
# end with its first bytes within 3 s, an hour-long one plays on after a pause
# longer than the server keeps a quiet connection, and the window closes
# within 2 s.
run_player() {
    [ -x "$cli" ] || fail "no command line program"
    local dir report port old first closing
    dir=$(prepare_run player "$static")
    cat >"$dir/static/player_probe.js" <<'JS'
window.addEventListener('load', function () {
    var report = { probe: 'player' };
    var ids = {};
    function listen(address) {
        return new Promise(function (resolve) {
            var audio = new Audio();
            var asked = performance.now();
            audio.muted = true;
            function arrived() {
                if (report.firstBytes === undefined) report.firstBytes = Math.round(performance.now() - asked);
            }
            audio.addEventListener('progress', arrived);
            audio.addEventListener('loadedmetadata', arrived);
            audio.addEventListener('ended', function () { resolve('ended'); });
            audio.addEventListener('error', function () { resolve('error'); });
            audio.src = address;
            audio.play().catch(function () {});
        });
    }
    // Paused longer than the server keeps a quiet connection, then played on.
    function pause_and_resume(address) {
        return new Promise(function (resolve) {
            var audio = new Audio();
            var resumed_at = null;
            audio.muted = true;
            audio.addEventListener('playing', function once() {
                audio.removeEventListener('playing', once);
                setTimeout(function () {
                    audio.pause();
                    setTimeout(function () {
                        resumed_at = audio.currentTime;
                        audio.play().catch(function () {});
                        setTimeout(function () { resolve('stalled at ' + audio.currentTime); }, 10000);
                    }, 8000);
                }, 500);
            });
            audio.addEventListener('timeupdate', function () {
                if (resumed_at !== null && audio.currentTime > resumed_at + 1) {
                    audio.pause();
                    resolve('resumed');
                }
            });
            audio.addEventListener('error', function () { resolve('error ' + (audio.error && audio.error.code)); });
            audio.src = address;
            audio.play().catch(function () {});
        });
    }
    API.library_list('', '0', '50').then(function (reply) {
        JSON.parse(reply).jobs.forEach(function (job) { ids[job.path.split('/').pop()] = String(job.id); });
    })
        .then(function () { return API.job_audio(ids['swapped.wav']); })
        .then(function (address) { report.swapped = address; return API.job_audio(ids['kept.wav']); })
        .then(function (address) {
            report.kept = address;
            API.apiconfiguration('player', JSON.stringify({ probe: 'ready', swapped: report.swapped }));
        });
    // F2: the files are in place and the crowd is at the door.
    document.addEventListener('keydown', function (event) {
        if (event.key !== 'F2') return;
        API.job_audio(ids['swapped.wav']).then(function (address) {
            report.swappedNow = address;
            return listen(report.swapped);
        }).then(function (how) {
            report.swappedPlayed = how;
            report.firstBytes = undefined;
            return listen(report.kept);
        }).then(function (how) {
            report.keptPlayed = how;
            return API.job_audio(ids['hour.wav']);
        }).then(pause_and_resume).then(function (how) {
            report.hourResumed = how;
        }).catch(function (error) { report.failed = String(error); }).then(function () {
            API.apiconfiguration('player', JSON.stringify(report));
        });
    });
});
JS
    echo '<script src="player_probe.js"></script>' >>"$dir/static/index.html"
    printf '{\n    "appid": "a",\n    "appsecret": "b"\n}' >"$dir/result.txt"
    local name refusing
    for name in swapped kept; do
        ffmpeg -loglevel error -f lavfi -i 'sine=frequency=440:duration=2' -ac 1 -ar 48000 "$dir/$name.wav"
    done
    # An hour, far more than the player reads ahead while paused.
    ffmpeg -loglevel error -f lavfi -i 'sine=frequency=440:duration=3600:sample_rate=8000' -ac 1 "$dir/hour.wav"
    # A service that refuses every preparation, so that the command line keeps
    # each file's job without sending it (one that is not there is waited for).
    python3 - "$work/refusing.port" <<'PY' &
import http.server, json, sys
class Refuse(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = json.dumps({"ok": -1, "err_no": 10106, "failed": "refused", "data": None}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Refuse)
with open(sys.argv[1] + ".part", "w") as port:
    port.write(f"{server.server_address[1]}\n")
__import__("os").rename(sys.argv[1] + ".part", sys.argv[1])
server.serve_forever()
PY
    pids+=($!)
    wait_until "the refusing service did not listen" test -s "$work/refusing.port"
    refusing=$(cat "$work/refusing.port")
    (cd "$dir" && "$cli" --api "http://127.0.0.1:$refusing/api" --quiet swapped.wav kept.wav hour.wav) 2>/dev/null || true
    [ "$(sqlite3 "$dir/ruvasto.db" 'SELECT count(*) FROM jobs')" = 3 ] || fail "the command line kept no jobs"
    start_program "$dir"
    wait_until "no address from the player probe" grep -qs '"ready' "$dir/result.txt"
    old=$(jq -r '.appsecret | fromjson | .swapped' "$dir/result.txt")
    port=$(sed -E 's|^http://127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$old")
    [[ "$port" =~ ^[0-9]+$ ]] || fail "the swapped job had no address before the swap: $old"

    rm "$dir/swapped.wav"
    mkfifo "$dir/swapped.wav"
    python3 - "$port" "$work/crowd" <<'PY' &
import socket, sys, time
port, marker = int(sys.argv[1]), sys.argv[2]
def come():
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=1)
    except OSError:
        return None
crowd = [c for c in (come() for _ in range(20)) if c]
open(marker, "w").write(f"{len(crowd)}\n")
request = b"GET /00000000000000000000000000000000/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
until, sent = time.time() + 90, 0
while time.time() < until:
    for i, client in enumerate(crowd):
        try:
            client.send(request[sent % len(request):][:1])
        except OSError:
            crowd[i] = come() or client
    sent += 1
    time.sleep(1)
PY
    pids+=($!)
    wait_until "the slow clients did not connect" grep -qx 20 "$work/crowd"
    # Players of the old address: each used to hold a thread of the server in the FIFO.
    for _ in 1 2 3 4 5; do
        curl -s -o /dev/null -w '%{http_code}\n' --max-time 5 "$old" >>"$work/old-address" &
    done
    wait_until "requests for the swapped file were not answered" sh -c "[ \$(grep -c . '$work/old-address') -eq 5 ]"
    [ "$(sort -u "$work/old-address")" = 404 ] || fail "the swapped file was answered with $(sort -u "$work/old-address")"

    xdotool windowactivate --sync "$window" key --clearmodifiers F2
    wait_until "no report from the player probe" grep -qs 'hourResumed\|failed' "$dir/result.txt"
    report=$(jq -r .appsecret "$dir/result.txt")
    echo "player: $report"
    [ "$(jq -r .swappedNow <<<"$report")" = null ] || fail "the swapped job still has an address: $report"
    [ "$(jq -r .swappedPlayed <<<"$report")" = error ] || fail "the swapped job played: $report"
    [ "$(jq -r .keptPlayed <<<"$report")" = ended ] || fail "the other job did not play to its end: $report"
    [ "$(jq -r .hourResumed <<<"$report")" = resumed ] || fail "a long pause stopped the player: $report"
    first=$(jq -r .firstBytes <<<"$report")
    [ "$first" -le 3000 ] || fail "the player's first bytes came after $first ms"
    import -window "$window" "$shots/player-crowd.png"

    request_close
    closing=$(date +%s%N)
    xdotool key --clearmodifiers Return
    wait_until "the program did not end after confirming" program_gone
    closing=$((($(date +%s%N) - closing) / 1000000))
    echo "player: closed in $closing ms with the crowd at the door"
    [ "$closing" -le 2000 ] || fail "closing took $closing ms"
}

# The page speaks the language of the locale the program runs in. A script of
# the test's own reports the page's language and the start button's word,
# waits while the idle page is pictured, then transcribes audio.wav and, once
# the text is in, opens the history on that job.
run_language() {
    start_slow_service transcribe
    local locale language word dir report
    for locale in en_US.UTF-8 zh_CN.UTF-8; do
        language=${locale%%_*}
        dir=$(prepare_run "language-$language" "$static")
        cat >"$dir/static/language_probe.js" <<'JS'
window.addEventListener('load', function () {
    var named = setInterval(function () {
        if (!document.documentElement.dataset.language) return;
        clearInterval(named);
        API.apiconfiguration('language',
            document.documentElement.lang + ' ' + document.getElementById('start').textContent);
        setTimeout(function () {
            app.useFile('audio.wav');
            document.getElementById('start').click();
        }, 3000);
    }, 100);
    var done = setInterval(function () {
        if (document.getElementById('transcript').value === '') return;
        clearInterval(done);
        setTimeout(function () {
            document.getElementById('tab-history').click();
            setTimeout(function () { document.querySelector('.history-row').click(); }, 1000);
        }, 3000);
    }, 100);
    // Ctrl+F and the letters come from the keyboard; the bar's count is told once it searched.
    var found = setInterval(function () {
        var bar = document.querySelector('#history-pane .find');
        var count = bar && bar.querySelector('.find-count').textContent;
        if (!bar || bar.offsetParent === null || !count || bar.querySelector('.find-field').value !== 'zz') return;
        clearInterval(found);
        API.apiconfiguration('find', count);
    }, 100);
});
JS
        echo '<script src="language_probe.js"></script>' >>"$dir/static/index.html"
        give_job "$dir" 4096
        start_program "$dir" "$locale"
        wait_until "no report of the page's language" grep -qs '"language"' "$dir/result.txt"
        report=$(jq -r .appsecret "$dir/result.txt")
        word=$([ "$language" = en ] && echo "en Transcribe" || echo "zh-CN 开始转写")
        [ "$report" = "$word" ] || fail "under $locale the page says: $report"
        sleep 1
        import -window "$window" "$shots/language-$language-idle.png"
        wait_until "no transcript under $locale" grep -qx '/getResult success:拖入的录音已转写' "$dir/out.log"
        sleep 2
        import -window "$window" "$shots/language-$language-result.png"
        sleep 4
        import -window "$window" "$shots/language-$language-history.png"
        xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+f type --delay 100 zz
        wait_until "Ctrl+F found nothing under $locale" grep -qs '"find"' "$dir/result.txt"
        word=$([ "$language" = en ] && echo "No matches" || echo "无结果")
        [ "$(jq -r .appsecret "$dir/result.txt")" = "$word" ] || fail "under $locale the find bar says: $(cat "$dir/result.txt")"
        import -window "$window" "$shots/language-$language-find.png"
        confirm_close_ends_with_success
    done
}

# A reply nested 100,000 levels deep and a result past the limit each end
# their job with their own cause while the window lives on and takes the next.
run_hostile() {
    start_slow_service hostile
    local dir
    dir=$(prepare_run hostile "$static")
    # Starts a job whenever the page allows one, three in all.
    cat >"$dir/static/hostile_start.js" <<'JS'
window.addEventListener('load', function () {
    app.useFile('audio.wav');
    var started = 0;
    var starting = setInterval(function () {
        var start = document.getElementById('start');
        if (start && !start.disabled) { start.click(); if (++started === 3) clearInterval(starting); }
    }, 1000);
});
JS
    echo '<script src="hostile_start.js"></script>' >>"$dir/static/index.html"
    give_job "$dir" 4096
    start_program "$dir"
    ended() { sqlite3 "$dir/ruvasto.db" 'SELECT outcome, cause FROM jobs ORDER BY id' 2>/dev/null; }
    wait_until "the deep reply did not end its job" sh -c         "sqlite3 '$dir/ruvasto.db' 'SELECT cause FROM jobs WHERE id = 1' 2>/dev/null | grep -qx reply_malformed"
    sleep 1 # the page polls its status twice a second
    import -window "$window" "$shots/hostile-deep-reply.png"
    wait_until "the oversized result did not end its job" sh -c         "sqlite3 '$dir/ruvasto.db' 'SELECT cause FROM jobs WHERE id = 2' 2>/dev/null | grep -qx result_too_large"
    sleep 1
    import -window "$window" "$shots/hostile-oversized-result.png"
    wait_until "the job after them did not complete" grep -qx '/getResult success:拖入的录音已转写' "$dir/out.log"
    kill -0 "$program_pid" 2>/dev/null || fail "the window did not live on"
    [ "$(ended)" = "$(printf 'failed|reply_malformed\nfailed|result_too_large\ncompleted|')" ] ||
        fail "jobs ended as: $(ended)"
    ! grep -q 'aaaaaaaa' "$dir/out.log" || fail "the oversized result reached the log"
    sleep 2 # the page fetches the text once told the job is done
    import -window "$window" "$shots/hostile-next-job.png"
    confirm_close_ends_with_success
}

# The desktop's accessibility bus, for reading what the dialogs say: a
# session bus of the test's own, which starts the rest when asked.
start_accessibility_bus() {
    dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/bus" 4>"$work/bus.pid"
    pids+=("$(head -n 1 "$work/bus.pid")")
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
    export DBUS_SESSION_BUS_ADDRESS
}

# The dialogs the program shows, as read_dialogs.py prints them; the system's
# Python, which has the accessibility bindings.
shown_dialogs() { timeout 30 /usr/bin/python3 "$(dirname "$0")/read_dialogs.py" "$program_pid"; }
# The title of the program's one window that is not the main one.
dialog_title() {
    local w
    for w in $(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null); do
        [ "$w" = "$window" ] || [ "$(xwininfo -id "$w" | awk '/Width:/ {print $2}')" -le 1 ] ||
            xdotool getwindowname "$w"
    done
}
# Fails unless the shown dialog holds each text, as a label, button or menu item.
expect_texts() {
    local what=$1 dialogs=$2 text; shift 2
    for text in "$@"; do
        jq -e --arg t "$text" 'any(.[].texts[]; .[1] == $t)' <<<"$dialogs" >/dev/null ||
            fail "$what lacks \"$text\": $dialogs"
    done
}

expect_no_texts() {
    local what=$1 dialogs=$2 text; shift 2
    for text in "$@"; do
        ! jq -e --arg t "$text" 'any(.[].texts[]; .[1] == $t)' <<<"$dialogs" >/dev/null ||
            fail "$what says \"$text\": $dialogs"
    done
}

# A job with a result, made by the command line through the local service
# with its fixed engine on a port of its own: what the save dialog saves.
# Leaves the job in $work/kept.db and its recording in $work/audio.
keep_a_finished_job() {
    [ -x "$cli" ] && [ -x "$local_service" ] || fail "no command line program or local service"
    "$local_service" --init "$work/service.json" >/dev/null
    "$local_service" --config "$work/service.json" --data "$work/service-data" --listen 127.0.0.1:0 \
        --engine fixed --fixed-text "One. Two." >"$work/service.log" 2>&1 &
    pids+=($!)
    wait_until "the local service did not listen" grep -q '^listening on ' "$work/service.log"
    local port
    port=$(head -n 1 "$work/service.log")
    port=${port##*:}
    mkdir -p "$work/audio"
    ffmpeg -loglevel error -f lavfi -i 'sine=frequency=440:duration=1' -ac 1 -ar 16000 "$work/audio/会议.wav"
    (cd "$work/audio" && "$cli" --credentials "$work/service.json" --api "http://127.0.0.1:$port/api" \
        --library "$work/kept.db" --quiet 会议.wav >/dev/null) || fail "the command line did not finish its job"
}

# Waits until the shown dialogs hold a text.
dialog_says() { shown_dialogs | jq -e --arg t "$1" 'any(.[].texts[]; .[1] == $t)' >/dev/null; }

run_dialogs() {
    start_accessibility_bus
    keep_a_finished_job
    local locale language dir dialogs saved
    for locale in zh_CN.UTF-8 C.UTF-8 en_US.UTF-8; do
        language=$([ "$locale" = en_US.UTF-8 ] && echo en || echo zh)
        dir=$(prepare_run "dialogs-${locale%%.*}" "$static")
        cp "$work/kept.db" "$dir/ruvasto.db"
        printf 'old' >"$work/audio/会议.txt"
        # F2 asks for the open dialog, as the page's own button does; F3 saves the
        # job's text. A key pressed again while its dialog is on its way asks nothing more.
        cat >"$dir/static/dialogs_probe.js" <<'JS'
var asking = false;
function ask(question) {
    if (asking) return;
    asking = true;
    question().finally(function () { asking = false; });
}
document.addEventListener('keydown', function (event) {
    if (event.key === 'F2') ask(function () { return API.openFile().catch(function () {}); });
    if (event.key === 'F3') {
        ask(function () {
            return API.library_list('', '0', '1').then(function (reply) {
                return API.save_result(String(JSON.parse(reply).jobs[0].id), 'txt');
            }).then(function (path) { API.apiconfiguration('saved', String(path)); },
                function (error) { API.apiconfiguration('saved', 'failed ' + error); });
        });
    }
});
JS
        echo '<script src="dialogs_probe.js"></script>' >>"$dir/static/index.html"
        start_program "$dir" "$locale"
        sleep 2 # let the page paint before the pictures

        request_close
        dialogs=$(shown_dialogs)
        echo "close prompt under $locale: $dialogs $(dialog_title)"
        if [ "$language" = zh ]; then
            expect_texts "the close prompt under $locale" "$dialogs" "确定要关闭吗?" "是(Y)" "否(N)"
            expect_no_texts "the close prompt under $locale" "$dialogs" "Yes" "No"
            [ "$(dialog_title)" = "关闭窗口" ] || fail "the close prompt is titled $(dialog_title)"
        else
            expect_texts "the close prompt under $locale" "$dialogs" "Are you sure you want to close?" "Yes" "No"
            [ "$(dialog_title)" = "Close window" ] || fail "the close prompt is titled $(dialog_title)"
        fi
        import -window root "$shots/dialogs-${locale%%.*}-close.png"
        xdotool key Escape
        wait_until "the close prompt stayed under $locale" has_one_window

        press_for_dialog F2 "no open dialog under $locale"
        sleep 1 # the chooser fills in its folder
        dialogs=$(shown_dialogs)
        echo "open dialog under $locale: $(jq -c '[.[].texts[] | select(.[0] != "label")]' <<<"$dialogs") $(dialog_title)"
        if [ "$language" = zh ]; then
            expect_texts "the open dialog under $locale" "$dialogs" "音频文件(*.mp3;*.wav;*.flac;*.m4a;*.opus)" \
                "全部文件 (*.*)" "打开(O)" "取消(C)"
            expect_no_texts "the open dialog under $locale" "$dialogs" "Open" "Cancel"
            [ "$(dialog_title)" = "选择音频文件" ] || fail "the open dialog is titled $(dialog_title)"
        else
            expect_texts "the open dialog under $locale" "$dialogs" "Audio files (*.mp3;*.wav;*.flac;*.m4a;*.opus)" \
                "All files (*.*)" "Open" "Cancel"
            [ "$(dialog_title)" = "Choose an audio file" ] || fail "the open dialog is titled $(dialog_title)"
        fi
        import -window root "$shots/dialogs-${locale%%.*}-open.png"
        xdotool key Escape
        wait_until "the open dialog stayed under $locale" has_one_window

        # Saving over 会议.txt: the save dialog, the question, No shows the
        # dialog again, and Replace writes the text.
        local save_button question replace_key
        if [ "$language" = zh ]; then
            save_button="保存(S)" question="“会议.txt”已存在，要替换它吗?" replace_key=alt+r
        else
            save_button="Save" question="“会议.txt” already exists. Replace it?" replace_key=alt+r
        fi
        press_for_dialog F3 "no save dialog under $locale"
        wait_until "no save dialog under $locale" dialog_says "$save_button"
        sleep 1
        dialogs=$(shown_dialogs)
        echo "save dialog under $locale: $(jq -c '[.[].texts[] | select(.[0] != "label")]' <<<"$dialogs") $(dialog_title)"
        if [ "$language" = zh ]; then
            expect_texts "the save dialog under $locale" "$dialogs" "纯文本 (*.txt)" "取消(C)"
            [ "$(dialog_title)" = "另存为" ] || fail "the save dialog is titled $(dialog_title)"
        else
            expect_texts "the save dialog under $locale" "$dialogs" "Plain text (*.txt)" "Cancel"
            [ "$(dialog_title)" = "Save as" ] || fail "the save dialog is titled $(dialog_title)"
        fi
        import -window root "$shots/dialogs-${locale%%.*}-save.png"
        xdotool key --clearmodifiers Return
        wait_until "no question before replacing under $locale" dialog_says "$question"
        import -window root "$shots/dialogs-${locale%%.*}-replace.png"
        xdotool key Escape
        wait_until "declining did not show the save dialog again under $locale" dialog_says "$save_button"
        [ "$(cat "$work/audio/会议.txt")" = old ] || fail "declining replaced the file under $locale"
        sleep 1
        xdotool key --clearmodifiers Return
        wait_until "no question the second time under $locale" dialog_says "$question"
        xdotool key --clearmodifiers "$replace_key"
        wait_until "the save did not end under $locale" grep -qs '"saved"' "$dir/result.txt"
        saved=$(jq -r .appsecret "$dir/result.txt")
        [ "$saved" = "$work/audio/会议.txt" ] || fail "saved as $saved under $locale"
        [ "$(cat "$work/audio/会议.txt")" != old ] || fail "replacing left the old file under $locale"
        wait_until "the question stayed under $locale" has_one_window
        confirm_close_ends_with_success
    done
}

# ---- one page: leaving it, dropping on it ----

readonly user_credentials='{
    "appid": "user-id",
    "appsecret": "user-secret"
}'


refusals_in() { grep -c '^refused navigation: ' "$1" || true; }
has_refusals() { [ "$(refusals_in "$1")" -ge "$2" ]; }

run_guard() {
    local dir
    # A folder name the page's address has to encode (ASCII: the toolkit reads
    # the program's own path in the locale's encoding, and tests run in "C").
    dir=$(prepare_run "guard page #1?" "$pages/leave")
    printf '%s' "$user_credentials" >"$dir/result.txt"
    start_program "$dir"
    # location.href, the form post, the link and the frame; new windows need a click.
    wait_until "the first refusals are not in the log" has_refusals "$dir/out.log" 4
    # The engine opens what is dropped on a page that does not take drops.
    drop_uris "$(file_uri "$dir/static/evil.html")"
    wait_until "the dropped page was not refused" has_refusals "$dir/out.log" 5
    xdotool mousemove --window "$window" 445 310 click 1
    wait_until "the page stopped answering" grep -qx "停止采集---" "$dir/out.log"
    sleep 2 # time for anything that got out to act
    [ "$(cat "$dir/result.txt")" = "$user_credentials" ] || fail "credentials now: $(cat "$dir/result.txt")"
    ! grep -qx saf "$dir/out.log" || fail "something saved credentials"
    [ "$(grep -cx 'refused navigation: file://' "$dir/out.log")" -ge 4 ] || fail "file pages not refused"
    grep -qx 'refused navigation: https://example.invalid' "$dir/out.log" || fail "the link was not refused"
    ! grep -q 'secret\|token\|8443\|pw@\|evil\|popup' "$dir/out.log" || fail "a refusal told more than scheme and host"
    [ "$(shown_windows)" -eq 1 ] || fail "windows shown: $(shown_windows)"
    import -window root "$shots/guard.png"
    confirm_close_ends_with_success
}

file_uri() { jq -rn --arg path "$1" '"file://" + ($path | split("/") | map(@uri) | join("/"))'; }

# Drags the URIs from a window of the test's own onto the middle of the program's window;
# with drag_shot set, takes that picture while hovering.
drag_shot=
drop_uris() {
    "$drag_source" "$@" >>"$work/drag.log" 2>&1 &
    local source_pid=$!
    pids+=("$source_pid")
    wait_until "no drag source" sh -c "xdotool search --onlyvisible --pid $source_pid --name '^drag source\$' >/dev/null"
    local source
    source=$(xdotool search --onlyvisible --pid "$source_pid" --name '^drag source$' | head -1)
    xdotool windowmove --sync "$source" 1100 620
    local X Y WIDTH HEIGHT SCREEN from_x from_y to_x to_y step
    eval "$(xdotool getwindowgeometry --shell "$source")"
    from_x=$((X + 60)) from_y=$((Y + 60))
    eval "$(xdotool getwindowgeometry --shell "$window")"
    to_x=$((X + WIDTH / 2)) to_y=$((Y + HEIGHT / 2))
    xdotool mousemove "$from_x" "$from_y" mousedown 1
    for step in $(seq 1 20); do
        xdotool mousemove $((from_x + (to_x - from_x) * step / 20)) $((from_y + (to_y - from_y) * step / 20))
        sleep 0.05
    done
    # The engine asks for what is dragged once it hovers; give it the time.
    sleep 0.5
    xdotool mousemove $((to_x + 4)) "$to_y"
    sleep 0.5
    [ -z "$drag_shot" ] || import -window root "$drag_shot"
    xdotool mousemove "$to_x" "$to_y" mouseup 1
    sleep 0.5
    kill "$source_pid" 2>/dev/null || true
    wait "$source_pid" 2>/dev/null || true
}

# The drop probe's records, as written to the credential file.
drop_records() { jq -c '.appsecret | fromjson' "$1/result.txt" 2>/dev/null || echo '[]'; }
has_record() { drop_records "$1" | jq -e "$2" >/dev/null; }

check_drop_probe() {
    local dir files
    dir=$(prepare_run drop "$pages/drop_probe.html")
    cp "$static"/*.js "$dir/static/"
    files="$work/files"
    mkdir -p "$files/a folder"
    # Quotes, a backslash and a dollar sign must reach the page as they are.
    local tricky="$files/会议 \"录音\" 'x' \\ \$1.wav"
    head -c 4096 /dev/zero >"$tricky"
    head -c 4096 /dev/zero >"$files/second.wav"
    start_program "$dir"
    sleep 1 # the probe watches the drop zone once loaded

    drop_uris "$(file_uri "$files/a folder")"
    wait_until "no notice for a folder" has_record "$dir" '[.[] | select(.notify == "error")] | length == 1'
    drop_uris "$(file_uri "$tricky")" "$(file_uri "$files/second.wav")"
    wait_until "no notice for two files" has_record "$dir" '[.[] | select(.notify == "error")] | length == 2'
    drop_uris "https://example.com/talk.mp3"
    wait_until "no notice for a link" has_record "$dir" '[.[] | select(.notify == "error")] | length == 3'
    drop_uris "$(file_uri "$tricky")"
    wait_until "the dropped file was not chosen" has_record "$dir" "any(.useFile == $(jq -n --arg p "$tricky" '$p'))"
    sleep 1
    local records
    records=$(drop_records "$dir")
    jq -e '[.[] | select(.useFile)] | length == 1' <<<"$records" >/dev/null || fail "files chosen: $records"
    jq -e '[.[] | select(.notify)] | length == 3' <<<"$records" >/dev/null || fail "notices: $records"
    jq -e 'any(.zone == "shown") and ([.[] | select(.zone)] | last | .zone == "hidden")' <<<"$records" \
        >/dev/null || fail "drop zone: $records"
    confirm_close_ends_with_success
}

check_drop_transcribes() {
    local dir audio="$work/files/拖入的 录音.wav"
    head -c 8192 /dev/zero >"$audio"
    dir=$(prepare_run page "$static")
    printf '%s' "$user_credentials" >"$dir/result.txt"
    start_program "$dir"
    sleep 2 # let the page paint
    drag_shot="$shots/drop-zone.png" drop_uris "$(file_uri "$audio")"
    sleep 1
    import -window root "$shots/drop-chosen.png"
    # 开始转写, enabled only once a file is chosen.
    xdotool mousemove --window "$window" 131 570 click 1
    wait_until "the dropped file never reached the service" grep -qF "prepare received for 拖入的 录音.wav" "$work/slow.log"
    wait_until "no transcript" grep -qx '/getResult success:拖入的录音已转写' "$dir/out.log"
    sleep 3 # the page fetches the text once told the job is done
    import -window root "$shots/drop-transcribed.png"
    confirm_close_ends_with_success
}

run_drop() {
    [ -x "$drag_source" ] || fail "no drag source program"
    start_slow_service transcribe
    check_drop_probe
    check_drop_transcribes
}

# ---- end of one page ----

[ -z "$shots" ] || mkdir -p "$shots"
start_display
case "$mode" in
    parts) "$program" ;;
    window) run_window ;;
    transfer) run_transfer ;;
    bar) run_bar ;;
    guard) run_guard ;;
    drop) run_drop ;;
    library) run_library ;;
    held) run_held ;;
    audio) run_audio ;;
    crash) run_crash ;;
    queue) run_queue ;;
    language) run_language ;;
    hostile) run_hostile ;;
    dialogs) run_dialogs ;;
    player) run_player ;;
    rides) run_rides ;;
    *) fail "unknown mode $mode" ;;
esac
echo "PASS: $mode"
