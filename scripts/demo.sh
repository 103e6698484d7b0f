#!/usr/bin/env bash
# Installs what is missing, builds the server, and serves the bundled demo
# recordings on port 15100 until interrupted (Ctrl-C). Extra arguments go to
# the server (for example --port 15200).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target orvane_gui_backend orvane_probe orvane_make_webm
# The lidar and video recordings are generated, not kept in the repository.
generated=$root/demo/generated
if [ ! -f "$generated/lidar_pandar64.pcap" ] || [ "$root/demo/make_lidar_recordings.py" -nt "$generated/lidar_pandar64.pcap" ]; then
  python3 "$root/demo/make_lidar_recordings.py" --out "$generated"
fi
if [ ! -f "$generated/freespace_front.webm" ] || [ "$build/tools/orvane_make_webm" -nt "$generated/freespace_front.webm" ]; then
  "$build/tools/orvane_make_webm" "$generated/camera_front.webm" --codec vp8 --width 640 --height 360 --frames 250 --fps 25
  "$build/tools/orvane_make_webm" "$generated/freespace_front.webm" --codec vp9 --width 320 --height 180 --frames 100 --fps 10
fi
port=15100
args=("$@")
for i in "${!args[@]}"; do
  case ${args[$i]} in
    --port=*) port=${args[$i]#--port=} ;;
    --port) port=${args[$((i + 1))]:-$port} ;;
  esac
done
echo "Serving the demo on port $port."
echo "  Viewer: open http://localhost:$port/ in a browser (or http://<this machine's address>:$port/)"
echo "  Terminal: $build/probe/orvane_probe ws://127.0.0.1:$port radar:0 lidar:0 lidar:1 camera:0 freespace:0 entities localization"
exec "$build/app/orvane_gui_backend" "$root/demo/demo.cfg" "$@"
