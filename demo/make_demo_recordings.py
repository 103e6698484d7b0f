#!/usr/bin/env python3
"""Writes the demo's recordings: two radars on a car driving down a straight
road at 10 m/s, with guard rails on both sides, a car ahead pulling away, one
coming the other way and one following; and the tracker's entities for the
same scene (the three cars and a pedestrian on the verge); and the GNSS
receiver's log of the drive, due north at 10 m/s, with an
NMEA RMC sentence every second and a UBX HNR-PVT message between them. 10 s at
10 frames per second each.

Run from anywhere; the files land next to this script."""

import calendar
import math
import os
import random
import struct
import time

HEADER = "Frame,X Position (m),Y Position (m),Z Position (m),Velocity (m/s),SNR (dB)\n"
ENTITIES_HEADER = "Frame,Class,X Position (m),Y Position (m),Z Position (m),Velocity (m/s)\n"
# The tracker's class codes; the GUI gives them names.
CAR, PEDESTRIAN = 1, 2
FRAMES = 100
EGO_SPEED = 10.0


def front_points(t, rng):
    points = []
    # Guard rails every 4 m at y = +-4, seen from 2 to 60 m ahead.
    shift = (EGO_SPEED * t) % 4.0
    for side in (-4.0, 4.0):
        x = 4.0 - shift
        while x < 60.0:
            if x > 2.0:
                r = math.hypot(x, side)
                points.append((x, side, 0.4, -EGO_SPEED * x / r, 18 - r / 6))
            x += 4.0
    # A car ahead in our lane, pulling away at 2 m/s relative.
    lead = lead_car(t)
    for dy in (-0.8, 0.0, 0.8):
        points.append((lead, dy, 0.6, 2.0, 25 - lead / 8))
    # A car in the other lane coming towards us at 25 m/s closing speed.
    oncoming = oncoming_car(t)
    if 3.0 < oncoming < 70.0:
        for dx in (0.0, 1.5):
            points.append((oncoming + dx, 3.5, 0.7, -25.0, 22 - oncoming / 8))
    # Clutter, some of it below the default SNR threshold of 4.5.
    for _ in range(4):
        points.append((rng.uniform(3, 50), rng.uniform(-10, 10), rng.uniform(0, 2), rng.uniform(-1, 1),
                       rng.uniform(1, 7)))
    return points


def rear_points(t, rng):
    points = []
    shift = (EGO_SPEED * t) % 4.0
    for side in (-4.0, 4.0):
        x = -shift
        while x > -40.0:
            if x < -2.0:
                r = math.hypot(x, side)
                points.append((x, side, 0.4, EGO_SPEED * -x / r, 16 - r / 6))
            x -= 4.0
    # A car behind, slowly closing in.
    follower = following_car(t)
    for dy in (-0.7, 0.7):
        points.append((follower, dy, 0.6, -1.0, 21 + follower / 8))
    for _ in range(3):
        points.append((rng.uniform(-40, -3), rng.uniform(-10, 10), rng.uniform(0, 2), rng.uniform(-1, 1),
                       rng.uniform(1, 7)))
    return points


def lead_car(t):
    return 15.0 + 2.0 * t


def oncoming_car(t):
    return 80.0 - 25.0 * (t % 4.0)


def following_car(t):
    return -25.0 + 1.0 * t


def entities(t):
    """The tracked objects at time t: (class, x, y, z, velocity)."""
    objects = [(CAR, lead_car(t), 0.0, 0.0, 2.0), (CAR, following_car(t), 0.0, 0.0, -1.0)]
    if 3.0 < oncoming_car(t) < 70.0:
        objects.append((CAR, oncoming_car(t) + 0.75, 3.5, 0.0, -25.0))
    # A pedestrian standing on the verge 40 m ahead at the start, passed at 10 m/s.
    pedestrian = 40.0 - EGO_SPEED * t
    if -30.0 < pedestrian < 50.0:
        objects.append((PEDESTRIAN, pedestrian, 6.0, 0.0, -EGO_SPEED))
    return objects


def write_entities(name):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    with open(path, "w", newline="\n") as out:
        out.write(ENTITIES_HEADER)
        for frame in range(FRAMES):
            for c, x, y, z, v in entities(frame / 10.0):
                out.write(f"{frame},{c},{x:.2f},{y:.2f},{z:.2f},{v:.2f}\n")


START = (2026, 6, 16, 10, 20, 30)  # UTC
START_LATITUDE, START_LONGITUDE = 48.1550, 11.5840
METRES_PER_DEGREE_LATITUDE = 111320.0


def latitude_at(t):
    return START_LATITUDE + EGO_SPEED * t / METRES_PER_DEGREE_LATITUDE


def nmea_coordinate(value, degree_digits):
    degrees = int(abs(value))
    minutes = (abs(value) - degrees) * 60
    return f"{degrees:0{degree_digits}d}{minutes:07.4f}"


def rmc_sentence(t):
    stamp = calendar.timegm(START) + t
    y, mo, d, h, mi, s = time_fields(stamp)
    body = (f"GPRMC,{h:02d}{mi:02d}{s:02d}.00,A,{nmea_coordinate(latitude_at(t), 2)},N,"
            f"{nmea_coordinate(START_LONGITUDE, 3)},E,19.4,0.0,{d:02d}{mo:02d}{y % 100:02d},,,A")
    checksum = 0
    for c in body.encode():
        checksum ^= c
    return f"${body}*{checksum:02X}\r\n".encode()


def time_fields(stamp):
    tm = time.gmtime(stamp)
    return tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec


def ubx(message_class, message_id, payload):
    """A UBX message: sync bytes, class, id, length, payload and the Fletcher
    checksum over class to payload."""
    message = struct.pack("<BBH", message_class, message_id, len(payload)) + bytes(payload)
    a = b = 0
    for byte in message:
        a = (a + byte) & 0xFF
        b = (b + a) & 0xFF
    return b"\xb5\x62" + message + bytes([a, b])


def ubx_hnr_pvt(t):
    stamp = calendar.timegm(START) + int(t)
    y, mo, d, h, mi, s = time_fields(stamp)
    nanoseconds = int(round((t - int(t)) * 1e9))
    payload = bytearray(72)
    struct.pack_into("<HBBBBBBi", payload, 4, y, mo, d, h, mi, s, 0x07, nanoseconds)
    payload[16], payload[17] = 3, 0x01  # 3D fix, fix OK
    struct.pack_into("<ii", payload, 20, round(START_LONGITUDE * 1e7), round(latitude_at(t) * 1e7))
    return ubx(0x28, 0x00, payload)


def write_gnss(name):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    with open(path, "wb") as out:
        for second in range(11):
            out.write(rmc_sentence(second))
            if second < 10:
                out.write(ubx_hnr_pvt(second + 0.5))


def write(name, make_points, seed):
    rng = random.Random(seed)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    with open(path, "w", newline="\n") as out:
        out.write(HEADER)
        for frame in range(FRAMES):
            for x, y, z, v, snr in make_points(frame / 10.0, rng):
                out.write(f"{frame},{x:.2f},{y:.2f},{z:.2f},{v:.2f},{snr:.1f}\n")


if __name__ == "__main__":
    write("radar_front.csv", front_points, 1)
    write("radar_rear.csv", rear_points, 2)
    write_entities("entities.csv")
    write_gnss("gnss.log")
