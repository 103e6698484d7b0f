#!/usr/bin/env python3
"""Replays the UDP payloads of a pcap capture to 127.0.0.1 as the sensor sent
them: each to its destination port (or the port it is mapped to), spaced as
recorded, looping until interrupted.

    python3 demo/pcap_udp_replay.py demo/generated/lidar_vlp16.pcap --map 2368=2400 --map 8308=8400

Pair it with a server whose lidar_input is Velodyne@udp:2400:8400 (or
Velodyne@udp for the sensor's own ports 2368 and 8308, without --map).
"""
import argparse
import socket
import struct
import sys
import time


def frames(path):
    """(seconds, destination port, payload) of every IPv4/UDP frame."""
    with open(path, "rb") as f:
        header = f.read(24)
        if len(header) < 24:
            raise ValueError(f"{path}: not a pcap file")
        magic = header[:4]
        orders = {b"\xd4\xc3\xb2\xa1": ("<", 1e-6), b"\xa1\xb2\xc3\xd4": (">", 1e-6),
                  b"\x4d\x3c\xb2\xa1": ("<", 1e-9), b"\xa1\xb2\x3c\x4d": (">", 1e-9)}
        if magic not in orders:
            raise ValueError(f"{path}: not a pcap file (pcapng is not read)")
        order, unit = orders[magic]
        linktype = struct.unpack(order + "I", header[20:24])[0]
        if linktype != 1:
            raise ValueError(f"{path}: link type {linktype}, only Ethernet is read")
        while True:
            record = f.read(16)
            if len(record) < 16:
                return
            seconds, fraction, stored, _ = struct.unpack(order + "IIII", record)
            data = f.read(stored)
            if len(data) < stored:
                return
            offset = 14
            ethertype = struct.unpack(">H", data[12:14])[0] if len(data) >= 14 else 0
            if ethertype == 0x8100 and len(data) >= 18:
                ethertype, offset = struct.unpack(">H", data[16:18])[0], 18
            if ethertype != 0x0800 or len(data) < offset + 20:
                continue
            ihl = (data[offset] & 0x0F) * 4
            if data[offset + 9] != 17 or len(data) < offset + ihl + 8:
                continue
            udp = offset + ihl
            port, length = struct.unpack(">HH", data[udp + 2:udp + 6])
            payload = data[udp + 8:udp + length]
            yield seconds + fraction * unit, port, payload


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("capture", help="pcap file of the sensor's UDP traffic")
    parser.add_argument("--map", action="append", default=[], metavar="FROM=TO",
                        help="send what went to port FROM to port TO instead (repeatable)")
    parser.add_argument("--speed", type=float, default=1.0, help="replay speed (default 1: as recorded)")
    parser.add_argument("--loops", type=int, default=0, help="stop after this many passes (default: never)")
    args = parser.parse_args()
    try:
        ports = {int(a): int(b) for a, b in (m.split("=", 1) for m in args.map)}
        recorded = list(frames(args.capture))
    except (ValueError, OSError) as e:
        parser.error(str(e))
    if not recorded:
        parser.error(f"{args.capture} holds no UDP frames")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    first = recorded[0][0]
    try:
        passes = 0
        while not args.loops or passes < args.loops:
            start = time.monotonic()
            for t, port, payload in recorded:
                delay = start + (t - first) / args.speed - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                sock.sendto(payload, ("127.0.0.1", ports.get(port, port)))
            passes += 1
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
