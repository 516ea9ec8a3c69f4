#!/usr/bin/env bash
# Installs the Debian 12 packages the app and its tests need (only the missing ones).
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache clang-format libgtest-dev
  qt6-base-dev qt6-declarative-dev qt6-svg-dev qt6-websockets-dev qt6-httpserver-dev
  qcoro-qt6-dev nlohmann-json3-dev libsqlite3-dev qtkeychain-qt6-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-window qml6-module-qtquick-layouts qml6-module-qtqml-workerscript
  qml6-module-qtquick-dialogs
  fonts-noto-cjk xvfb xauth qt6-image-formats-plugins
  qt6-qpa-plugins libgl1-mesa-dri libglx-mesa0 libegl-mesa0 libxcb-cursor0
  pkg-config libxcb1-dev libxcb-keysyms1-dev xdotool
)

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
