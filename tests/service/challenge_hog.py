"""A client process that asks relaygated for as many challenges as it can
and keeps its connections open: the greedy peer of the challenge tests.

challenge_hog.py PORT CONNECTIONS PER_CONNECTION REQUEST_FILE [SECONDS]
Prints "issued N" and "ready", then waits for its standard input to close.
Each line "more" on it makes it ask once on each of ever more connections
until one is refused ("done: refused ..."), for at most SECONDS ("done:
never refused ...").
"""
import re
import socket
import sys
import time


def read_reply(conn, buffered):
    while b"\r\n\r\n" not in buffered:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError("the service closed the connection")
        buffered += chunk
    head, _, rest = buffered.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError("the service closed the connection")
        rest += chunk
    return rest[:length], rest[length:]


def issued_path(body):
    # A refusal carries an empty path beside its code.
    return re.search(rb"ChallengePath>[^<]+<", body) is not None


def main():
    port, connections, per_connection = (int(a) for a in sys.argv[1:4])
    with open(sys.argv[4], "rb") as f:
        request = f.read()
    kept = []
    issued = 0
    for _ in range(connections):
        conn = socket.create_connection(("127.0.0.1", port))
        kept.append(conn)
        buffered = b""
        for _ in range(per_connection):
            conn.sendall(request)
            body, buffered = read_reply(conn, buffered)
            if issued_path(body):
                issued += 1
    print("issued %d" % issued, flush=True)
    print("ready", flush=True)
    # "more": one challenge on each new connection, until one is refused.
    for command in sys.stdin:
        if command.strip() != "more":
            continue
        deadline = time.monotonic() + float(sys.argv[5]) if len(sys.argv) > 5 else 60
        refused = False
        opened = 0
        while not refused and time.monotonic() < deadline:
            opened += 1
            conn = socket.create_connection(("127.0.0.1", port))
            kept.append(conn)
            conn.sendall(request)
            body, _ = read_reply(conn, b"")
            if not issued_path(body) and re.search(rb"ErrorCode>21<", body) is None:
                break   # not a refusal of the challenge: no more connections, say
            refused = not issued_path(body)
        print("done: %s after %d connections" % ("refused" if refused else "never refused", opened), flush=True)
    for conn in kept:
        conn.close()


if __name__ == "__main__":
    main()
