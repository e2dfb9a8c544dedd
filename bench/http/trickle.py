#!/usr/bin/env python3
"""Clients that send a request's headers one byte at a time, one byte every INTERVAL seconds,
and never finish them. A client whose connection the server ends connects again. Runs for
DURATION seconds, then prints how long the server kept each connection (first byte to close).
usage: trickle.py PORT CLIENTS INTERVAL DURATION"""
import asyncio
import sys
import time

PORT, CLIENTS, INTERVAL, DURATION = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
HEAD = b"POST /detect_country/12015550123 HTTP/1.1\r\nHost: bench\r\nX-Slow: "


async def client(n, end, kept, failed):
    await asyncio.sleep(n * 2.0 / CLIENTS)  # spread the connects over two seconds
    while time.monotonic() < end:
        try:
            r, w = await asyncio.open_connection("127.0.0.1", PORT)
        except OSError:
            failed[0] += 1
            await asyncio.sleep(1)
            continue
        start = time.monotonic()
        closed = False
        data = HEAD + b"a" * 100000
        i = 0
        try:
            while time.monotonic() < end:
                w.write(data[i:i + 1])
                i += 1
                await w.drain()
                try:
                    got = await asyncio.wait_for(r.read(4096), timeout=INTERVAL)
                    if not got:
                        closed = True
                        break
                except asyncio.TimeoutError:
                    pass
        except OSError:
            closed = True
        if closed:
            kept.append(time.monotonic() - start)
        w.close()


async def main():
    end = time.monotonic() + DURATION
    kept, failed = [], [0]
    await asyncio.gather(*(client(n, end, kept, failed) for n in range(CLIENTS)))
    kept.sort()
    if kept:
        p50 = kept[len(kept) // 2]
        print(f"TRICKLE clients={CLIENTS} interval_s={INTERVAL} cut={len(kept)} "
              f"kept_p50_s={p50:.1f} kept_max_s={kept[-1]:.1f} connect_failures={failed[0]}")
    else:
        print(f"TRICKLE clients={CLIENTS} interval_s={INTERVAL} cut=0 connect_failures={failed[0]}")


asyncio.run(main())
