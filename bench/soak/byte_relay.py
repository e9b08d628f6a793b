#!/usr/bin/env python3
"""A loopback relay that counts the bytes a client sends through it.

Usage: byte_relay.py LISTEN_PORT UPSTREAM_PORT COUNT_FILE

Each connection goes on to the upstream port as it is; while nothing listens
there the client's connection is closed at once, as a service that is down
hangs up. The bytes sent by clients are written to COUNT_FILE every second and
when the relay is told to stop (SIGTERM).
"""
import asyncio
import signal
import sys

PIECE = 1 << 16
COUNT_EVERY_SECONDS = 1.0

sent = 0


def write_count(path):
    with open(path, "w") as out:
        out.write(f"{sent}\n")


async def pipe(reader, writer, counted):
    global sent
    try:
        while True:
            data = await reader.read(PIECE)
            if not data:
                break
            if counted:
                sent += len(data)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            writer.close()
        except OSError:
            pass


async def relay(client_reader, client_writer, upstream_port):
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, up_writer, True),
                         pipe(up_reader, client_writer, False))


async def main(listen_port, upstream_port, count_file):
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, upstream_port), "127.0.0.1", listen_port)
    write_count(count_file)
    async with server:
        while not stop.is_set():
            try:
                await asyncio.wait_for(stop.wait(), COUNT_EVERY_SECONDS)
            except asyncio.TimeoutError:
                pass
            write_count(count_file)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]))
