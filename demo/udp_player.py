"""Shared by the demo senders: the common options and the paced loop that
plays a recording's frames over UDP to 127.0.0.1, looping until interrupted."""
import argparse
import itertools
import socket
import time


def parser_for(description, what, default_port):
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("recording", help=f"{what} CSV recording (forward, left, up axes)")
    parser.add_argument("--port", type=int, default=default_port,
                        help=f"the server's {what} UDP port (default {default_port})")
    parser.add_argument("--rate", type=float, default=10.0, help="frames a second (default 10)")
    parser.add_argument("--count", type=int, default=0, help="stop after this many frames (default: never)")
    return parser


def play(frames, datagrams_of, port, rate, count):
    """Sends datagrams_of(index, frame) for frame 1, 2, ... (cycling through
    `frames`) at `rate` frames a second; stops after `count` frames if set."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    destination = ("127.0.0.1", port)
    period = 1.0 / rate
    due = time.monotonic()
    try:
        for index in itertools.count(1):
            for datagram in datagrams_of(index, frames[(index - 1) % len(frames)]):
                sock.sendto(datagram, destination)
            if count and index >= count:
                break
            due += period
            time.sleep(max(0.0, due - time.monotonic()))
    except KeyboardInterrupt:
        pass
