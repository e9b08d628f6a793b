#!/usr/bin/env bash
# Drives the service over HTTP with curl and openssl alone, from the contract:
# usage: contract_test.sh SERVICE CASE
SERVICE=$1
CASE=$2
source "$(dirname "$0")/contract_lib.sh"

case_whole_job() {
    random_file "$WORK/talk.mp3" $((2 * SLICE + SLICE / 2))
    cut_slices "$WORK/talk.mp3" "$WORK/slices"
    [[ $(ls "$WORK/slices" | tr '\n' ' ') == "aaaaaaaaaa aaaaaaaaab aaaaaaaaac " ]] ||
        fail "the test cut the file wrongly"
    local task reply data
    task=$(prepare $((2 * SLICE + SLICE / 2)) talk.mp3)
    [[ $task =~ ^[0-9a-f]{32}$ ]] || fail "task id is not 16 random bytes in hex: $task"
    upload_all "$task" "$WORK/slices"
    expect_ok "$(form /merge "task_id=$task" "file_name=talk.mp3")"
    wait_finished "$task"
    reply=$(form /getResult "task_id=$task")
    expect_ok "$reply"
    data=$(jq -r .data <<<"$reply")
    [[ $data == "$(jq -c . <<<"$data")" ]] || fail "result data is not compact JSON: $data"
    jq -e 'map(.onebest) == ["Hello from the contract test.", "Is it heard?", "Yes!"]' \
        <<<"$data" >/dev/null || fail "wrong sentences: $data"
    jq -e 'all(.[]; (.bg | test("^[0-9]+$")) and (.ed | test("^[0-9]+$"))
              and (.bg | tonumber) <= (.ed | tonumber) and has("speaker"))' \
        <<<"$data" >/dev/null || fail "sentence times are not millisecond texts: $data"
    # What a client extracts: each onebest text directly followed by a further member.
    local joined
    joined=$(grep -oP '"onebest":".*?","' <<<"$data" | sed 's/^"onebest":"//; s/","$//' | tr -d '\n')
    [[ $joined == "Hello from the contract test.Is it heard?Yes!" ]] ||
        fail "onebest is not followed by a further member: $data"
}

case_empty_file() {
    local task reply
    : >"$WORK/silence.wav"
    task=$(prepare 0 silence.wav)
    expect_ok "$(form /merge "task_id=$task" "file_name=silence.wav")"
    wait_finished "$task"
    reply=$(form /getResult "task_id=$task")
    expect_ok "$reply"
    [[ $(jq -r .data <<<"$reply") == "[]" ]] || fail "an empty file should give no sentences: $reply"
}

case_bad_signature() {
    local ts
    ts=$(date +%s)
    expect_refused "$(CALL_TS=$ts CALL_SIGNA=$(make_signa "$APPID" wrong-key "$ts") \
        form /prepare file_len=1 file_name=a.wav slice_num=1)" signa
    # A true signature, but of another second.
    expect_refused "$(CALL_TS=$ts CALL_SIGNA=$(make_signa "$APPID" "$SECRET" $((ts - 1))) \
        form /prepare file_len=1 file_name=a.wav slice_num=1)" signa
}

case_stale_ts() {
    local now
    now=$(date +%s)
    expect_refused "$(CALL_TS=$((now - 400)) form /prepare file_len=1 file_name=a.wav slice_num=1)" ts
    expect_refused "$(CALL_TS=$((now + 400)) form /prepare file_len=1 file_name=a.wav slice_num=1)" ts
    expect_ok "$(CALL_TS=$((now - 60)) form /prepare file_len=1 file_name=a.wav slice_num=1)"
}

case_unknown_app_id() {
    expect_refused "$(CALL_APPID=someone-else form /prepare file_len=1 file_name=a.wav slice_num=1)" \
        app_id
}

case_unknown_task_id() {
    local made_up
    made_up=$(openssl rand -hex 16)
    expect_refused "$(form /getProgress "task_id=$made_up")" task_id
    expect_refused "$(form /getResult "task_id=$made_up")" task_id
    expect_refused "$(form /merge "task_id=$made_up" file_name=a.wav)" task_id
    random_file "$WORK/piece" 100
    expect_refused "$(upload "$made_up" aaaaaaaaaa "$WORK/piece")" task_id
}

case_slice_out_of_order() {
    random_file "$WORK/talk.wav" $((SLICE + 10))
    cut_slices "$WORK/talk.wav" "$WORK/slices"
    local task
    task=$(prepare $((SLICE + 10)) talk.wav)
    expect_refused "$(upload "$task" aaaaaaaaab "$WORK/slices/aaaaaaaaab")" "expected slice aaaaaaaaaa"
    expect_ok "$(upload "$task" aaaaaaaaaa "$WORK/slices/aaaaaaaaaa")"
    # The last accepted slice again, as from a client whose answer was lost: taken
    # when it is the same, refused when it is not.
    expect_ok "$(upload "$task" aaaaaaaaaa "$WORK/slices/aaaaaaaaaa")"
    expect_refused "$(upload "$task" aaaaaaaaaa "$WORK/slices/aaaaaaaaab")" "accepted before with other bytes"
    expect_ok "$(upload "$task" aaaaaaaaab "$WORK/slices/aaaaaaaaab")"
    expect_refused "$(upload "$task" aaaaaaaaaa "$WORK/slices/aaaaaaaaaa")" "already uploaded"
    expect_refused "$(upload "$task" aaaaaaaaac "$WORK/slices/aaaaaaaaab")" "already uploaded"
}

case_oversized_slice() {
    local task
    task=$(prepare $((SLICE + 1)) big.wav)
    random_file "$WORK/too-big" $((SLICE + 1))
    expect_refused "$(upload "$task" aaaaaaaaaa "$WORK/too-big")" "larger than 10485760"
    random_file "$WORK/huge" $((12 * 1024 * 1024))
    expect_refused "$(upload "$task" aaaaaaaaaa "$WORK/huge")" "11 MiB"
    # More bytes than file_len promised.
    task=$(prepare 100 small.wav)
    random_file "$WORK/piece" 101
    expect_refused "$(upload "$task" aaaaaaaaaa "$WORK/piece")" file_len
}

case_merge_missing_slice() {
    random_file "$WORK/talk.wav" $((SLICE + 10))
    cut_slices "$WORK/talk.wav" "$WORK/slices"
    local task reply
    task=$(prepare $((SLICE + 10)) talk.wav)
    expect_ok "$(upload "$task" aaaaaaaaaa "$WORK/slices/aaaaaaaaaa")"
    expect_refused "$(form /merge "task_id=$task" file_name=talk.wav)" "1 of 2 slices"
    reply=$(form /getProgress "task_id=$task")
    expect_ok "$reply"
    jq -e '.err_no != 0 and .err_no != 26605 and (.failed | length > 0)' <<<"$reply" >/dev/null ||
        fail "progress after a failed merge must report the failure: $reply"
    # Failed for good: neither the missing slice nor a second merge revives it.
    expect_refused "$(upload "$task" aaaaaaaaab "$WORK/slices/aaaaaaaaab")"
    expect_refused "$(form /merge "task_id=$task" file_name=talk.wav)"
    expect_refused "$(form /getResult "task_id=$task")"
}

case_result_before_ready() {
    local task
    task=$(prepare 100 talk.wav)
    expect_refused "$(form /getResult "task_id=$task")" "not ready"
}

case_restart_between_upload_and_merge() {
    random_file "$WORK/talk.wav" $((SLICE + 4096))
    cut_slices "$WORK/talk.wav" "$WORK/slices"
    local task
    task=$(prepare $((SLICE + 4096)) talk.wav)
    upload_all "$task" "$WORK/slices"
    stop_service
    start_service
    cmp -s "$WORK/talk.wav" "$WORK/data/tasks/$task/audio" || fail "uploaded bytes changed"
    expect_ok "$(form /merge "task_id=$task" file_name=talk.wav)"
    wait_finished "$task"
    expect_ok "$(form /getResult "task_id=$task")"
    [ ! -e "$WORK/data/tasks/$task/audio" ] || fail "the audio outlived its recognition"
    stop_service
    start_service
    expect_ok "$(form /getResult "task_id=$task")"
}

case_limits() {
    expect_refused "$(form /prepare file_len=$((2 * 1024 * 1024 * 1024 + 1)) file_name=a.wav \
        slice_num=$(slices_of $((2 * 1024 * 1024 * 1024 + 1))))" "2 GiB"
    expect_refused "$(form /prepare file_len=100 file_name=a.wav slice_num=2)" slice_num
    # Tasks abandoned before their merge hold no place among the 16 in flight.
    for _ in $(seq 17); do
        prepare 100 a.wav >/dev/null
    done
    stop_service
    start_service
    expect_ok "$(form /prepare file_len=100 file_name=a.wav slice_num=1)"
}

case_compressed_body() {
    # Small on the wire, 64 MiB once inflated: refused before anything reads it.
    head -c $((64 * 1024 * 1024)) /dev/zero | gzip -c >"$WORK/small.gz"
    local encoding reply
    for encoding in gzip deflate br; do
        reply=$(curl -sS -D "$WORK/headers" -H "Content-Encoding: $encoding" \
            -H 'Content-Type: application/x-www-form-urlencoded' \
            --data-binary @"$WORK/small.gz" "$API/prepare")
        expect_refused "$reply" compressed
        grep -qi '^Connection: close' "$WORK/headers" ||
            fail "a refused compressed body must close the connection"
    done
    expect_ok "$(form /prepare file_len=1 file_name=a.wav slice_num=1)"
}

case_init_config() {
    [[ $(stat -c %a "$WORK/config.json") == 600 ]] || fail "config is not mode 0600"
    [[ ${#SECRET} -eq 64 ]] || fail "secret key is not 32 bytes in hex"
    local before
    before=$(cat "$WORK/config.json")
    if "$SERVICE" --init "$WORK/config.json" 2>/dev/null; then
        fail "--init overwrote an existing config"
    fi
    [[ $(cat "$WORK/config.json") == "$before" ]] || fail "--init changed an existing config"
    ! grep -q "$SECRET" "$WORK/service.log" || fail "the secret key was logged"
}

case_damaged_task_folder() {
    local good bad
    good=$(prepare 100 good.wav)
    bad=$(prepare 100 bad.wav)
    stop_service
    jq '.bytes_received = -1' "$WORK/data/tasks/$bad/task.json" >"$WORK/edited.json"
    mv "$WORK/edited.json" "$WORK/data/tasks/$bad/task.json"
    mkdir "$WORK/data/tasks/0123abcd"
    : >"$WORK/data/tasks/$good/task.json.Ab12Cd"
    start_service --keep-days 1
    grep -q "^set aside task folder $bad" "$WORK/service.log" || fail "no line on the damaged folder"
    [[ -f $WORK/data/set-aside/$bad/task.json ]] || fail "the damaged folder was not set aside"
    [[ ! -e $WORK/data/tasks/0123abcd ]] || fail "a folder without task state was kept"
    [[ ! -e $WORK/data/tasks/$good/task.json.Ab12Cd ]] || fail "a stray file was kept"
    [[ $(stat -c %a "$WORK/data/tasks/$good") == 700 ]] || fail "a task folder is not private"
    expect_ok "$(form /getProgress "task_id=$good")"
    expect_refused "$(form /getProgress "task_id=$bad")" "unknown"
}

init_config
start_service
"case_$CASE"
echo "PASS: $CASE"
