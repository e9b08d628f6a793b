#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Idempotent: skips apt when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates curl openssl
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libcpp-httplib-dev libmicrohttpd-dev
  libzip-dev python3-docx
  libgtest-dev libgmock-dev clang-format clang-tidy
  libwxgtk3.2-dev libwxgtk-webview3.2-dev wx3.2-i18n libwebkit2gtk-4.0-dev libgtk-3-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ffmpeg
  libpocketsphinx-dev pocketsphinx-en-us pocketsphinx pocketsphinx-testdata
  xvfb xauth openbox xdotool x11-utils imagemagick fonts-noto-cjk
  dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0
  chromium espeak-ng sox jq dosfstools fusefat
  dpkg-dev lintian desktop-file-utils appstream librsvg2-bin man-db python3
)
# A machine may carry its own Node.js; Debian's npm conflicts with it.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
