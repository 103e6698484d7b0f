#!/usr/bin/env python3
"""Plays an entities CSV recording as a tracker would: each frame becomes one
1464-byte entities datagram (packet type 1001, version 1, at most 90 entities)
sent over UDP to 127.0.0.1, ten frames a second, looping until interrupted.

    python3 demo/entities_udp_sender.py demo/entities.csv --port 7775

Pair it with a server whose entities_input is udp (or udp@7775).
"""
import csv
import itertools
import struct
import sys

import udp_player

DATAGRAM_SIZE = 1464
MAX_ENTITIES = 90
HEADER = struct.Struct(">HH12xH2x")
RECORD = struct.Struct(">fffB3x")


def read_frames(path):
    frames = []
    with open(path, newline="") as f:
        rows = csv.DictReader(f, skipinitialspace=True)
        for _, group in itertools.groupby(rows, key=lambda r: int(r.get("Frame") or 0)):
            frames.append([(float(r.get("X Position (m)") or 0), float(r.get("Y Position (m)") or 0),
                            float(r.get("Velocity (m/s)") or 0), int(r.get("Class") or 0)) for r in group])
    return frames


def datagram(entities):
    body = HEADER.pack(1001, 1, len(entities)) + b"".join(RECORD.pack(*e) for e in entities)
    return body.ljust(DATAGRAM_SIZE, b"\0")


def main():
    parser = udp_player.parser_for(__doc__, "entities", 7775)
    args = parser.parse_args()

    frames = read_frames(args.recording)
    if not frames:
        parser.error(f"{args.recording} holds no frames")
    if any(len(f) > MAX_ENTITIES for f in frames):
        print(f"frames with more than {MAX_ENTITIES} entities are cut to {MAX_ENTITIES}", file=sys.stderr)
    udp_player.play(frames, lambda index, frame: [datagram(frame[:MAX_ENTITIES])], args.port, args.rate, args.count)


if __name__ == "__main__":
    main()
