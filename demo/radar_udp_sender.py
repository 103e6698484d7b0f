#!/usr/bin/env python3
"""Plays a radar CSV recording as a live radar would: each frame becomes
point-cloud packets (protocol version 2, at most 60 points each) sent over UDP
to 127.0.0.1, ten frames a second, looping until interrupted.

    python3 demo/radar_udp_sender.py demo/radar_front.csv --port 7769 --position 0

Pair it with a server whose radar_input is udp@7769 (see the README).
"""
import csv
import itertools
import math
import struct
import time

import udp_player

HEADER = struct.Struct(">HHIQHHHH")
POINT = struct.Struct(">6f")
MAX_POINTS = 60


def read_frames(path):
    frames = []
    with open(path, newline="") as f:
        for frame, rows in itertools.groupby(csv.DictReader(f), key=lambda r: int(r["Frame"])):
            frames.append([
                (float(r["X Position (m)"]), float(r["Y Position (m)"]), float(r["Z Position (m)"]),
                 float(r["Velocity (m/s)"]), float(r["SNR (dB)"]), math.nan)
                for r in rows])
    return frames


def packets(frame_index, points, position, mode):
    chunks = [points[i:i + MAX_POINTS] for i in range(0, len(points), MAX_POINTS)] or [[]]
    stamp = time.time_ns() // 1000
    for chunk in chunks:
        header = HEADER.pack(1, 2, frame_index & 0xFFFFFFFF, stamp, position, len(points), len(chunk), mode)
        yield header + b"".join(POINT.pack(*p) for p in chunk)


def main():
    parser = udp_player.parser_for(__doc__, "radar", 7769)
    parser.add_argument("--position", type=int, default=0, help="radar position id, 0 to 4 (default 0)")
    parser.add_argument("--mode", type=int, default=2, help="radar mode, 0 to 3 (default 2, long range)")
    args = parser.parse_args()

    frames = read_frames(args.recording)
    if not frames:
        parser.error(f"{args.recording} holds no frames")
    udp_player.play(frames, lambda index, frame: packets(index, frame, args.position, args.mode), args.port,
                    args.rate, args.count)


if __name__ == "__main__":
    main()
