#!/usr/bin/env python3
"""A loopback relay that counts the bytes a client sends through it.

Usage: byte_relay.py LISTEN_PORT UPSTREAM_PORT COUNT_FILE [MIB_PER_SECOND]

Each connection goes on to the upstream port as it is; while nothing listens
there the client's connection is closed at once, as a service that is down
hangs up. What a client sends goes on at most MIB_PER_SECOND per connection
(0, the default: as fast as it comes), so that uploads take as long as they do
over a network and a restart can fall in one. The bytes sent by clients are
written to COUNT_FILE every second and when the relay is told to stop (SIGTERM).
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


async def pipe(reader, writer, counted, bytes_per_second=0):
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
            if bytes_per_second:
                await asyncio.sleep(len(data) / bytes_per_second)
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            writer.close()
        except OSError:
            pass


async def relay(client_reader, client_writer, upstream_port, bytes_per_second):
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, up_writer, True, bytes_per_second),
                         pipe(up_reader, client_writer, False))


async def main(listen_port, upstream_port, count_file, bytes_per_second):
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, upstream_port, bytes_per_second), "127.0.0.1", listen_port)
    write_count(count_file)
    async with server:
        while not stop.is_set():
            try:
                await asyncio.wait_for(stop.wait(), COUNT_EVERY_SECONDS)
            except asyncio.TimeoutError:
                pass
            write_count(count_file)


if __name__ == "__main__":
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 0
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(rate * 1048576)))
