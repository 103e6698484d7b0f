#!/usr/bin/env python3
"""A client on Python's `websockets`, as a user's script would be: it asks
the server for its Config, pings it, closes cleanly, and sends a message
over the server's limit on a second connection. Prints one line per check;
exits 77 when `websockets` is not installed.

    ws_python_client.py PORT CONFIG_REQUEST_HEX
"""
import asyncio
import sys

try:
    import websockets
except ImportError:
    sys.exit(77)


async def main(port, request):
    url = f"ws://127.0.0.1:{port}/"
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send(request)
        reply = await asyncio.wait_for(ws.recv(), 10)
        print("reply", type(reply).__name__, len(reply))
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)
        print("pong")
    print("closed", ws.close_code)
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send(b"\0" * 70000)
        try:
            await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed:
            pass
    print("too big", ws.close_code)


asyncio.run(main(int(sys.argv[1]), bytes.fromhex(sys.argv[2])))
