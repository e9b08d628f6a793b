#!/usr/bin/env bash
# Builds the .deb in a fresh folder, checks it with Debian's tools, unpacks it
# into a temporary root (never onto this machine) and runs what it holds.
# usage: package_test.sh SOURCE FRESH_BUILD RECOGNITION(ON|OFF) API_ROOT HAS_CLI(0|1)
set -euo pipefail

source_dir=$(realpath "$1") fresh=$2 recognition=$3 api_root=$4 has_cli=$5
readonly skip_status=77
readonly typed_appid=package-test-id
readonly typed_secret=package-test-secret

work=$(mktemp -d)
pids=()
cleanup() {
    stop_started
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/*.log; do
        [ -f "$log" ] && { echo "--- $log" >&2; tail -20 "$log" >&2; }
    done
    exit 1
}

# shellcheck source-path=SCRIPTDIR source=../support/virtual_display.sh
source "$(dirname "$0")/../support/virtual_display.sh"

for tool in dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli man Xvfb openbox xdotool import; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit "$skip_status"; }
done

build_package() {
    local launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    rm -rf "$fresh"
    # Release: no debug information to compile, link and strip again. CPack
    # builds `all` before it installs unless told not to; the tests are no part of it.
    cmake -S "$source_dir" -B "$fresh" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DBUILD_TESTING=OFF \
        -DRUVASTO_BUILD_RECOGNITION="$recognition" -DLFASR_HOST="$api_root" "${launcher[@]}" \
        >"$work/configure.log" 2>&1 || fail "configure"
    cmake --build "$fresh" -j"$(nproc)" --target ruvasto_installed >"$work/build.log" 2>&1 || fail "build"
    (cd "$fresh" && cpack -G DEB) >"$work/cpack.log" 2>&1 || fail "cpack"
    deb=$(ls "$fresh"/ruvasto_*.deb)
    echo "package: $deb"
}

expected_files() {
    local programs=(ruvasto ruvasto-service) program file size
    [ "$has_cli" = 1 ] && programs+=(ruvasto-cli)
    for program in "${programs[@]}"; do
        echo "./usr/bin/$program"
        echo "./usr/share/man/man1/$program.1.gz"
    done
    (cd "$source_dir/static" && find . -type f) | while read -r file; do
        echo "./usr/share/ruvasto/static/${file#./}"
    done
    echo ./usr/libexec/ruvasto/ruvasto-launcher
    echo ./usr/share/applications/ruvasto.desktop
    echo ./usr/share/icons/hicolor/scalable/apps/ruvasto.svg
    for size in 16 22 24 32 48 64 128 256; do
        echo "./usr/share/icons/hicolor/${size}x${size}/apps/ruvasto.png"
    done
    echo ./usr/share/metainfo/ruvasto.metainfo.xml
    echo ./usr/lib/systemd/user/ruvasto-service.service
    [ "$has_cli" = 1 ] && echo "./usr/lib/systemd/user/ruvasto-watch@.service"
    echo ./usr/share/doc/ruvasto/copyright
    echo ./usr/share/doc/ruvasto/changelog.gz
}

check_contents() {
    dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
    local file
    while read -r file; do
        grep -qxF "$file" "$work/contents" || fail "the package lacks $file"
    done < <(expected_files)
    [ "$(dpkg-deb -f "$deb" Section)" = sound ] || fail "section $(dpkg-deb -f "$deb" Section)"
    dpkg-deb -f "$deb" Depends | grep -q 'libwxgtk-webview' || fail "Depends: $(dpkg-deb -f "$deb" Depends)"
    dpkg-deb -f "$deb" Depends | grep -q 'libcurl' || fail "Depends: $(dpkg-deb -f "$deb" Depends)"
    dpkg-deb -f "$deb" Depends | grep -q 'libzip' || fail "Depends: $(dpkg-deb -f "$deb" Depends)"
    dpkg-deb -f "$deb" Depends | grep -q 'gstreamer1.0-libav' || fail "Depends: $(dpkg-deb -f "$deb" Depends)"
    if [ "$recognition" = ON ]; then
        dpkg-deb -f "$deb" Recommends | grep -qw pocketsphinx-en-us || fail "no models recommended"
    fi
    [ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 3 ] || fail "no long description"
}

unpack() {
    root=$work/root
    dpkg-deb -x "$deb" "$root"
    grep -qx 'Exec=/usr/libexec/ruvasto/ruvasto-launcher' "$root/usr/share/applications/ruvasto.desktop" ||
        fail "desktop entry: $(grep ^Exec= "$root/usr/share/applications/ruvasto.desktop")"
    grep -qx 'ExecStart=/usr/bin/ruvasto-service' "$root/usr/lib/systemd/user/ruvasto-service.service" ||
        fail "service unit: $(grep ^ExecStart= "$root/usr/lib/systemd/user/ruvasto-service.service")"
    if [ "$has_cli" = 1 ]; then
        grep -qx 'ExecStart=/usr/bin/ruvasto-cli --watch %f --out %f/transcripts' \
            "$root/usr/lib/systemd/user/ruvasto-watch@.service" ||
            fail "watch unit: $(grep ^ExecStart= "$root/usr/lib/systemd/user/ruvasto-watch@.service")"
    fi
}

check_metadata() {
    desktop-file-validate "$root/usr/share/applications/ruvasto.desktop" >"$work/desktop.log" 2>&1 ||
        fail "desktop-file-validate"
    appstreamcli validate --no-net "$root/usr/share/metainfo/ruvasto.metainfo.xml" >"$work/appstream.log" 2>&1 ||
        fail "appstreamcli validate"
    # Checked against the unpacked program; systemd also lists unknown keys.
    if command -v systemd-analyze >/dev/null; then
        sed "s|/usr/bin/|$root/usr/bin/|g" "$root/usr/lib/systemd/user/ruvasto-service.service" \
            >"$work/ruvasto-service.service"
        systemd-analyze verify --man=no "$work/ruvasto-service.service" >"$work/unit.log" 2>&1 ||
            fail "systemd-analyze verify"
        [ ! -s "$work/unit.log" ] || fail "systemd-analyze finds fault with the service unit"
        if [ "$has_cli" = 1 ]; then
            # A template is checked as one of its instances: a folder's escaped path.
            sed "s|/usr/bin/|$root/usr/bin/|g" "$root/usr/lib/systemd/user/ruvasto-watch@.service" \
                >"$work/ruvasto-watch@home-someone-Recordings.service"
            systemd-analyze verify --man=no "$work/ruvasto-watch@home-someone-Recordings.service" \
                >"$work/watch-unit.log" 2>&1 || fail "systemd-analyze verify of the watch unit"
            [ ! -s "$work/watch-unit.log" ] || fail "systemd-analyze finds fault with the watch unit"
        fi
    fi
}

check_lintian() {
    lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
    echo "lintian: $(grep -c '^E:' "$work/lintian.log") errors, $(grep -c '^W:' "$work/lintian.log") warnings"
    sed 's/^/  /' "$work/lintian.log"
    ! grep -q '^E:' "$work/lintian.log" || fail "lintian reports errors"
}

check_service_and_manuals() {
    "$root/usr/bin/ruvasto-service" --help >"$work/service-help.log" 2>&1 || fail "ruvasto-service --help"
    grep -q '^usage: ruvasto-service' "$work/service-help.log" || fail "no usage from ruvasto-service --help"
    local page name
    for page in "$root"/usr/share/man/man1/*.1.gz; do
        name=$(basename "$page" .1.gz)
        LC_ALL=C MANWIDTH=80 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man-$name.log" ||
            fail "man -l $page"
        [ ! -s "$work/man-$name.log" ] || fail "man warns about $name"
        grep -q "^NAME" "$work/man.txt" || fail "manual of $name has no NAME"
        grep -q "^ *$name - " "$work/man.txt" || fail "manual of $name does not name it"
    done
}

# Where the credential form's fields and the brand mark sit in the 890 x 620 window.
readonly appid_x=165 appid_y=154
readonly mark_x=20 mark_y=13 mark_size=22

click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }

# The brand mark is blue on white; before the page paints, the area is grey.
page_painted() {
    local x y blueness
    read -r x y < <(xwininfo -id "$window" |
        awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x, y}')
    blueness=$(import -window root -crop "${mark_size}x${mark_size}+$((x + mark_x))+$((y + mark_y))" png:- |
        convert - -scale '1x1!' -format '%[fx:int(255*(b-r))]' info:-)
    [ "$blueness" -gt 60 ]
}

# The real page's form, typed into as a person would; only the page found
# under share/ruvasto/static has it.
check_unpacked_program() {
    local home=$work/home
    mkdir "$home"
    # Nothing from this session's desktop: an empty home and no XDG folders.
    env -i PATH="$PATH" DISPLAY="$DISPLAY" HOME="$home" LANG=C.UTF-8 \
        "$root/usr/libexec/ruvasto/ruvasto-launcher" >"$work/program.log" 2>"$work/program-errors.log" &
    local pid=$!
    pids+=("$pid")
    wait_until "no window titled Ruvasto" xdotool search --onlyvisible --pid "$pid" --name '^Ruvasto$'
    window=$(xdotool search --onlyvisible --pid "$pid" --name '^Ruvasto$' | head -1)
    local folder=$home/.config/ruvasto
    [ "$(stat -c %a "$folder")" = 700 ] || fail "config folder mode $(stat -c %a "$folder")"
    [ "$(readlink "/proc/$pid/cwd")" = "$folder" ] || fail "the program runs in $(readlink "/proc/$pid/cwd")"
    wait_until "the page did not paint" page_painted
    xdotool windowactivate --sync "$window"
    click "$appid_x" "$appid_y"
    xdotool type --delay 20 "$typed_appid"
    # Tab, not a click: a key reaches the page after the keys before it, while
    # on a busy machine a click can move the focus before they have arrived.
    xdotool key Tab
    xdotool type --delay 20 "$typed_secret"
    xdotool key Return
    wait_until "no credential file from the page's form" test -s "$folder/result.txt"
    # The log lines go to the owner's log in the config folder, not to the journal.
    wait_until "no save log line" grep -qx saf "$folder/ruvasto.log"
    [ "$(stat -c %a "$folder/ruvasto.log")" = 600 ] || fail "log mode $(stat -c %a "$folder/ruvasto.log")"
    [ ! -s "$work/program.log" ] || fail "log lines on the launcher's standard output"
    [ "$(stat -c %a "$folder/result.txt")" = 600 ] || fail "credential file mode $(stat -c %a "$folder/result.txt")"
    python3 - "$folder/result.txt" "$typed_appid" "$typed_secret" <<'PY' || fail "saved credentials"
import json, sys
saved = json.load(open(sys.argv[1], encoding="utf-8"))
if saved != {"appid": sys.argv[2], "appsecret": sys.argv[3]}:
    sys.exit(f"saved {saved!r}")
PY
}

# A log grown past its MiB is cut to its last MiB when the program starts.
check_log_cut_at_start() {
    local home=$work/home-log folder=$work/home-log/.config/ruvasto
    mkdir -p "$home/.config" && mkdir -m 0700 "$folder"
    { head -c 2097152 /dev/zero | tr '\0' 'a'; echo; echo last-old-line; } >"$folder/ruvasto.log"
    # What the launcher's tools say goes where a failure shows it.
    env -i PATH="$PATH" DISPLAY="$DISPLAY" HOME="$home" LANG=C.UTF-8 \
        "$root/usr/libexec/ruvasto/ruvasto-launcher" >/dev/null 2>"$work/log-cut-errors.log" &
    local pid=$!
    pids+=("$pid")
    wait_until "no window titled Ruvasto" xdotool search --onlyvisible --pid "$pid" --name '^Ruvasto$'
    local size
    size=$(stat -c %s "$folder/ruvasto.log")
    [ "$size" -le $((1048576 + 4096)) ] ||
        fail "log of $size bytes after the start ($(df -h "$folder" | tail -1))"
    grep -qx last-old-line "$folder/ruvasto.log" || fail "the log lost its last lines"
    kill "$pid"
}

started=$(date +%s)
build_package
echo "built in $(($(date +%s) - started)) s"
check_contents
unpack
check_metadata
check_lintian
check_service_and_manuals
start_display
check_unpacked_program
check_log_cut_at_start
echo "PASS in $(($(date +%s) - started)) s"
