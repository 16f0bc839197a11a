#!/usr/bin/env python3
"""A foreign data cross bar node, built only from the byte layout of the wire.

It shares no code with the node under test. Everything on the wire is
32-bit big-endian words (-1 = 0xFFFFFFFF) unless said otherwise:

  phy header, 16 bytes (connection and routing messages, classes 1 and 2):
      totalLength, headerLength 16, messageClass, payloadType
  phy header, 32 bytes (data and flow-control messages, classes 0 and 3):
      totalLength, headerLength 32, messageClass, payloadType,
      route0 sending node, route1 receiving node,
      route2 sender's flow id, route3 receiver's flow id

  identity (class 1, type 2):       0, node id, node type, 0, 0
  identity confirmation:            1, node id, node type, 0, 0
  self-claim (class 2, type 2):     0, sender, sender type, count,
                                    count x {daemon number, 16, IPv4, port}
  node list:                        1, sender, n, n ids
  routing table:                    3, sender, n, n x {destination, hops}
  flow control (class 3, type 2, route3 -1):
      flow request      0, sender node, sender flow, sender endpoint, service
      request confirm   1, sender node, sender flow, sender endpoint,
                           receiver node, receiver flow, sender remote endpoint
      removal request   2, sender node, sender flow, receiver node, receiver flow
      alive acknowledge 3, sender node, sender flow, receiver node, receiver flow
  flow data (class 0): payloadType = the user word, route words
      {sender node, receiver node, sender flow, receiver flow}, payload.

Start: xbar_peer.py --id ID [--type T] [--bind IP] [--dump DIR] [-c "cmd; cmd; ..."]
With --dump every frame and datagram the peer sends is also written to a
file of its own in DIR (tcp-N.bin, udp-N.bin), e.g. as fuzzing seeds.
With -c the commands run in order and the peer exits 1 at the first one
that fails. Without it the peer reads one command per line from standard
input and answers each with one line; at "quit" (or the end of input) it
exits 0 when no command failed, else 1. A reply that starts with FAIL,
MISMATCH, TIMEOUT or ERROR is a failure. A word "$name" is replaced by a
value an earlier command stored (named in the command's description).

TCP (one connection at a time):
  connect IP PORT                   connect to a node's TCP daemon
  listen IP PORT                    listen (PORT 0: any); "PORT n"
  accept SECONDS                    take one connection from the node
  identity / confirm                send our identity / confirmation
  expectconfirm NODE TYPE SECONDS   the node's confirmation, byte by byte
  expectidentity NODE TYPE SECONDS  the node's identity, byte by byte
  flowreq FLOW NODE [SERVICE [ENDPOINT]]
                                    send a flow request from our flow FLOW
  expectreqconfirm FLOW NODE SECONDS [ENDPOINT]
                                    the node's request confirm for our FLOW,
                                    byte by byte; stores $nodeflow; "CONFIRM n"
  expectflowreq NODE SECONDS        a flow request from the node, byte by
                                    byte; stores $nodeflow, $service
  reqconfirm FLOW NODE NODEFLOW     send a request confirm (our flow FLOW)
  data FLOW NODE NODEFLOW WORD HEX  send a data frame, payload bytes as given
  expectdata FLOW NODE NODEFLOW SECONDS
                                    the next data frame for our FLOW, its
                                    header checked; "DATA word hex"
  alive / removal FLOW NODE NODEFLOW
                                    send an alive acknowledge / removal request
  expectalive / expectremoval FLOW NODE NODEFLOW SECONDS
                                    the node's one, byte by byte
  raw HEX                           send bytes as given
  waiteof SECONDS                   EOF, RESET or TIMEOUT
  close                             close the connection
UDP (routing):
  udp IP PORT                       the node's routing daemon
  selfclaim [NUM:IP:PORT ...]       send a self-claim with these records
  nodelist [ID ...]                 send a node list
  table [DEST:HOPS ...]             send a routing table
  udpraw HEX                        send a datagram as given
  mjoin GROUP PORT IFIP             listen to a multicast group
  expectselfclaim NODE TYPE SECONDS a self-claim of NODE, its layout checked;
                                    "SELFCLAIM num:ip:port ..."
  expectnodelist NODE SECONDS       "NODELIST id ..."
  expecttable NODE SECONDS          "TABLE dest:hops ..."
Other:
  every SECONDS CMD ARGS...         run CMD every SECONDS in the background
                                    (first run at once); its failures count
  quiet                             stop every background command
  sleep SECONDS, echo WORDS, quit
"""
import select
import socket
import struct
import sys
import threading
import time

NEG = 0xFFFFFFFF


def u32(v):
    return int(v) & 0xFFFFFFFF


def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def words(*ws):
    return struct.pack(">%dI" % len(ws), *[u32(w) for w in ws])


def short_frame(cls, ptype, payload):
    return words(16 + len(payload), 16, cls, ptype) + payload


def long_frame(cls, ptype, routes, payload):
    return words(32 + len(payload), 32, cls, ptype, *routes) + payload


def ip_word(text):
    return struct.unpack(">I", socket.inet_aton(text))[0]


def ip_text(word):
    return socket.inet_ntoa(struct.pack(">I", u32(word)))


class Failure(Exception):
    pass


class FrameQueue:
    """Frames or datagrams received so far; expect* picks the first match."""

    def __init__(self):
        self.cond = threading.Condition()
        self.items = []
        self.end = None

    def push(self, item):
        with self.cond:
            self.items.append(item)
            self.cond.notify_all()

    def finish(self, why):
        with self.cond:
            if self.end is None:
                self.end = why
            self.cond.notify_all()

    def take(self, match, seconds):
        deadline = time.monotonic() + seconds
        with self.cond:
            while True:
                for i, item in enumerate(self.items):
                    if match(item):
                        del self.items[i]
                        return item
                left = deadline - time.monotonic()
                if left <= 0 or self.end is not None:
                    return None
                self.cond.wait(min(left, 0.1))

    def wait_end(self, seconds):
        deadline = time.monotonic() + seconds
        with self.cond:
            while self.end is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return "TIMEOUT"
                self.cond.wait(left)
            return self.end


class TcpReader(threading.Thread):
    """Cuts the byte stream into frames by their length words."""

    def __init__(self, sock, queue):
        super().__init__(daemon=True)
        self.sock = sock
        self.queue = queue
        self.buf = b""
        self.closing = False

    def need(self, n):
        while len(self.buf) < n:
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
                head = self.need(16)
                total, hlen = struct.unpack(">2I", head[:8])
                if hlen not in (16, 32) or total < hlen or total > 1 << 20:
                    raise EOFError("BAD total=%d hlen=%d" % (total, hlen))
                self.queue.push(head + self.need(total - 16))
        except EOFError as e:
            self.queue.finish(str(e))


class UdpReader(threading.Thread):
    def __init__(self, sock, queue):
        super().__init__(daemon=True)
        self.sock = sock
        self.queue = queue
        self.closing = False

    def run(self):
        while not self.closing:
            try:
                ready, _, _ = select.select([self.sock], [], [], 0.05)
                if ready:
                    data = self.sock.recv(65536)
                    if data:
                        self.queue.push(data)
            except (OSError, ValueError):
                return


def frame_words(frame):
    n = len(frame) // 4
    return list(struct.unpack(">%dI" % n, frame[:4 * n]))


def hexdiff(got, want):
    return "got=%s want=%s" % (got.hex(), want.hex())


class Peer:
    def __init__(self, my_id, my_type, bind_ip):
        self.id = my_id
        self.type = my_type
        self.bind_ip = bind_ip
        self.sock = None
        self.reader = None
        self.tcp = FrameQueue()
        self.listener = None
        self.udp = None
        self.udp_dest = None
        self.udp_in = FrameQueue()
        self.mcast = []
        self.vars = {}
        self.dump_dir = None
        self.dumped = 0
        self.send_lock = threading.Lock()  # whole frames, also from background commands
        self.background = []
        self.background_failed = False

    def dump(self, kind, data):
        if self.dump_dir:
            self.dumped += 1
            with open("%s/%s-%03d.bin" % (self.dump_dir, kind, self.dumped), "wb") as f:
                f.write(data)

    # ------------------------------------------------------------- TCP
    def attach(self, sock):
        self.detach()
        sock.settimeout(None)
        self.sock = sock
        self.tcp = FrameQueue()
        self.reader = TcpReader(sock, self.tcp)
        self.reader.start()

    def detach(self):
        if self.reader:
            self.reader.closing = True
            self.reader.join(5)
            self.reader = None
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
            self.sock = None

    def send_tcp(self, data):
        if not self.sock:
            raise Failure("ERROR not connected")
        self.dump("tcp", data)
        with self.send_lock:
            self.sock.sendall(data)

    def expect_tcp(self, match, seconds, what):
        frame = self.tcp.take(match, seconds)
        if frame is None:
            raise Failure("TIMEOUT no %s (%s)" % (what, self.tcp.end or "open"))
        return frame

    def check_exact(self, frame, want):
        if frame != want:
            raise Failure("MISMATCH " + hexdiff(frame, want))

    @staticmethod
    def is_class(frame, cls, code=None):
        w = frame_words(frame)
        if len(w) < 4 or w[2] != cls:
            return False
        if code is None:
            return True
        hlen = w[1]
        return len(frame) >= hlen + 4 and w[hlen // 4] == code

    def flow_ctl(self, code, flow, node, body):
        return long_frame(3, 2, (self.id, node, flow, NEG), words(code, *body))

    # ------------------------------------------------------------- UDP
    def udp_socket(self):
        if self.udp is None:
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.bind((self.bind_ip, 0))
            UdpReader(self.udp, self.udp_in).start()
        return self.udp

    def send_udp(self, data):
        if self.udp_dest is None:
            raise Failure("ERROR no routing daemon given (udp IP PORT)")
        self.dump("udp", data)
        with self.send_lock:
            self.udp_socket().sendto(data, self.udp_dest)

    def routing(self, mtype, body, tail=b""):
        return short_frame(2, 2, words(mtype, self.id, *body) + tail)

    def expect_routing(self, node, mtype, seconds):
        def match(d):
            w = frame_words(d)
            return len(w) >= 6 and w[2] == 2 and w[1] == 16 and w[4] == mtype and w[5] == u32(node)
        d = self.udp_in.take(match, seconds)
        if d is None:
            raise Failure("TIMEOUT no routing message %d from %d" % (mtype, node))
        w = frame_words(d)
        if len(d) % 4 or w[0] != len(d) or w[3] != 2:
            raise Failure("MISMATCH routing header %s" % d.hex())
        return d, w

    # ------------------------------------------------------------ commands
    def run(self, line):
        ws = [self.vars.get(w[1:], w) if w.startswith("$") else w for w in line.split()]
        if not ws:
            return None
        cmd, a = ws[0], ws[1:]
        handler = getattr(self, "c_" + cmd, None)
        if handler is None:
            return "ERROR unknown command " + cmd
        try:
            return handler(*a)
        except Failure as f:
            return str(f)
        except (OSError, ValueError, TypeError, IndexError) as e:
            return "ERROR %s: %s" % (cmd, e)

    def c_connect(self, ip, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((self.bind_ip, 0))
        s.settimeout(10)
        s.connect((ip, int(port)))
        self.attach(s)
        return "OK"

    def c_listen(self, ip, port):
        if self.listener:
            self.listener.close()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((ip, int(port)))
        self.listener.listen(4)
        return "PORT %d" % self.listener.getsockname()[1]

    def c_accept(self, seconds):
        if not self.listener:
            return "ERROR not listening"
        self.listener.settimeout(float(seconds))
        try:
            s, _ = self.listener.accept()
        except socket.timeout:
            return "TIMEOUT no connection"
        self.attach(s)
        return "OK"

    def c_identity(self):
        self.send_tcp(short_frame(1, 2, words(0, self.id, self.type, 0, 0)))
        return "OK"

    def c_confirm(self):
        self.send_tcp(short_frame(1, 2, words(1, self.id, self.type, 0, 0)))
        return "OK"

    def c_expectconfirm(self, node, ntype, seconds):
        f = self.expect_tcp(lambda f: self.is_class(f, 1), float(seconds), "confirmation")
        self.check_exact(f, short_frame(1, 2, words(1, int(node), int(ntype), 0, 0)))
        return "OK"

    def c_expectidentity(self, node, ntype, seconds):
        f = self.expect_tcp(lambda f: self.is_class(f, 1), float(seconds), "identity")
        self.check_exact(f, short_frame(1, 2, words(0, int(node), int(ntype), 0, 0)))
        return "OK"

    def c_flowreq(self, flow, node, service="-1", endpoint="-1"):
        self.send_tcp(self.flow_ctl(0, int(flow), int(node),
                                    (self.id, int(flow), int(endpoint), int(service))))
        return "OK"

    def c_expectreqconfirm(self, flow, node, seconds, endpoint="-1"):
        flow, node = int(flow), int(node)
        f = self.expect_tcp(lambda f: self.is_class(f, 3, 1), float(seconds), "request confirm")
        w = frame_words(f)
        theirs = s32(w[6]) if len(w) > 6 else -1
        want = long_frame(3, 2, (node, self.id, theirs, NEG),
                          words(1, node, theirs, -1, self.id, flow, int(endpoint)))
        self.check_exact(f, want)
        if theirs < 0:
            raise Failure("FAIL negative flow id %d" % theirs)
        self.vars["nodeflow"] = str(theirs)
        return "CONFIRM %d" % theirs

    def c_expectflowreq(self, node, seconds):
        node = int(node)
        f = self.expect_tcp(lambda f: self.is_class(f, 3, 0), float(seconds), "flow request")
        w = frame_words(f)
        if len(w) < 13:
            raise Failure("MISMATCH short flow request %s" % f.hex())
        theirs, endpoint, service = s32(w[6]), s32(w[11]), s32(w[12])
        want = long_frame(3, 2, (node, self.id, theirs, NEG),
                          words(0, node, theirs, endpoint, service))
        self.check_exact(f, want)
        self.vars["nodeflow"] = str(theirs)
        self.vars["service"] = str(service)
        return "FLOWREQ %d %d %d" % (theirs, endpoint, service)

    def c_reqconfirm(self, flow, node, nodeflow):
        self.send_tcp(self.flow_ctl(1, int(flow), int(node),
                                    (self.id, int(flow), -1, int(node), int(nodeflow), -1)))
        return "OK"

    def c_data(self, flow, node, nodeflow, word, hexdata):
        payload = b"" if hexdata == "-" else bytes.fromhex(hexdata)
        self.send_tcp(long_frame(0, int(word), (self.id, int(node), int(flow), int(nodeflow)),
                                 payload))
        return "OK"

    def c_expectdata(self, flow, node, nodeflow, seconds):
        flow, node, nodeflow = int(flow), int(node), int(nodeflow)
        f = self.expect_tcp(lambda f: self.is_class(f, 0), float(seconds), "data frame")
        w = frame_words(f[:32])
        want = [len(f), 32, 0, w[3], u32(node), u32(self.id), u32(nodeflow), u32(flow)]
        if len(f) < 32 or w != want:
            raise Failure("MISMATCH header got=%s want=%s" % (f[:32].hex(), words(*want).hex()))
        return "DATA %d %s" % (s32(w[3]), f[32:].hex() or "-")

    def c_alive(self, flow, node, nodeflow):
        self.send_tcp(self.flow_ctl(3, int(flow), int(node),
                                    (self.id, int(flow), int(node), int(nodeflow))))
        return "OK"

    def c_removal(self, flow, node, nodeflow):
        self.send_tcp(self.flow_ctl(2, int(flow), int(node),
                                    (self.id, int(flow), int(node), int(nodeflow))))
        return "OK"

    def expect_ctl(self, code, flow, node, nodeflow, seconds, what):
        flow, node, nodeflow = int(flow), int(node), int(nodeflow)
        f = self.expect_tcp(lambda f: self.is_class(f, 3, code), float(seconds), what)
        want = long_frame(3, 2, (node, self.id, nodeflow, NEG),
                          words(code, node, nodeflow, self.id, flow))
        self.check_exact(f, want)
        return "OK"

    def c_expectalive(self, flow, node, nodeflow, seconds):
        return self.expect_ctl(3, flow, node, nodeflow, seconds, "alive acknowledge")

    def c_expectremoval(self, flow, node, nodeflow, seconds):
        return self.expect_ctl(2, flow, node, nodeflow, seconds, "removal request")

    def c_raw(self, hexdata):
        self.send_tcp(bytes.fromhex(hexdata))
        return "OK"

    def c_waiteof(self, seconds):
        return self.tcp.wait_end(float(seconds))

    def c_close(self):
        self.detach()
        return "OK"

    def c_udp(self, ip, port):
        self.udp_dest = (ip, int(port))
        self.udp_socket()
        return "OK"

    def c_selfclaim(self, *records):
        recs = b""
        for r in records:
            num, ip, port = r.split(":")
            recs += words(int(num), 16, ip_word(ip), int(port))
        self.send_udp(self.routing(0, (self.type, len(records)), recs))
        return "OK"

    def c_nodelist(self, *ids):
        self.send_udp(self.routing(1, (len(ids),) + tuple(int(i) for i in ids)))
        return "OK"

    def c_table(self, *pairs):
        flat = []
        for p in pairs:
            dest, hops = p.split(":")
            flat += [int(dest), int(hops)]
        self.send_udp(self.routing(3, (len(pairs),) + tuple(flat)))
        return "OK"

    def c_udpraw(self, hexdata):
        self.send_udp(bytes.fromhex(hexdata))
        return "OK"

    def c_mjoin(self, group, port, ifip):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((group, int(port)))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(group) + socket.inet_aton(ifip))
        UdpReader(s, self.udp_in).start()
        self.mcast.append(s)
        return "OK"

    def c_expectselfclaim(self, node, ntype, seconds):
        d, w = self.expect_routing(int(node), 0, float(seconds))
        count = w[7] if len(w) > 7 else -1
        if len(w) < 8 or w[6] != u32(ntype) or len(d) != 32 + 16 * count:
            raise Failure("MISMATCH self-claim %s" % d.hex())
        out = []
        for k in range(count):
            num, size, ip, port = w[8 + 4 * k:12 + 4 * k]
            if size != 16:
                raise Failure("MISMATCH record %d size %d" % (k, size))
            out.append("%d:%s:%d" % (num, ip_text(ip), port))
        return "SELFCLAIM " + " ".join(out)

    def c_expectnodelist(self, node, seconds):
        d, w = self.expect_routing(int(node), 1, float(seconds))
        if len(w) < 7 or len(d) != 28 + 4 * w[6]:
            raise Failure("MISMATCH node list %s" % d.hex())
        return "NODELIST " + " ".join(str(s32(i)) for i in w[7:7 + w[6]])

    def c_expecttable(self, node, seconds):
        d, w = self.expect_routing(int(node), 3, float(seconds))
        if len(w) < 7 or len(d) != 28 + 8 * w[6]:
            raise Failure("MISMATCH routing table %s" % d.hex())
        pairs = w[7:7 + 2 * w[6]]
        return "TABLE " + " ".join("%d:%d" % (s32(pairs[2 * k]), s32(pairs[2 * k + 1]))
                                   for k in range(w[6]))

    def c_every(self, seconds, *cmd):
        period = float(seconds)
        line = " ".join(cmd)
        stop = threading.Event()

        def loop():
            while not stop.is_set():
                if failed(self.run(line)):
                    self.background_failed = True
                stop.wait(period)
        t = threading.Thread(target=loop, daemon=True)
        t.start()
        self.background.append((stop, t))
        return "OK"

    def c_quiet(self):
        for stop, t in self.background:
            stop.set()
            t.join(10)
        self.background = []
        return "FAIL a background command failed" if self.background_failed else "OK"

    def c_sleep(self, seconds):
        time.sleep(float(seconds))
        return "OK"

    def c_echo(self, *text):
        return " ".join(text)


def failed(reply):
    return reply is not None and reply.split(" ", 1)[0] in ("FAIL", "MISMATCH", "TIMEOUT", "ERROR")


def main():
    args = sys.argv[1:]
    my_id, my_type, bind_ip, script, dump_dir = None, 9, "0.0.0.0", None, None
    while args:
        a = args.pop(0)
        if a == "--id":
            my_id = int(args.pop(0), 0)
        elif a == "--type":
            my_type = int(args.pop(0), 0)
        elif a == "--bind":
            bind_ip = args.pop(0)
        elif a == "--dump":
            dump_dir = args.pop(0)
        elif a == "-c":
            script = args.pop(0)
        else:
            print("ERROR unknown argument " + a, flush=True)
            return 2
    if my_id is None:
        print("ERROR --id is required", flush=True)
        return 2
    peer = Peer(my_id, my_type, bind_ip)
    peer.dump_dir = dump_dir
    if script is not None:
        for line in script.split(";"):
            reply = peer.run(line)
            if reply is None:
                continue
            print(reply, flush=True)
            if failed(reply):
                return 1
        return 0
    any_failed = False
    print("READY", flush=True)
    for line in sys.stdin:
        if line.strip() == "quit":
            print("BYE", flush=True)
            break
        reply = peer.run(line)
        if reply is None:
            continue
        any_failed = any_failed or failed(reply)
        print(reply, flush=True)
    peer.detach()
    return 1 if any_failed else 0


if __name__ == "__main__":
    sys.exit(main())
