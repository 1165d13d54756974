#!/usr/bin/env python3
"""Memory and threads of zedorazed under hostile clients, on loopback. Run by hand:

    bench/hostile.py [--bin build-rel/zedorazed] [--only NAME] [--label TEXT]
                     [--server-cpus 2,3] [--client-cpus 4,5] [--header-bytes 1000000]
                     [--hold 1]

Each scenario starts the given executable afresh (random free ports, descriptor limit raised to
the hard limit), reads its VmRSS and Threads from /proc, and prints one line per figure:

  headers  1,000 connections each send an unfinished header of ~1 MB (--header-bytes) and hold
           it: half one field without its line end, half fields of 1 KB; never the blank line.
  chunked  4 connections each POST /1/example/echo with 250 MiB of chunks, never the last one.
  burst    2,000 connections at once each POST a 1 MB JSON call to /1/example/echo and read the
           answer; all then close.
  pending  10,000 connections each POST a 6 s sleep call; then threads, RSS, an echo call on a new
           connection meanwhile, and whether every sleep call got 200.

"RSS" figures are MiB over the idle size measured just after the start. Every phase has a bounded
wait, so a server that stops answering, holds memory or dies is reported, not waited on.
"""
import argparse
import collections
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
RECV = 256 * 1024
HEAD_KEEP = 16 * 1024  # bytes of an answer kept to read its status and header


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus.update(range(int(a), int(b or a) + 1))
    return cpus


def raise_nofile():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Server:
    """The executable under test on two free loopback ports; stop() kills it."""

    def __init__(self, binary, cpus):
        self.port, self.admin = free_port(), free_port()
        self.log = tempfile.TemporaryFile()

        def child():
            raise_nofile()
            if cpus:
                os.sched_setaffinity(0, cpus)
            # As a service manager starts it: a peer that resets mid-write must not kill it.
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)

        self.proc = subprocess.Popen(
            [binary, "-addr", "127.0.0.1:%d" % self.port, "-admin-addr", "127.0.0.1:%d" % self.admin],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, preexec_fn=child)
        deadline = time.monotonic() + 10
        while True:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("server did not start: %s" % self.tail())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.5)
        self.idle_kib = self.status().get("VmRSS", 0)

    def status(self):
        """VmRSS in KiB and Threads from /proc; empty when the process is gone."""
        out = {}
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    k, _, v = line.partition(":")
                    if k in ("VmRSS", "Threads"):
                        out[k] = int(v.split()[0])
        except OSError:
            pass
        return out

    def over_idle(self):
        """RSS over idle, "+N.N MiB", or what became of the process."""
        if not self.alive():
            return self.exit_text()
        kib = self.status().get("VmRSS")
        return "-" if kib is None else "%+.1f MiB" % ((kib - self.idle_kib) / 1024)

    def descriptors(self):
        try:
            return len(os.listdir("/proc/%d/fd" % self.proc.pid))
        except OSError:
            return "-"

    def alive(self):
        return self.proc.poll() is None

    def exit_text(self):
        rc = self.proc.returncode
        how = "signal %s" % signal.Signals(-rc).name if rc < 0 else "status %d" % rc
        return "server exited (%s)" % how

    def tail(self):
        self.log.seek(0)
        return self.log.read()[-400:].decode(errors="replace").strip()

    def stop(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait()
        self.log.close()


class Sampler:
    """Polls the server's RSS every 50 ms; peak_kib is the highest seen since start()."""

    def __init__(self, server):
        self.server = server
        self.peak_kib = 0
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_flag.is_set():
            kib = self.server.status().get("VmRSS", 0)
            self.peak_kib = max(self.peak_kib, kib)
            time.sleep(0.05)

    def peak(self):
        self.peak_kib = max(self.peak_kib, self.server.status().get("VmRSS", 0))
        return "%+.1f MiB" % ((self.peak_kib - self.server.idle_kib) / 1024)

    def stop(self):
        self.stop_flag.set()
        self.thread.join()


class Conn:
    """A client connection: the pieces it still has to send and what came back."""

    def __init__(self, sock, pieces, kind="", until_eof=False):
        self.sock = sock
        self.until_eof = until_eof  # keep reading after the answer, to see whether the server closes
        self.pieces = pieces  # memoryviews, sent in order
        self.index = 0
        self.offset = 0
        self.sent = 0
        self.kind = kind
        self.head = bytearray()  # the first bytes of the answer
        self.received = 0
        self.status = None  # the answer's status code, once its first line is in
        self.length = None  # its Content-Length, once its header is in
        self.body_start = None
        self.chunks = None  # the body's chunk reader, for a chunked answer
        self.eof = False
        self.error = None  # errno name of a failed send or receive
        self.done_at = None  # when the answer was complete

    def to_send(self):
        return self.index < len(self.pieces) and self.error is None and not self.eof

    def complete(self):
        return self.done_at is not None

    def finished(self):
        """Nothing more will happen: the answer is complete or the connection ended."""
        return (self.complete() and not self.until_eof) or self.eof or self.error is not None

    def outcome(self):
        if self.status is not None:
            if not self.until_eof:
                return str(self.status) if self.complete() else "%d incomplete" % self.status
            end = self.error.lower() if self.error else "closed" if self.eof else "open"
            return "%d then %s" % (self.status, end)
        if self.error:
            return self.error.lower()
        if self.eof:
            return "closed"
        return "no answer"

    def on_send(self):
        while self.to_send():
            piece = self.pieces[self.index][self.offset:]
            try:
                n = self.sock.send(piece)
            except BlockingIOError:
                return
            except OSError as e:
                self.error = errno_name(e)
                return
            self.sent += n
            self.offset += n
            if self.offset == len(self.pieces[self.index]):
                self.index, self.offset = self.index + 1, 0
            if n < len(piece):
                return

    def on_recv(self):
        try:
            data = self.sock.recv(RECV)
        except BlockingIOError:
            return
        except OSError as e:
            self.error = errno_name(e)
            return
        if not data:
            self.eof = True
            return
        self.received += len(data)
        if len(self.head) < HEAD_KEEP:
            self.head += data[:HEAD_KEEP - len(self.head)]
        if self.status is None and b"\r\n" in self.head:
            parts = bytes(self.head.split(b"\r\n", 1)[0]).split()
            self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else -1
        if self.body_start is None and b"\r\n\r\n" in self.head:
            header, _, _ = bytes(self.head).partition(b"\r\n\r\n")
            self.body_start = len(header) + 4
            self.length = 0
            for line in header.split(b"\r\n")[1:]:
                k, _, v = line.partition(b":")
                k, v = k.strip().lower(), v.strip().lower()
                if k == b"content-length" and v.isdigit():
                    self.length = int(v)
                elif k == b"transfer-encoding" and v.endswith(b"chunked"):
                    self.chunks = Chunks()
            body = data[self.body_start - (self.received - len(data)):]
        elif self.body_start is not None:
            body = data
        else:
            return
        if self.done_at is not None:
            return
        if self.chunks is not None:
            if self.chunks.feed(body):
                self.done_at = time.monotonic()
        elif self.received - self.body_start >= self.length:
            self.done_at = time.monotonic()


class Chunks:
    """Finds the end of a chunked body fed in pieces, without keeping it."""

    def __init__(self):
        self.left = 0  # data bytes of the current chunk still to come
        self.skip = 0  # the line end after a chunk's data
        self.line = bytearray()

    def feed(self, data):
        """True once the last chunk's size line has come."""
        i = 0
        while i < len(data):
            if self.left:
                take = min(self.left, len(data) - i)
                i += take
                self.left -= take
                if not self.left:
                    self.skip = 2
            elif self.skip:
                take = min(self.skip, len(data) - i)
                i += take
                self.skip -= take
            else:
                end = data.find(b"\n", i)
                if end < 0:
                    self.line += data[i:]
                    return False
                self.line += data[i:end]
                i = end + 1
                size = int(bytes(self.line).split(b";")[0].strip() or b"0", 16)
                self.line.clear()
                if size == 0:
                    return True
                self.left = size
        return False


def errno_name(e):
    import errno
    return errno.errorcode.get(e.errno, str(e.errno)) if e.errno else type(e).__name__


def pump(conns, deadline, until):
    """Sends and reads on conns until until(conns) holds or the deadline passes."""
    sel = selectors.DefaultSelector()
    masks = {}
    for c in conns:
        if c.sock is None or c.finished():
            continue
        mask = selectors.EVENT_READ | (selectors.EVENT_WRITE if c.to_send() else 0)
        sel.register(c.sock, mask, c)
        masks[c] = mask
    try:
        while masks and time.monotonic() < deadline and not until(conns):
            for key, events in sel.select(timeout=0.1):
                c = key.data
                if events & selectors.EVENT_WRITE:
                    c.on_send()
                if events & selectors.EVENT_READ:
                    c.on_recv()
                if c.finished():
                    sel.unregister(c.sock)
                    del masks[c]
                    continue
                mask = selectors.EVENT_READ | (selectors.EVENT_WRITE if c.to_send() else 0)
                if mask != masks[c]:
                    sel.modify(c.sock, mask, c)
                    masks[c] = mask
    finally:
        sel.close()


def pump_threads(conns, deadline, until, threads):
    """pump() over threads shares of conns, each with its own selector; the kernel copies of
    send and recv run without the interpreter lock, so several threads keep the server busy."""
    shares = [conns[i::threads] for i in range(threads)]
    ts = [threading.Thread(target=pump, args=(s, deadline, until), daemon=True) for s in shares if s]
    for t in ts:
        t.start()
    for t in ts:
        t.join(max(0.0, deadline - time.monotonic()) + 5)


def wait(conns, deadline, threads):
    """Reads on conns until the deadline, also when none is left to read on."""
    pump_threads(conns, deadline, lambda cs: False, threads)
    time.sleep(max(0.0, deadline - time.monotonic()))


def hold(server, conns, threads, least):
    """Keeps reading on conns for least seconds, then until the server's RSS is steady (under 1% growth in
    0.5 s: it may still be reading what the kernel buffered) or 5 s have passed."""
    wait(conns, time.monotonic() + least, threads)
    end = time.monotonic() + 4
    last = server.status().get("VmRSS", 0)
    while time.monotonic() < end and server.alive():
        wait(conns, time.monotonic() + 0.5, threads)
        now = server.status().get("VmRSS", 0)
        if now - last < last / 100:
            break
        last = now


def open_conns(server, count, deadline):
    """count non-blocking connections, or fewer if the server stops accepting by the deadline."""
    socks = []
    failed = collections.Counter()
    for _ in range(count):
        left = deadline - time.monotonic()
        if left <= 0 or not server.alive():
            failed["not tried"] += count - len(socks) - sum(failed.values())
            break
        try:
            s = socket.create_connection(("127.0.0.1", server.port), timeout=min(left, 10))
        except OSError as e:
            failed["connect " + (errno_name(e) if e.errno else "timeout")] += 1
            continue
        s.setblocking(False)
        socks.append(s)
    return socks, failed


def outcomes(conns, failed=None):
    count = collections.Counter(c.outcome() for c in conns)
    if failed:
        count.update(failed)
    return ", ".join("%s %d" % (k, v) for k, v in sorted(count.items()))


def after_close(server, name, times=(1, 5, 10)):
    start = time.monotonic()
    for t in times:
        time.sleep(max(0.0, start + t - time.monotonic()))
        print("%s: RSS over idle %d s after the close: %s" % (name, t, server.over_idle()), flush=True)


def close_all(conns):
    for c in conns:
        if c.sock is not None:
            c.sock.close()
            c.sock = None


def send_progress(conns, total):
    sent = sum(c.sent for c in conns)
    return "%.1f of %.1f MiB" % (sent / MIB, total / MIB)


def scenario_headers(server, args):
    """Unfinished ~1 MB headers, held."""
    n = 1000
    size = args.header_bytes
    line = b"GET / HTTP/1.1\r\nHost: x\r\n"
    one = memoryview(line + b"X-Pad: " + b"a" * (size - len(line) - 7))  # no line end
    field = b"X-F: " + b"a" * (1000 - 7) + b"\r\n"
    many = memoryview(line + field * ((size - len(line)) // len(field)))
    socks, failed = open_conns(server, n, time.monotonic() + 30)
    conns = [Conn(s, [one] if i % 2 == 0 else [many], "one field" if i % 2 == 0 else "1 KB fields", True)
             for i, s in enumerate(socks)]
    sampler = Sampler(server)
    t0 = time.monotonic()
    pump_threads(conns, t0 + 30, lambda cs: not any(c.to_send() for c in cs), args.threads)
    print("headers: %d connections, sent %s in %.1f s" % (
        len(conns), send_progress(conns, sum(len(c.pieces[0]) for c in conns)), time.monotonic() - t0), flush=True)
    hold(server, conns, args.threads, args.hold)
    print("headers: RSS over idle while held: %s (peak %s), server descriptors %s" % (
        server.over_idle(), sampler.peak(), server.descriptors()), flush=True)
    for kind in ("one field", "1 KB fields"):
        group = [c for c in conns if c.kind == kind]
        print("headers: %s (%d): %s" % (kind, len(group), outcomes(group)), flush=True)
    if failed:
        print("headers: connections not made: %s" % outcomes([], failed), flush=True)
    close_all(conns)
    sampler.stop()
    after_close(server, "headers")


def scenario_chunked(server, args):
    """Endless chunked bodies to the echo function."""
    n = 4
    chunks = 250
    chunk = memoryview(b"%x\r\n" % MIB + b"a" * MIB + b"\r\n")
    head = memoryview(b"POST /1/example/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n")
    socks, failed = open_conns(server, n, time.monotonic() + 10)
    conns = [Conn(s, [head] + [chunk] * chunks, until_eof=True) for s in socks]
    sampler = Sampler(server)
    t0 = time.monotonic()
    pump_threads(conns, t0 + 40, lambda cs: not any(c.to_send() for c in cs), n)
    print("chunked: %d connections, sent %s in %.1f s" % (
        len(conns), send_progress(conns, n * (len(head) + chunks * len(chunk))), time.monotonic() - t0), flush=True)
    hold(server, conns, n, args.hold)
    print("chunked: RSS over idle while held: %s, peak %s, server descriptors %s" % (
        server.over_idle(), sampler.peak(), server.descriptors()), flush=True)
    for i, c in enumerate(conns):
        print("chunked: connection %d: sent %.1f MiB, answer: %s" % (i, c.sent / MIB, c.outcome()), flush=True)
    if failed:
        print("chunked: connections not made: %s" % outcomes([], failed), flush=True)
    close_all(conns)
    sampler.stop()
    after_close(server, "chunked")


def post(path, body):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


def scenario_burst(server, args):
    """2,000 concurrent 1 MB echo calls, answers read, then all closed."""
    n = 2000
    body = b'{"params":["' + b"a" * (MIB - 14) + b'"]}'
    request = memoryview(post(b"/1/example/echo", body))
    socks, failed = open_conns(server, n, time.monotonic() + 30)
    conns = [Conn(s, [request]) for s in socks]
    sampler = Sampler(server)
    t0 = time.monotonic()
    pump_threads(conns, t0 + 50, lambda cs: all(c.finished() for c in cs), args.threads)
    took = time.monotonic() - t0
    good = sum(c.complete() and c.status == 200 for c in conns)
    print("burst: %d connections, sent %s, received %.1f MiB, %d complete 200 answers in %.1f s" % (
        len(conns), send_progress(conns, n * len(request)), sum(c.received for c in conns) / MIB, good, took),
        flush=True)
    print("burst: answers: %s" % outcomes(conns, failed), flush=True)
    close_all(conns)
    print("burst: peak RSS over idle: %s" % sampler.peak(), flush=True)
    sampler.stop()
    after_close(server, "burst")
    if server.alive():
        kib = server.status().get("VmRSS", 0)
        print("burst: back within 2x of idle by 10 s: %s (%.1f MiB, idle %.1f MiB)" % (
            "yes" if kib <= 2 * server.idle_kib else "no", kib / 1024, server.idle_kib / 1024), flush=True)


def echo_latency(server):
    """Milliseconds for one echo call on a new connection, or the reason it failed."""
    t0 = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            s.settimeout(10)
            c = Conn(s, [])
            s.sendall(post(b"/1/example/echo", b'{"params":["hello"]}'))
            while not c.finished():
                c.on_recv()
    except OSError as e:
        return "failed (%s)" % (errno_name(e) if e.errno else "timeout")
    if not c.complete():
        return "no complete answer (%s)" % c.outcome()
    return "%.2f ms, status %d" % ((time.perf_counter() - t0) * 1000, c.status)


def scenario_pending(server, args):
    """10,000 pending 6 s sleep calls; echo meanwhile."""
    n = 10_000
    request = memoryview(post(b"/1/example/sleep", b'{"params":[6]}'))
    threads_idle = server.status().get("Threads")
    t0 = time.monotonic()
    conns = []
    failed = collections.Counter()
    for _ in range(n // 500):
        socks, f = open_conns(server, 500, t0 + 30)
        failed.update(f)
        batch = [Conn(s, [request]) for s in socks]
        for c in batch:
            c.on_send()
        conns += batch
    sent_at = time.monotonic()
    print("pending: %d calls sent in %.1f s" % (sum(not c.to_send() for c in conns), sent_at - t0), flush=True)
    pump(conns, sent_at + 1, lambda cs: False)
    st = server.status()
    print("pending: 1 s after the last was sent: threads %s (idle %s), RSS over idle %s" % (
        st.get("Threads", "-"), threads_idle, server.over_idle()), flush=True)
    print("pending: echo on a new connection meanwhile: %s" % echo_latency(server), flush=True)
    pump(conns, sent_at + 30, lambda cs: all(c.finished() for c in cs))
    ok = sum(c.complete() and c.status == 200 for c in conns)
    last = max((c.done_at for c in conns if c.done_at), default=None)
    print("pending: %d of %d got 200 (the last %s after the last call was sent); answers: %s" % (
        ok, n, "%.1f s" % (last - sent_at) if last else "-", outcomes(conns, failed)), flush=True)
    close_all(conns)


SCENARIOS = {
    "headers": scenario_headers,
    "chunked": scenario_chunked,
    "burst": scenario_burst,
    "pending": scenario_pending,
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--bin", default=os.path.join(here, "..", "build-rel", "zedorazed"))
    p.add_argument("--only", choices=sorted(SCENARIOS))
    p.add_argument("--label", default="", help="a name for the executable in the output")
    p.add_argument("--server-cpus", default="2,3", help="taskset list for the server; empty: any")
    p.add_argument("--client-cpus", default="4,5", help="taskset list for this client; empty: any")
    p.add_argument("--header-bytes", type=int, default=1_000_000,
                   help="bytes of each unfinished header; over 1 MiB the server should refuse them")
    p.add_argument("--hold", type=float, default=1.0,
                   help="seconds at least that headers and chunked hold their requests once sent")
    p.add_argument("--threads", type=int, default=4, help="client threads for the bulk scenarios")
    args = p.parse_args()
    raise_nofile()
    if args.client_cpus:
        os.sched_setaffinity(0, cpu_list(args.client_cpus))
    server_cpus = cpu_list(args.server_cpus) if args.server_cpus else None
    names = [args.only] if args.only else list(SCENARIOS)
    for name in names:
        server = Server(args.bin, server_cpus)
        try:
            st = server.status()
            print("== %s on %s%s: idle RSS %.1f MiB, threads %s" % (
                name, args.bin, " (%s)" % args.label if args.label else "", server.idle_kib / 1024,
                st.get("Threads", "-")), flush=True)
            SCENARIOS[name](server, args)
            if not server.alive():
                print("%s: %s; its last output: %s" % (name, server.exit_text(), server.tail()), flush=True)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
