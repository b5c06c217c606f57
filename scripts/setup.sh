#!/bin/sh
# Installs the Debian packages the project builds, tests and runs with.
# Idempotent: when every package is present it only checks and returns.
set -eu

PKGS="build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev lld
libgtest-dev libgmock-dev googletest libbenchmark-dev
libsqlite3-dev sqlite3 libssl-dev openssl zlib1g-dev libjpeg62-turbo-dev libpng-dev libgd-dev
python3 curl libxml2-utils gzip ffmpeg dcraw iproute2 ccache python3-feedparser wget
imagemagick python3-pil libimage-exiftool-perl libvips-tools python3-mutagen
unzip p7zip-full libarchive-tools strace systemd chromium
libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth xdotool x11-apps x11-utils dbus-x11 trayer
tesseract-ocr tesseract-ocr-eng python3-gi gir1.2-gupnp-1.6 gir1.2-gupnp-av-1.0"
# The web UI tests drive Debian's chromium from node; a node already on PATH (with its npm) will do.
command -v node >/dev/null 2>&1 || PKGS="$PKGS nodejs npm"

# One query for every package (one per package takes a second each on a slow disk).
count=$(echo $PKGS | wc -w)
echo "setup: checking that the $count Debian packages the build and the tests use are installed"
# shellcheck disable=SC2086
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' $PKGS 2>/dev/null |
    sed -n 's/^\([^ ]*\) install ok installed$/\1/p' | tr '\n' ' ') "
missing=""
for p in $PKGS; do
    case "$installed" in *" $p "*) ;; *) missing="$missing $p" ;; esac
done

if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing
else
    echo "setup: all packages present"
fi
