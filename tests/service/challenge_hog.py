"""A client process that asks relaygated for as many challenges as it can
and keeps its connections open: the greedy peer of the challenge tests.

challenge_hog.py PORT CONNECTIONS PER_CONNECTION REQUEST_FILE
Prints "issued N" and "ready", then waits for its standard input to close.
"""
import socket
import sys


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
            if b"ChallengePath" in body:
                issued += 1
    print("issued %d" % issued, flush=True)
    print("ready", flush=True)
    sys.stdin.read()
    for conn in kept:
        conn.close()


if __name__ == "__main__":
    main()
