#!/usr/bin/env python3
"""Repeats a lidar's pcap capture into a longer one: each copy's packet times
are moved on by the capture's length (its last packet's time less its
first's, plus one mean packet gap), so a capture of a few turns becomes a
drive of many, with times that only go forward. The times the lidars write
into their packets move on with them (a Pandar64's tail date and
microseconds, a Velodyne's microseconds past the hour), and with --turn D
each copy is turned D degrees further than the one before (every block's
azimuth), as if the vehicle turned: then no two copies' clouds are the same
bytes, and a client's clouds can be told apart. A changed datagram's UDP
checksum is set to 0 (none).

  repeat_capture.py IN OUT [--seconds S] [--turn D]
"""
import argparse
import calendar
import struct
import sys
import time as clock


def read_records(data):
    if len(data) < 24:
        raise ValueError("not a pcap file: shorter than its global header")
    magic = data[:4]
    formats = {b"\xd4\xc3\xb2\xa1": ("<", 1e-6), b"\xa1\xb2\xc3\xd4": (">", 1e-6),
               b"\x4d\x3c\xb2\xa1": ("<", 1e-9), b"\xa1\xb2\x3c\x4d": (">", 1e-9)}
    if magic not in formats:
        raise ValueError("not a pcap file: unknown magic " + magic.hex())
    order, unit = formats[magic]
    records, at = [], 24
    while at + 16 <= len(data):
        seconds, fraction, stored, original = struct.unpack(order + "IIII", data[at:at + 16])
        if at + 16 + stored > len(data):
            break  # a record cut short at the end of the file: left out
        records.append((seconds + fraction * unit, data[at + 16:at + 16 + stored], original))
        at += 16 + stored
    return data[:24], order, unit, records


def udp_payload(frame):
    """The offset and length of an Ethernet/IPv4/UDP frame's payload, and
    the offset of its UDP checksum; None for any other frame."""
    at = 12
    ethertype = struct.unpack(">H", frame[at:at + 2])[0] if len(frame) >= 14 else 0
    while ethertype == 0x8100 and len(frame) >= at + 6:  # VLAN tags
        at += 4
        ethertype = struct.unpack(">H", frame[at:at + 2])[0]
    at += 2
    if ethertype != 0x0800 or len(frame) < at + 20 or frame[at + 9] != 17:
        return None
    udp = at + (frame[at] & 0x0F) * 4
    if len(frame) < udp + 8:
        return None
    length = struct.unpack(">H", frame[udp + 4:udp + 6])[0] - 8
    if length < 0 or udp + 8 + length > len(frame):
        return None
    return udp + 8, length, udp + 6


def move_pandar(payload, seconds, turn):
    """A Pandar64 point cloud datagram, its time moved on and turned."""
    year_base = 1900 if payload[1188] >= 100 else 2000
    y, mo, d, h, mi, se = payload[1188:1194]
    whole = calendar.timegm((year_base + y, mo, d, h, mi, se, 0, 0, 0))
    micro = struct.unpack("<I", payload[1182:1186])[0]
    total = round((whole + micro * 1e-6 + seconds) * 1e6)
    whole, micro = divmod(total, 1000000)
    t = clock.gmtime(whole)
    payload[1188:1194] = bytes([t.tm_year - year_base, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec])
    payload[1182:1186] = struct.pack("<I", micro)
    for block in range(6):
        at = 8 + 194 * block
        azimuth = struct.unpack("<H", payload[at:at + 2])[0]
        payload[at:at + 2] = struct.pack("<H", (azimuth + turn) % 36000)


def move_velodyne(payload, seconds, turn):
    """A Velodyne data datagram, its time moved on and turned."""
    micro = struct.unpack("<I", payload[1200:1204])[0]
    payload[1200:1204] = struct.pack("<I", (micro + round(seconds * 1e6)) % 3600000000)
    for block in range(12):
        at = 100 * block
        if payload[at:at + 2] != b"\xff\xee":
            continue
        azimuth = struct.unpack("<H", payload[at + 2:at + 4])[0]
        payload[at + 2:at + 4] = struct.pack("<H", (azimuth + turn) % 36000)


def moved(frame, seconds, turn):
    """The frame with the lidar's own time in it moved on by `seconds` and its
    azimuths by `turn` hundredths of a degree; other frames as they are."""
    where = udp_payload(frame)
    if not where:
        return frame
    start, length, checksum = where
    payload = bytearray(frame[start:start + length])
    if length in (1194, 1198) and payload[:2] == b"\xee\xff":
        move_pandar(payload, seconds, turn)
    elif length == 1206:
        move_velodyne(payload, seconds, turn)
    else:
        return frame
    out = bytearray(frame)
    out[start:start + length] = payload
    out[checksum:checksum + 2] = b"\x00\x00"
    return bytes(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("input")
    parser.add_argument("output")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of the capture written (10)")
    parser.add_argument("--turn", type=float, default=0.0, help="degrees each copy turns past the one before (0)")
    options = parser.parse_args()
    with open(options.input, "rb") as f:
        header, order, unit, records = read_records(f.read())
    if len(records) < 2:
        sys.exit(options.input + ": fewer than two whole packets")
    first, last = records[0][0], records[-1][0]
    length = (last - first) * len(records) / (len(records) - 1)
    if length <= 0:
        sys.exit(options.input + ": its packets all have one time")
    copies = max(1, int(round(options.seconds / length)))
    scale = round(1 / unit)
    with open(options.output, "wb") as out:
        out.write(header)
        for copy in range(copies):
            turn = round(copy * options.turn * 100) % 36000
            for time, frame, original in records:
                if copy or turn:
                    frame = moved(frame, copy * length, turn)
                ticks = round((time + copy * length) * scale)
                out.write(struct.pack(order + "IIII", ticks // scale, ticks % scale, len(frame), original))
                out.write(frame)
    print("%s: %d copies of %.3f s, %d packets" % (options.output, copies, length, copies * len(records)))


if __name__ == "__main__":
    main()
