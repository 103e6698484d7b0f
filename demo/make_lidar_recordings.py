#!/usr/bin/env python3
"""Writes the demo's lidar recordings as pcap captures of the sensors' UDP
streams: a Velodyne on the roof (a VLP-16 unless --velodyne-model names
another) and a Pandar64 on the front bumper of the car of the radar demo, 10
turns a second. The scene: the road as a plane,
continuous guard rails 4 m to either side, the car ahead pulling away, the car
coming the other way and the car following, as boxes moving like the radar
demo's. The resolution is coarser than a real sensor's, to keep the files
small.

    python3 demo/make_lidar_recordings.py [--out DIR] [--seconds S]
        [--velodyne-model vlp16|vlp16-early|hdl32e|vlp32c] [--dual]

The Velodyne capture is lidar_vlp16.pcap for a VLP-16 in single return, and
lidar_<model>[_dual].pcap otherwise. "vlp16-early" is a VLP-16 whose
firmware stamps the HDL-32E's product byte. Each packet's timestamp follows
the model's firing timing, as the sensor's clock does.
"""
import argparse
import math
import os
import struct

import make_demo_recordings

RAIL_Y, RAIL_HEIGHT = 4.0, 0.8  # metres from the car's centre line; above the road
MAX_RANGE = 100.0

VLP16_VERTICAL = [-15, 1, -13, 3, -11, 5, -9, 7, -7, 9, -5, 11, -3, 13, -1, 15]
HDL32E_VERTICAL = [
    -30.67, -9.33, -29.33, -8.00, -28.00, -6.67, -26.67, -5.33, -25.33, -4.00, -24.00, -2.67, -22.67, -1.33, -21.33,
    0.00, -20.00, 1.33, -18.67, 2.67, -17.33, 4.00, -16.00, 5.33, -14.67, 6.67, -13.33, 8.00, -12.00, 9.33, -10.67,
    10.67]
VLP32C_VERTICAL = [
    -25, -1, -1.667, -15.639, -11.31, 0, -0.667, -8.843, -7.254, 0.333, -0.333, -6.148, -5.333, 1.333, 0.667, -4,
    -4.667, 1.667, 1, -3.667, -3.333, 3.333, 2.333, -2.667, -3, 7, 4.667, -2.333, -2, 15, 10.333, -1.333]
VLP32C_ROTATION = [
    -1.4, 4.2, -1.4, 1.4, -1.4, 1.4, -4.2, 1.4, -1.4, 4.2, -1.4, 1.4, -4.2, 1.4, -4.2, 1.4,
    -1.4, 4.2, -1.4, 4.2, -4.2, 1.4, -1.4, 1.4, -1.4, 1.4, -1.4, 4.2, -4.2, 1.4, -1.4, 1.4]

# Per model: product byte, microseconds a firing block lasts, distance unit
# (m), and per record k of a block: (laser's vertical angle, its azimuth
# correction, share of the block's azimuth step before it fires).
VELODYNE_MODELS = {
    "vlp16": (0x22, 110.592, 0.002,
              [(VLP16_VERTICAL[k % 16], 0.0, ((k // 16) * 55.296 + (k % 16) * 2.304) / 110.592) for k in range(32)]),
    "hdl32e": (0x21, 46.08, 0.002, [(HDL32E_VERTICAL[k], 0.0, k * 1.152 / 46.08) for k in range(32)]),
    "vlp32c": (0x28, 55.296, 0.004,
               [(VLP32C_VERTICAL[k], VLP32C_ROTATION[k], (k // 2) * 2.304 / 55.296) for k in range(32)]),
}
VELODYNE_MODELS["vlp16-early"] = (0x21,) + VELODYNE_MODELS["vlp16"][1:]
PANDAR_ELEVATION = [
    14.882, 11.032, 8.059, 5.057, 3.040, 2.028, 1.860, 1.688, 1.522, 1.351, 1.184, 1.013, 0.846, 0.675, 0.508,
    0.337, 0.169, 0.000, -0.169, -0.337, -0.508, -0.675, -0.845, -1.013, -1.184, -1.351, -1.522, -1.688, -1.860,
    -2.028, -2.198, -2.365, -2.536, -2.700, -2.873, -3.040, -3.210, -3.375, -3.548, -3.712, -3.884, -4.050,
    -4.221, -4.385, -4.558, -4.720, -4.892, -5.057, -5.229, -5.391, -5.565, -5.726, -5.898, -6.061, -7.063,
    -8.059, -9.060, -9.885, -11.032, -12.006, -12.974, -13.930, -18.889, -24.897]


def pandar_offset(channel):
    cycle = [1.042, 3.125, 5.208, -5.208, -3.125, -1.042]
    return -1.042 if channel < 6 or channel >= 54 else cycle[(channel - 6) % 6]


def cars(t, height):
    """Boxes (x0, x1, y0, y1, z0, z1) in the vehicle frame (forward, left,
    up) relative to a sensor `height` metres above the road."""
    lead = 15.0 + 2.0 * t
    oncoming = 80.0 - 25.0 * (t % 4.0)
    follower = -25.0 + 1.0 * t
    z0, z1 = -height, -height + 1.5
    boxes = [(lead, lead + 4.5, -0.9, 0.9, z0, z1), (follower - 4.5, follower, -0.9, 0.9, z0, z1)]
    if 3.0 < oncoming < 70.0:
        boxes.append((oncoming, oncoming + 4.5, 2.6, 4.4 - 0.5, z0, z1))
    return boxes


def ray_box(d, box):
    near, far = 0.0, MAX_RANGE
    for axis in range(3):
        lo, hi = box[2 * axis], box[2 * axis + 1]
        if abs(d[axis]) < 1e-12:
            if not lo <= 0.0 <= hi:
                return None
            continue
        t0, t1 = lo / d[axis], hi / d[axis]
        if t0 > t1:
            t0, t1 = t1, t0
        near, far = max(near, t0), min(far, t1)
        if near > far:
            return None
    return near if near > 0 else None


def static_range(d, height):
    """Range to the road or the rails along the unit direction d."""
    best = None
    if d[2] < -1e-6:
        best = (-height) / d[2]
    if abs(d[1]) > 1e-6:
        t = (RAIL_Y if d[1] > 0 else -RAIL_Y) / d[1]
        if t > 0 and d[2] * t <= RAIL_HEIGHT - height and (best is None or t < best):
            best = t
    return best if best is not None and best < MAX_RANGE else None


def scan(directions, t, height):
    """Ranges (metres, or None) for every direction at time t."""
    boxes = cars(t, height)
    ranges = []
    for d, base in directions:
        r = base
        for box in boxes:
            hit = ray_box(d, box)
            if hit is not None and (r is None or hit < r):
                r = hit
        ranges.append(r)
    return ranges


def direction(azimuth_deg, elevation_deg):
    # Sensor frame: y forward at azimuth 0, clockwise, x right; as the
    # vehicle frame (forward, left, up).
    a, w = math.radians(azimuth_deg), math.radians(elevation_deg)
    return (math.cos(w) * math.cos(a), -math.cos(w) * math.sin(a), math.sin(w))


class Pcap:
    def __init__(self, path):
        self.out = open(path, "wb")
        self.out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))

    def udp(self, t, payload, port):
        ip_length = 20 + 8 + len(payload)
        frame = (b"\xff" * 6 + b"\x60\x76\x88\x00\x00\x00" + b"\x08\x00"
                 + struct.pack(">BBHHHBBH4s4s", 0x45, 0, ip_length, 0, 0x4000, 64, 17, 0,
                               bytes([192, 168, 1, 201]), bytes([255, 255, 255, 255]))
                 + struct.pack(">HHHH", port, port, 8 + len(payload), 0) + payload)
        seconds = int(t)
        self.out.write(struct.pack("<IIII", 1_700_000_000 + seconds, int((t - seconds) * 1e6), len(frame), len(frame)))
        self.out.write(frame)

    def close(self):
        self.out.close()


def velodyne(path, seconds, model="vlp16", dual=False):
    product, block_us, unit, records = VELODYNE_MODELS[model]
    height = 1.8
    block_gap = 2.0  # degrees between firing blocks, far coarser than a real sensor's
    blocks_per_turn = int(360 / block_gap)
    per_packet = 6 if dual else 12  # firing blocks a packet; dual return sends each twice
    directions = {}
    for block in range(blocks_per_turn):
        for k, (vertical, rotation, share) in enumerate(records):
            az = (block * block_gap + share * block_gap - rotation) % 360
            d = direction(az, vertical)
            directions[(block, k)] = (d, static_range(d, height))
    keys = sorted(directions)
    pcap = Pcap(path)
    turns = int(seconds * 10)
    for turn in range(turns + 1):
        t0 = turn * 0.1
        ranges = dict(zip(keys, scan([directions[k] for k in keys], t0, height)))
        for first in range(0, blocks_per_turn, per_packet):
            body = b""
            for block in range(first, first + per_packet):
                b = block % blocks_per_turn
                firing = b"\xff\xee" + struct.pack("<H", int(round(b * block_gap * 100)) % 36000)
                for k in range(32):
                    r = ranges[(b, k)]
                    raw = 0 if r is None else min(65535, int(round(r / unit)))
                    reflect = 0 if r is None else (90 if abs(directions[(b, k)][0][2] * r + height) > 0.05 else 20)
                    firing += struct.pack("<HB", raw, reflect)
                # Dual return: the last and the strongest return, here one and the same.
                body += firing * (2 if dual else 1)
            t = t0 + 0.1 * first / blocks_per_turn
            # The sensor's clock: microseconds past the hour, at the model's firing rate.
            sensor_us = int(round((turn * blocks_per_turn + first) * block_us)) % 3_600_000_000
            body += struct.pack("<IBB", sensor_us, 0x39 if dual else 0x37, product)
            pcap.udp(t, body, 2368)
        if turn % 10 == 0:
            # The GNSS receiver on the roof feeds the lidar's position packets.
            sentence = make_demo_recordings.rmc_sentence(turn // 10)
            pcap.udp(t0, bytes(206) + sentence + bytes(512 - 206 - len(sentence)), 8308)
    pcap.close()


def pandar(path, seconds):
    height = 0.6
    block_gap = 2.4
    blocks_per_turn = int(360 / block_gap)
    directions = [(b, c) for b in range(blocks_per_turn) for c in range(64)]
    rays = []
    for b, c in directions:
        d = direction(b * block_gap + pandar_offset(c), PANDAR_ELEVATION[c])
        rays.append((d, static_range(d, height)))
    pcap = Pcap(path)
    turns = int(seconds * 10)
    for turn in range(turns + 1):
        t0 = turn * 0.1
        ranges = scan(rays, t0, height)
        for first in range(0, blocks_per_turn, 6):
            body = bytes([0xEE, 0xFF, 64, 6, 0, 4, 0, 0])
            for b in range(first, first + 6):
                body += struct.pack("<H", int(round(b * block_gap * 100)) % 36000)
                for c in range(64):
                    r = ranges[b * 64 + c]
                    raw = 0 if r is None else min(65535, int(round(r / 0.004)))
                    body += struct.pack("<HB", raw, 0 if r is None else 60)
            t = t0 + 0.1 * first / blocks_per_turn
            us = int(round(t * 1e6))
            second = 30 + us // 1_000_000
            body += bytes(5) + b"\x00" + bytes(2) + struct.pack("<HIBB", 600, us % 1_000_000, 0x37, 0x42)
            body += bytes([26, 6, 16, 10, 20, second])
            pcap.udp(t, body, 2368)
    pcap.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--out", default=os.path.join(here, "generated"), help="folder for the files")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each recording (default 10)")
    parser.add_argument("--velodyne-model", choices=sorted(VELODYNE_MODELS), default="vlp16",
                        help="the Velodyne model (default vlp16)")
    parser.add_argument("--dual", action="store_true", help="the Velodyne in dual return")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    name = "vlp16" if args.velodyne_model == "vlp16" and not args.dual else \
        args.velodyne_model + ("_dual" if args.dual else "")
    velodyne(os.path.join(args.out, "lidar_%s.pcap" % name), args.seconds, args.velodyne_model, args.dual)
    pandar(os.path.join(args.out, "lidar_pandar64.pcap"), args.seconds)


if __name__ == "__main__":
    main()
