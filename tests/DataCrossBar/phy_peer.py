#!/usr/bin/env python3
"""Scripted TCP peer for the raw path and framed receive tests.

It knows the phy header only from its byte layout, independently of the
code under test: every field a 32-bit big-endian word, totalLength,
headerLength, messageClass, payloadType, then (32-byte header only) four
routing words; the payload follows.

Start: phy_peer.py [--connect PORT] [--rcvbuf BYTES]
Without --connect it listens on 127.0.0.1, port 0, prints "PORT <n>" and
accepts one connection; with it, it connects to 127.0.0.1:PORT. Then it
prints "CONNECTED" and runs one command per line from standard input,
answering each with one line:

  frame CLASS TYPE HEX     32-byte header (routes 0xFFFFFFFF) + payload bytes
  short CLASS TYPE HEX     16-byte header + payload bytes
  raw HEX                  the bytes as given
  crafted TOTAL COUNT      16-byte header with totalLength TOTAL, then COUNT
                           filler bytes 0xA5 (lengths that lie)
  flood COUNT SIZE         COUNT data frames of SIZE bytes each, payload byte
                           i = (frame number + i) mod 256, sent in one go
  half HEX                 the bytes as given, then a normal close
  expect N SECONDS         waits for N frames; answers FRAME lines joined by
                           " ; ", each "total hlen class type r0 r1 r2 r3 hex"
  count N SECONDS          waits for N frames, checks each against "flood"'s
                           pattern; answers "COUNT n BYTES b BAD k"
  stopread                 stops reading: the peer's receive window fills
  resumeread               reads again
  waiteof SECONDS          answers EOF, RESET or TIMEOUT
  reset                    linger 0 and close: the connection is reset
  close                    normal close
  quit                     ends the peer
Anything it cannot do is answered "ERROR <reason>".
"""
import select
import socket
import struct
import sys
import threading
import time


def build_frame(cls, ptype, payload, long_header=True):
    hlen = 32 if long_header else 16
    words = [hlen + len(payload), hlen, cls, ptype]
    if long_header:
        words += [0xFFFFFFFF] * 4
    return struct.pack(">%dI" % len(words), *words) + payload


class Reader(threading.Thread):
    """Cuts the incoming byte stream into frames by their length words."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.cond = threading.Condition()
        self.frames = []
        self.end = None  # "EOF", "RESET" or "BAD <why>"
        self.reading = True
        self.closing = False
        self.buf = b""

    def read_exact(self, n):
        while len(self.buf) < n:
            with self.cond:
                while not self.reading and not self.closing:
                    self.cond.wait()
            # Short waits, never a long blocking receive: a close or reset
            # by the command loop must take effect on the connection at once,
            # which it cannot while this thread sits in recv on the socket.
            if self.closing:
                raise EOFError("CLOSED")
            try:
                ready, _, _ = select.select([self.sock], [], [], 0.05)
            except (OSError, ValueError):
                raise EOFError("CLOSED")
            if not ready:
                continue
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                raise EOFError("RESET")
            except OSError as e:
                raise EOFError("RESET" if e.errno == 104 else "EOF")
            if not chunk:
                raise EOFError("EOF")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def run(self):
        try:
            while True:
                head = self.read_exact(16)
                total, hlen, cls, ptype = struct.unpack(">4I", head)
                if hlen not in (16, 32) or total < hlen:
                    raise EOFError("BAD total=%d hlen=%d" % (total, hlen))
                rest = self.read_exact(total - 16)
                routes = struct.unpack(">4I", rest[:16]) if hlen == 32 else ()
                payload = rest[hlen - 16:]
                with self.cond:
                    self.frames.append((total, hlen, cls, ptype, routes, payload))
                    self.cond.notify_all()
        except EOFError as e:
            with self.cond:
                self.end = str(e)
                self.cond.notify_all()

    def take(self, n, seconds):
        deadline = time.monotonic() + seconds
        with self.cond:
            while len(self.frames) < n and self.end is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            got, self.frames = self.frames[:n], self.frames[n:]
            return got

    def stop(self):
        with self.cond:
            self.reading = False

    def close(self):
        with self.cond:
            self.closing = True
            self.cond.notify_all()
        self.join(5)

    def resume(self):
        with self.cond:
            self.reading = True
            self.cond.notify_all()

    def wait_end(self, seconds):
        deadline = time.monotonic() + seconds
        with self.cond:
            while self.end is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return "TIMEOUT"
                self.cond.wait(left)
            return self.end


def describe(frame):
    total, hlen, cls, ptype, routes, payload = frame
    r = list(routes) + [0] * (4 - len(routes))
    return "%d %d %d %d %d %d %d %d %s" % (total, hlen, cls, ptype, r[0], r[1], r[2], r[3],
                                           payload.hex() or "-")


def flood_payload(number, size):
    return bytes((number + i) & 0xFF for i in range(size))


def main():
    args = sys.argv[1:]
    connect_port = None
    rcvbuf = None
    while args:
        a = args.pop(0)
        if a == "--connect":
            connect_port = int(args.pop(0))
        elif a == "--rcvbuf":
            rcvbuf = int(args.pop(0))
    out = sys.stdout
    if connect_port is None:
        lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(1)
        print("PORT %d" % lsock.getsockname()[1], file=out, flush=True)
        lsock.settimeout(30)
        sock, _ = lsock.accept()
        lsock.close()
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.connect(("127.0.0.1", connect_port))
    sock.settimeout(None)
    reader = Reader(sock)
    reader.start()
    print("CONNECTED", file=out, flush=True)
    flood_sent = 0
    flood_checked = 0
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, rest = words[0], words[1:]
        try:
            if cmd in ("frame", "short"):
                payload = bytes.fromhex(rest[2]) if len(rest) > 2 and rest[2] != "-" else b""
                sock.sendall(build_frame(int(rest[0]), int(rest[1]), payload, cmd == "frame"))
                reply = "OK"
            elif cmd == "raw":
                sock.sendall(bytes.fromhex(rest[0]))
                reply = "OK"
            elif cmd == "crafted":
                total, count = int(rest[0]), int(rest[1])
                sock.sendall(struct.pack(">4I", total, 16, 0, 0) + b"\xa5" * count)
                reply = "OK"
            elif cmd == "flood":
                count, size = int(rest[0]), int(rest[1])
                data = b"".join(build_frame(0, 0, flood_payload(flood_sent + k, size))
                                for k in range(count))
                flood_sent += count
                sock.sendall(data)
                reply = "OK"
            elif cmd == "half":
                sock.sendall(bytes.fromhex(rest[0]))
                reader.close()
                sock.close()
                reply = "OK"
            elif cmd == "expect":
                got = reader.take(int(rest[0]), float(rest[1]))
                reply = " ; ".join(describe(f) for f in got) if got else "NONE"
                if len(got) < int(rest[0]):
                    reply = "SHORT %d %s" % (len(got), reader.end or "")
            elif cmd == "count":
                n, seconds = int(rest[0]), float(rest[1])
                got = reader.take(n, seconds)
                bad = 0
                nbytes = 0
                for f in got:
                    total, hlen, cls, ptype, routes, payload = f
                    nbytes += total
                    if (hlen != 32 or cls != 0 or routes != (0xFFFFFFFF,) * 4 or
                            payload != flood_payload(flood_checked, len(payload))):
                        bad += 1
                    flood_checked += 1
                reply = "COUNT %d BYTES %d BAD %d" % (len(got), nbytes, bad)
            elif cmd == "stopread":
                reader.stop()
                reply = "OK"
            elif cmd == "resumeread":
                reader.resume()
                reply = "OK"
            elif cmd == "waiteof":
                reply = reader.wait_end(float(rest[0]))
            elif cmd == "reset":
                reader.close()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
                reply = "OK"
            elif cmd == "close":
                reader.close()
                sock.close()
                reply = "OK"
            elif cmd == "quit":
                print("BYE", file=out, flush=True)
                return 0
            else:
                reply = "ERROR unknown command " + cmd
        except (OSError, ValueError, IndexError) as e:
            reply = "ERROR %s" % e
        print(reply, file=out, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
