# A second, independent client for our WebSocket server: runs a few frame cases and prints
# "ok <case>" or "fail <case> <why>" per case. Argument: the port.
import asyncio
import sys

import websockets


async def fragmented_utf8(uri):
    async with websockets.connect(uri) as ws:
        text = "a\u00e9b\u20acc"
        raw = text.encode()
        # Split inside the two-byte and inside the three-byte sequence.
        await ws.write_frame(False, 0x1, raw[:2])
        await ws.write_frame(False, 0x0, raw[2:6])
        await ws.write_frame(True, 0x0, raw[6:])
        return await ws.recv() == text


async def ping_between_fragments(uri):
    async with websockets.connect(uri) as ws:
        await ws.write_frame(False, 0x2, b"\x00\x01")
        pong = await ws.ping(b"between")
        await ws.write_frame(True, 0x0, b"\x02\x03")
        await asyncio.wait_for(pong, 5)
        return await ws.recv() == b"\x00\x01\x02\x03"


async def close_with_code(uri):
    ws = await websockets.connect(uri)
    await ws.close(code=4001, reason="bye")
    return ws.close_code == 4001


async def large_binary(uri):
    async with websockets.connect(uri, max_size=None) as ws:
        data = bytes(range(256)) * 4096
        await ws.send(data)
        return await ws.recv() == data


async def main(port):
    uri = "ws://127.0.0.1:%d/" % port
    cases = [fragmented_utf8, ping_between_fragments, close_with_code, large_binary]
    for case in cases:
        try:
            ok = await asyncio.wait_for(case(uri), 10)
            print(("ok " if ok else "fail ") + case.__name__, flush=True)
        except Exception as e:
            print("fail %s %r" % (case.__name__, e), flush=True)


asyncio.run(main(int(sys.argv[1])))
