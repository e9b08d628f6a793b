# Shared steps of the contract tests: a service of our own on a free loopback
# port, signed calls made with curl and openssl, and checks on the replies.
set -euo pipefail

SERVICE=${SERVICE:?path to ruvasto-service}
FIXED_TEXT=${FIXED_TEXT:-"Hello from the contract test. Is it heard? Yes!"}
SLICE=10485760
WORK=$(mktemp -d)
SERVICE_PID=
API=

fail() {
    echo "FAIL: $*" >&2
    [[ -f $WORK/service.log ]] && sed 's/^/service: /' "$WORK/service.log" >&2
    exit 1
}

stop_service() {
    [[ -z $SERVICE_PID ]] && return 0
    local pid=$SERVICE_PID status=0
    SERVICE_PID=
    kill -TERM "$pid"
    wait "$pid" || status=$?
    [[ $status -eq 0 ]] || fail "service ended with status $status"
}

cleanup() {
    local status=$?
    stop_service || status=1
    rm -rf "$WORK"
    exit $status
}
trap cleanup EXIT

init_config() {
    "$SERVICE" --init "$WORK/config.json" >/dev/null
    APPID=$(jq -r .appid "$WORK/config.json")
    SECRET=$(jq -r .appsecret "$WORK/config.json")
}

start_service() {
    # There before the service opens it, so the first look cannot miss it and end the script.
    : >"$WORK/service.log"
    "$SERVICE" --config "$WORK/config.json" --data "$WORK/data" --listen 127.0.0.1:0 \
        --engine fixed --fixed-text "$FIXED_TEXT" "$@" >"$WORK/service.log" 2>&1 &
    SERVICE_PID=$!
    local line=
    for _ in $(seq 600); do
        line=$(head -n 1 "$WORK/service.log")
        [[ $line == "listening on "* ]] && break
        kill -0 "$SERVICE_PID" 2>/dev/null || fail "service did not start"
        sleep 0.1
    done
    [[ $line == "listening on "* ]] || fail "service never said where it listens"
    API="http://${line#listening on }/api"
}

make_signa() { # appid secret ts
    local digest
    digest=$(printf '%s' "$1$3" | openssl dgst -md5 -r | cut -d ' ' -f 1)
    printf '%s' "$digest" | openssl dgst -sha1 -hmac "$2" -binary | openssl base64 -A
}

# The signed fields of a call; CALL_APPID, CALL_TS and CALL_SIGNA replace the right ones.
auth_fields() {
    local appid=${CALL_APPID:-$APPID}
    local ts=${CALL_TS:-$(date +%s)}
    local signa=${CALL_SIGNA:-$(make_signa "$appid" "$SECRET" "$ts")}
    AUTH_FIELDS=("app_id=$appid" "signa=$signa" "ts=$ts")
}

form() { # endpoint name=value...
    local endpoint=$1 args=() field
    shift
    auth_fields
    for field in "${AUTH_FIELDS[@]}" "$@"; do
        args+=(--data-urlencode "$field")
    done
    curl -sS "${args[@]}" "$API$endpoint"
}

upload() { # task_id slice_id file
    local args=() field
    auth_fields
    for field in "${AUTH_FIELDS[@]}" "task_id=$1" "slice_id=$2"; do
        args+=(--form-string "$field")
    done
    curl -sS "${args[@]}" -F "content=@$3;filename=content" "$API/upload"
}

slices_of() { # file_len
    echo $((($1 + SLICE - 1) / SLICE))
}

prepare() { # file_len file_name -> task id
    local reply
    reply=$(form /prepare "file_len=$1" "file_name=$2" "slice_num=$(slices_of "$1")")
    expect_ok "$reply"
    jq -r .data <<<"$reply"
}

# Cuts the file into slices named by their ids, in the contract's order.
cut_slices() { # file folder
    mkdir -p "$2"
    split -b "$SLICE" -a 10 "$1" "$2/"
}

upload_all() { # task_id folder
    local piece
    for piece in "$2"/*; do
        expect_ok "$(upload "$1" "$(basename "$piece")" "$piece")"
    done
}

wait_finished() { # task_id
    local reply status
    for _ in $(seq 600); do
        reply=$(form /getProgress "task_id=$1")
        expect_ok "$reply"
        [[ $(jq -r .err_no <<<"$reply") == 0 ]] || fail "task failed: $reply"
        status=$(jq -r '.data | fromjson | .status' <<<"$reply")
        [[ $status == 9 ]] && return 0
        sleep 0.1
    done
    fail "task $1 never finished"
}

expect_envelope() {
    jq -e 'type == "object" and has("ok") and has("err_no") and has("failed") and has("data")' \
        <<<"$1" >/dev/null || fail "not a whole reply: $1"
}

expect_ok() {
    expect_envelope "$1"
    jq -e '.ok == 0' <<<"$1" >/dev/null || fail "expected an accepted reply: $1"
}

expect_refused() { # reply [words the reason must hold]
    expect_envelope "$1"
    jq -e '.ok != 0 and .err_no != 0 and (.failed | type == "string" and length > 0)' \
        <<<"$1" >/dev/null || fail "expected a refusal: $1"
    if [[ $# -gt 1 ]]; then
        jq -r .failed <<<"$1" | grep -qi -- "$2" || fail "refusal should say '$2': $1"
    fi
}

random_file() { # path bytes
    head -c "$2" /dev/urandom >"$1"
}
