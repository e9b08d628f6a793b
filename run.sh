#!/usr/bin/env bash
# Installs what is missing, builds into build/, starts the local transcription
# service and opens Ruvasto against it; closing the window stops the service.
set -euo pipefail

root=$(cd "$(dirname "$0")" && pwd)
build="$root/build"
listen=127.0.0.1:8765
# The service's own default folder: XDG_DATA_HOME when absolute, else ~/.local/share.
data_home=${XDG_DATA_HOME:-}
[[ $data_home == /* ]] || data_home="$HOME/.local/share"
service_home="$data_home/ruvasto-service"
config="$service_home/config.json"
service_log="$service_home/service.log"

"$root/scripts/install-deps.sh"
# A build folder moved or copied along with the checkout still names the place
# it was configured for, and CMake refuses to reuse it.
fresh=()
cache="$build/CMakeCache.txt"
if [[ -f $cache ]]; then
    configured_source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
    configured_build=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
    if [[ $configured_source != "$root" || $configured_build != "$build" ]]; then
        echo "run.sh: $build was configured for $configured_source; configuring it afresh"
        fresh=(--fresh)
    fi
fi
# test.sh builds build/ with the same type, so that neither rebuilds everything after the other.
cmake "${fresh[@]}" -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target ruvasto ruvasto-service ruvasto-cli -j "$(nproc)"

[[ -f $config ]] || "$build/ruvasto-service" --init "$config"

if (exec 3<>"/dev/tcp/${listen%:*}/${listen#*:}") 2>/dev/null; then
    echo "run.sh: something already listens on $listen; stop it first" >&2
    exit 1
fi

mkdir -p "$service_home"
"$build/ruvasto-service" --config "$config" --listen "$listen" >"$service_log" 2>&1 &
service_pid=$!
stop_service() {
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
}
trap stop_service EXIT

# Loading the recognition models takes a moment; the window needs the service up.
until grep -q '^listening on ' "$service_log" 2>/dev/null; do
    if ! kill -0 "$service_pid" 2>/dev/null; then
        echo "run.sh: ruvasto-service did not start:" >&2
        cat "$service_log" >&2
        exit 1
    fi
    sleep 0.2
done
echo "ruvasto-service is up on $listen (log: $service_log)"

# Credentials the page has saved before are the user's own; never overwrite them.
if [[ ! -e result.txt ]]; then
    install -m 600 "$config" result.txt
    echo "wrote result.txt with the local service's credentials"
fi

"$build/ruvasto"
