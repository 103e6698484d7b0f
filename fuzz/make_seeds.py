#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/) from the
demo's generators and the formats' own layouts: a few small, valid inputs
per target, which libFuzzer then mutates. The MCAP seeds (corpus/mcap) are
small recordings of the project's own writer (zstd and uncompressed chunks,
and one cut short), and the JPEG seeds (corpus/jpeg) small files of
libjpeg-turbo's in each chroma subsampling, one progressive, are kept as
they are.

    python3 fuzz/make_seeds.py [--webm-tool build/tools/orvane_make_webm]
"""
import argparse
import math
import os
import struct
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "demo"))
import make_demo_recordings  # noqa: E402
import make_lidar_recordings  # noqa: E402


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def radar_packet(frame, position, expected, points, version=2):
    header = struct.pack(">HHIQHHHH", 1, version, frame, 1_700_000_000_000, position, expected, len(points), 2)
    stride = "ffffff" if version == 2 else "fffff"
    body = b"".join(struct.pack(">" + stride, *p[:len(stride)]) for p in points)
    return header + body + bytes(4 * len(points) if version == 1 else 0)


def entities_datagram(entities):
    # The tracker's layout, as the demo's sender writes it.
    body = struct.pack(">HH12xH2x", 1001, 1, len(entities))
    body += b"".join(struct.pack(">fffB3x", *e) for e in entities)
    return body.ljust(1464, b"\0")


def pcap(records):
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for t, port, payload in records:
        ip_length = 20 + 8 + len(payload)
        frame = (bytes(12) + b"\x08\x00" + struct.pack(">BBHHHBBH4s4s", 0x45, 0, ip_length, 0, 0, 64, 17, 0,
                                                        bytes([10, 0, 0, 2]), bytes([10, 0, 0, 1]))
                 + struct.pack(">HHHH", port, port, 8 + len(payload), 0) + payload)
        out += struct.pack("<IIII", 1_700_000_000 + int(t), int((t % 1) * 1e6), len(frame), len(frame)) + frame
    return out


def packed_cloud(points, stride=1):
    """A packed lidar cloud (docs/packed_clouds.md) of (x, y, z, intensity)
    points, its planes in a zstd frame of raw blocks."""
    count = len(points)
    q = [[round(c / 0.01) for c in p[:3]] for p in points]
    planes = bytearray(13 * count)
    for i, p in enumerate(points):
        for axis in range(3):
            d = q[i][axis] - (q[i - stride][axis] if i >= stride else 0)
            u = ((d << 1) ^ (d >> 31)) & 0xFFFFFFFF
            for b in range(4):
                planes[(4 * axis + b) * count + i] = (u >> (8 * b)) & 0xFF
        planes[12 * count + i] = p[3]
    frame = struct.pack("<IB", 0xFD2FB528, 0xA0) + struct.pack("<I", len(planes))
    blocks = [planes[at:at + 131072] for at in range(0, len(planes), 131072)] or [b""]
    for n, block in enumerate(blocks):
        header = (len(block) << 3) | (1 if n == len(blocks) - 1 else 0)
        frame += struct.pack("<I", header)[:3] + block
    return b"OPC\x01" + struct.pack("<IfHHI", count, 0.01, stride, 0, len(planes)) + frame


# Range header values: a name for each seed, and the value.
range_values = [
    ("suffix", b"bytes=-3"),
    ("open", b"bytes=4-"),
    ("unit-case", b"Bytes=1-2"),
    ("past-end", b"bytes=10-"),
    ("suffix-zero", b"bytes=-0"),
    ("huge", b"bytes=0-99999999999999999999999"),
    ("huge-first", b"bytes=99999999999999999999999-"),
    ("space", b"bytes= 0-1"),
    ("letters", b"bytes=abc-3"),
    ("sign", b"bytes=+1-2"),
    ("two-dashes", b"bytes=1-2-3"),
    ("bare-dash", b"bytes=-"),
    ("reversed", b"bytes=5-1"),
    ("several", b"bytes=0-1, 5-6"),
    ("other-unit", b"lines=1-2"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--webm-tool", help="the build's orvane_make_webm, for the WebM seeds")
    args = parser.parse_args()
    points = [(float(i), -1.0, 0.5, 2.0, 10.0, -3.0) for i in range(60)]
    write("radar_datagram", "frame", radar_packet(5, 0, 90, points))
    write("radar_datagram", "version1", radar_packet(6, 2, 3, points[:3], version=1))
    write("radar_datagram", "status", struct.pack(">HHI", 4, 2, 7) + bytes(32))

    write("entities_datagram", "three", entities_datagram([(15.0, 0.5, 2.0, 1), (-20, 3, -5, 2), (40, -3.5, 0, 7)]))
    write("entities_datagram", "empty", entities_datagram([]))

    rmc = make_demo_recordings.rmc_sentence(0)
    write("gnss_stream", "nmea", b"\x01" + rmc + make_demo_recordings.rmc_sentence(1).rstrip(b"\r\n") +
          make_demo_recordings.rmc_sentence(2))
    write("gnss_stream", "ubx", b"\x02" + make_demo_recordings.ubx_hnr_pvt(0) + make_demo_recordings.ubx(0x01, 0x07, bytes(92)))
    write("gnss_stream", "mixed", b"\x03" + rmc + b"\xd3\x00\x08\x4c\xe0\xb5\x62\x01\x07\xff\x10\x22\x33" +
          make_demo_recordings.ubx_hnr_pvt(1))

    with tempfile.TemporaryDirectory() as folder:
        make_lidar_recordings.velodyne(os.path.join(folder, "v.pcap"), 0.1, "vlp16-early", True)
        make_lidar_recordings.velodyne(os.path.join(folder, "h.pcap"), 0.1, "hdl32e", False)
        make_lidar_recordings.pandar(os.path.join(folder, "p.pcap"), 0.1)
        for name in ("v", "h", "p"):
            with open(os.path.join(folder, name + ".pcap"), "rb") as f:
                data = f.read()
            # Payloads of the first records, back to back.
            payloads, at = [], 24
            while at + 16 <= len(data) and len(payloads) < 4:
                stored = struct.unpack_from("<I", data, at + 8)[0]
                payload = data[at + 16 + 42:at + 16 + stored]
                if len(payload) in (1206, 1194):
                    payloads.append(payload)
                at += 16 + stored
            if name == "p":
                write("pandar", "single", b"\x00" + b"".join(payloads))
            else:
                write("velodyne", name, b"".join(payloads))
            write("pcap", name, data[:24 + 3 * (16 + 1248)])

    ncom = bytearray(72)
    ncom[0] = 0xE7
    ncom[62] = 0  # status channel 0: GPS time
    ncom[71] = sum(ncom[1:71]) & 0xFF  # the checksum the reader checks
    write("ncom", "packet", bytes(ncom) * 3)

    write("csv", "entities", b"Frame,Class,X Position (m),Y Position (m),Z Position (m),Velocity (m/s)\n"
                             b"10,1,1.5,-2,0.5,3\n10,2,2,3,0.5,4\n11,7,-1e3,0,0.5,0\n")
    write("csv", "columns", b"Velocity (m/s),Class,Frame\r\n1,2,3\r\n4,5,6\r\n")

    write("client_message", "config", bytes.fromhex("0c00000008000c0007000800080000000000000104000000"))
    # A camera subscription asking for H.264, its low layer kept (flatc -b from
    # {"message_type": "CameraFrame", "message": {"image": {"format": "h264", "layer": "low"}}}).
    write("client_message", "h264-low-layer", bytes.fromhex(
        "0c00000008000c000700080008000000000000060c0000000800080000000400080000001800000014000800"
        "060000000000000000000000000007001400000000000502"))
    # Client frames, masked, after a first byte that sets the read size:
    # a text message in two fragments with a ping between them, a binary
    # message with a 16-bit length, a close with its code and reason.
    def frame(first, payload, key=b"\x1f\x2e\x3d\x4c"):
        n = len(payload)
        length = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
        return bytes([first]) + length + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    write("ws_frames", "fragments", b"\x03" + frame(0x01, "h\u00e9".encode()) + frame(0x89, b"ping") +
          frame(0x80, "llo \u20ac".encode()))
    write("ws_frames", "binary", b"\x40" + frame(0x82, bytes(range(200))))
    write("ws_frames", "close", b"\xff" + frame(0x88, struct.pack(">H", 1000) + b"bye"))
    write("http_request", "get", b"GET /viewer.js?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    write("http_request", "upgrade", b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                                     b"\x82\x85\x00\x00\x00\x00hello\x88\x80\x00\x00\x00\x00")
    write("http_request", "range", b"GET /files/a.mcap HTTP/1.1\r\nHost: x\r\nRange: bytes=2-5\r\n\r\n")
    # Range values of every kind against the 10-byte a.mcap: valid, past the
    # end, and malformed (ignored: the whole file).
    for name, value in range_values:
        write("http_request", "range-" + name,
              b"GET /files/a.mcap HTTP/1.1\r\nHost: x\r\nRange: " + value + b"\r\n\r\n")
    # Origins: foreign, the server's own (an IPv6 literal), listed, on an upgrade.
    write("http_request", "origin-foreign",
          b"GET /files/a.mcap HTTP/1.1\r\nHost: 127.0.0.1:15100\r\nOrigin: https://evil.example\r\n\r\n")
    write("http_request", "origin-own",
          b"GET /files/a.mcap HTTP/1.1\r\nHost: [::1]:15100\r\nOrigin: http://[::1]:8080\r\n\r\n")
    write("http_request", "origin-upgrade",
          b"GET / HTTP/1.1\r\nHost: vehicle:15100\r\nOrigin: https://viewer.example:8443\r\nUpgrade: websocket\r\n"
          b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    # Access tokens, in the header and in the query.
    write("http_request", "token-header",
          b"GET /files/a.mcap HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer 0123456789abcdef-rec\r\n\r\n")
    write("http_request", "token-query", b"GET /files/a.mcap?token=0123456789abcdef-viewer HTTP/1.1\r\nHost: x\r\n\r\n")
    write("http_request", "post", b"POST /x HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  b"3\r\nabc\r\n0\r\n\r\n")

    # Foxglove clients' requests: the first byte says text (even) or binary.
    write("foxglove_message", "subscribe",
          b"\x00" + b'{"op":"subscribe","subscriptions":[{"id":0,"channelId":1},{"id":1,"channelId":9}]}')
    write("foxglove_message", "unsubscribe", b"\x02" + b'{"op":"unsubscribe","subscriptionIds":[0,1,7]}')
    write("foxglove_message", "unsupported", b"\x04" + b'{"op":"subscribeConnectionGraph"}')
    write("foxglove_message", "binary", b"\x01" + b"\x01\x05\x00\x00\x00payload")
    write("foxglove_message", "get-parameters", b"\x06" + b'{"op":"getParameters","parameterNames":["a"],"id":"x"}')
    write("foxglove_message", "set-parameters",
          b"\x08" + b'{"op":"setParameters","parameters":[{"name":"paused","value":true},'
                    b'{"name":"r","value":2.5,"type":"float64"},{"name":"s","value":"long_range"}],"id":"s"}')
    write("foxglove_message", "parameter-updates",
          b"\x0a" + b'{"op":"subscribeParameterUpdates","parameterNames":["paused","radar_range"]}')
    # Binary: a playback control request (op 3: command, speed, seeks, seek
    # time, id) and a service call (op 2: service, call, encoding, request).
    write("foxglove_message", "playback",
          b"\x03" + b"\x03\x01" + struct.pack("<fBQI", 1.5, 1, 1_700_000_000_000_000_000, 2) + b"id")
    write("foxglove_message", "service-call",
          b"\x05" + b"\x02" + struct.pack("<III", 1, 7, 4) + b"json" + b'{"label":"x"}')

    # Who may do what: an access file, and a request's token in its
    # Authorization header or its query (the first byte splits them).
    write("access", "file",
          b"\x00# tokens\nview 0123456789abcdef-viewer\nrecord 0123456789abcdef-rec # logger\n"
          b"control 0123456789abcdef-drv\n")
    write("access", "bearer", b"\x1dBearer 0123456789abcdef-viewer/?link=car")
    write("access", "query", b"\x00/?link=car&token=0123456789abcdef%2Bviewer&x=1")

    # What asks for a snapshot: a query, a label, a Range header.
    write("snapshot_request", "query", b"label=hard%20brake+now&x=1")
    write("snapshot_request", "label", "\u00e9t\u00e9 \u2014 brake".encode())
    write("snapshot_request", "range", b"bytes=10-99")
    for name, value in range_values:
        write("snapshot_request", "range-" + name, value)

    # Outside text on its way to a log record: the first byte is the bound.
    write("log_text", "forged_line", b"\xff" + b"x\n[2027-01-01] [error] FAKE\\x0A")
    write("log_text", "bad_utf8", b"\x40" + b"\xff\x80\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82")
    write("log_text", "cut", b"\x07" + "ab\u20ac\U0001f697c\u00e9".encode())

    write("packed_cloud", "empty", packed_cloud([]))
    write("packed_cloud", "one", packed_cloud([(1.5, -2.25, 0.3, 7)]))
    ring = [(r * math.cos(f * 0.157), r * math.sin(f * 0.157), (l - 8) * 0.2, l * 9)
            for f in range(40) for l, r in ((l, 5 + l * 0.5) for l in range(16))]
    write("packed_cloud", "ring", packed_cloud(ring, stride=16))

    if args.webm_tool:
        with tempfile.TemporaryDirectory() as folder:
            for name, options in (("vp8", ["--codec", "vp8", "--frames", "3", "--key-every", "2"]),
                                  ("vp9", ["--codec", "vp9", "--frames", "2", "--audio"])):
                path = os.path.join(folder, name + ".webm")
                subprocess.run([args.webm_tool, path, "--width", "32", "--height", "24", "--fps", "10"] + options,
                               check=True)
                with open(path, "rb") as f:
                    write("webm", name, f.read())


if __name__ == "__main__":
    main()
