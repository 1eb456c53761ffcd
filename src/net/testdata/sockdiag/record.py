# Records real inet_diag replies for the parser's unit test (run as root on a Linux host).
import binascii, os, socket, struct, sys, time
NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
out = sys.argv[1]

def query(sport, dport, seq):
    req = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, 0xffffffff)
    ident = struct.pack("!HH", sport, dport) + socket.inet_aton("127.0.0.1") + b"\0" * 12 \
        + socket.inet_aton("127.0.0.1") + b"\0" * 12 + struct.pack("=III", 0, 0xffffffff, 0xffffffff)
    body = req + ident
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_SOCK_DIAG)
    s.send(struct.pack("=IHHII", 16 + len(body), SOCK_DIAG_BY_FAMILY, 1, seq, 0) + body)
    r = s.recv(8192)
    s.close()
    return r

def save(name, data):
    with open(os.path.join(out, name + ".hex"), "w") as f:
        f.write(binascii.hexlify(data).decode() + "\n")

l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen()
port = l.getsockname()[1]
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.setuid(65534)
    c = socket.socket()
    c.connect(("127.0.0.1", port))
    os.read(r, 1)
    os._exit(0)
a, addr = l.accept()
save("established-uid65534", query(addr[1], port, 7))
os.write(w, b"x")
os.waitpid(pid, 0)
time.sleep(0.2)
save("closed-by-owner", query(addr[1], port, 8))
a.close()
save("gone", query(1, port, 9))
c = socket.socket()
c.connect(("127.0.0.1", port))
a, addr = l.accept()
save("established-root", query(addr[1], port, 10))
