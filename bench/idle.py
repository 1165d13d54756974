#!/usr/bin/env python3
"""Holds many keep-alive connections or pending calls against a server on loopback.

idle.py PORT COUNT MODE HOLD: opens COUNT connections; with MODE "idle" each sends one request and
reads the answer, with "sleep" each sends a sleep call that outlasts the hold; then they stay open
for HOLD seconds. Prints "ready" when all are in place, then the median latency of five new
requests made meanwhile ("latency N ms").
"""
import socket
import sys
import time


def request(port, raw):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(raw)
    return s


def read_response(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    sleep = sys.argv[3] == "sleep"
    hold = float(sys.argv[4])
    conns = []
    for _ in range(count):
        if sleep:
            body = b'{"params":[%d]}' % (int(hold) + 30)
            raw = (b"POST /1/example/sleep HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            conns.append(request(port, raw))
        else:
            s = request(port, b"GET /1/ HTTP/1.1\r\nHost: x\r\n\r\n")
            read_response(s)
            conns.append(s)
    print("ready", flush=True)
    start = time.monotonic()
    times = []
    for _ in range(5):
        t0 = time.perf_counter()
        s = request(port, b"GET /1/example/dazevo.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        read_response(s)
        s.close()
        times.append((time.perf_counter() - t0) * 1000)
    print("latency %.3f ms" % sorted(times)[2], flush=True)
    time.sleep(max(0.0, hold - (time.monotonic() - start)))
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
