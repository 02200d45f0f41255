#!/usr/bin/env python3
"""Load on a development server on this machine: sign-ins and GET /nodes from many clients at once.

    sign_in_load.py http://127.0.0.1:8787/v1 EMAIL PASSWORD [--clients 50] [--rounds 2] [--gets 20]

Phase 1: every client signs in `rounds` times, one after the other, while one more client asks for
GET /nodes every 50 ms. Phase 2: every client sends `gets` GET /nodes, one after the other.
Each request has a connection of its own. Only loopback addresses are accepted.
"""

import argparse
import asyncio
import ipaddress
import json
import statistics
import sys
import time
from urllib.parse import urlsplit

TIMEOUT = 60.0


async def request(host, port, method, path, body=None, token=None):
    """One request on a new connection; returns (status, seconds, body)."""
    started = time.monotonic()
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), TIMEOUT)
    try:
        payload = json.dumps(body).encode() if body is not None else b""
        head = [f"{method} {path} HTTP/1.1", f"Host: {host}:{port}", "Connection: close"]
        if token:
            head.append(f"Authorization: Bearer {token}")
        if body is not None:
            head += ["Content-Type: application/json", f"Content-Length: {len(payload)}"]
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + payload)
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        body = await asyncio.wait_for(reader.readexactly(length), TIMEOUT)
    finally:
        writer.close()
    # Not waiting for the close: some servers keep the connection open despite "Connection: close".
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.") else 0
    return status, time.monotonic() - started, body


def summary(name, samples):
    times = sorted(seconds * 1000 for _, seconds in samples)
    statuses = {}
    for status, _ in samples:
        statuses[status] = statuses.get(status, 0) + 1
    if not times:
        return f"{name}: no samples"
    p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
    return (f"{name}: n={len(times)} statuses={statuses} ms: median={statistics.median(times):.0f} "
            f"p95={p95:.0f} max={times[-1]:.0f}")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base")
    parser.add_argument("email")
    parser.add_argument("password")
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--gets", type=int, default=20)
    args = parser.parse_args()
    if not (1 <= args.clients <= 200 and 1 <= args.rounds <= 10 and 1 <= args.gets <= 100):
        sys.exit("clients 1-200, rounds 1-10, gets 1-100")

    url = urlsplit(args.base)
    if url.scheme != "http" or not ipaddress.ip_address(url.hostname).is_loopback:
        sys.exit("only http:// on a loopback address")
    host, port, prefix = url.hostname, url.port or 80, url.path.rstrip("/")
    credentials = {"email": args.email, "password": args.password}

    status, _, body = await request(host, port, "POST", prefix + "/auth/login", credentials)
    if status != 200:
        sys.exit(f"sign-in answered {status}")
    token = json.loads(body)["data"]["token"]

    sign_ins, probes = [], []
    done = asyncio.Event()

    async def signing_client():
        for _ in range(args.rounds):
            status, seconds, _ = await request(host, port, "POST", prefix + "/auth/login", credentials)
            sign_ins.append((status, seconds))

    async def prober():
        while not done.is_set():
            status, seconds, _ = await request(host, port, "GET", prefix + "/nodes", token=token)
            probes.append((status, seconds))
            await asyncio.sleep(0.05)

    started = time.monotonic()
    probing = asyncio.create_task(prober())
    await asyncio.gather(*(signing_client() for _ in range(args.clients)))
    done.set()
    await probing
    phase1 = time.monotonic() - started

    gets = []

    async def getting_client():
        for _ in range(args.gets):
            status, seconds, _ = await request(host, port, "GET", prefix + "/nodes", token=token)
            gets.append((status, seconds))

    started = time.monotonic()
    await asyncio.gather(*(getting_client() for _ in range(args.gets and args.clients)))
    phase2 = time.monotonic() - started

    print(f"phase 1: {args.clients} clients x {args.rounds} sign-ins, {phase1:.1f} s")
    print("  " + summary("sign-in", sign_ins))
    print("  " + summary("GET /nodes meanwhile", probes))
    print(f"phase 2: {args.clients} clients x {args.gets} GET /nodes, {phase2:.1f} s")
    print("  " + summary("GET /nodes", gets))


if __name__ == "__main__":
    asyncio.run(main())
