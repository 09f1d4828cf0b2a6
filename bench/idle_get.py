#!/usr/bin/env python3
"""A fresh GET under many idle connections, on loopback.

    bench/idle_get.py PORT [IDLE] [GETS] [PATH]

Opens IDLE connections (1000 by default) to 127.0.0.1:PORT that send nothing,
then times GETS (20 by default) plain GETs of PATH (/small), each on a new
connection, one after another, while the idle ones stay open. Prints one
line: "median_ms max_ms answered idle_open", where answered counts the GETs
that got a 2xx status within 5 s and idle_open the idle connections the
server had not closed by the end. A GET that got no answer counts as 5000 ms.
"""
import socket
import sys
import time

TIMEOUT_S = 5.0


def timed_get(port, path):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                      "Connection: close\r\n\r\n".encode())
            reply = b""
            while b"\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
            ok = reply.startswith(b"HTTP/1.1 2")
    except OSError:
        ok = False
    elapsed_ms = (time.monotonic() - start) * 1000
    return (elapsed_ms if ok else TIMEOUT_S * 1000), ok


def still_open(s):
    """True while the server has not closed the connection."""
    s.setblocking(False)
    try:
        return s.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def main():
    port = int(sys.argv[1])
    idle_count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    gets = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    path = sys.argv[4] if len(sys.argv) > 4 else "/small"
    idle = []
    for _ in range(idle_count):
        try:
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S))
        except OSError:
            break
    time.sleep(0.5)  # let the server take them all in
    times = []
    answered = 0
    for _ in range(gets):
        elapsed_ms, ok = timed_get(port, path)
        times.append(elapsed_ms)
        answered += ok
    open_at_end = sum(still_open(s) for s in idle)
    for s in idle:
        s.close()
    times.sort()
    print(f"{times[len(times) // 2]:.1f} {times[-1]:.1f} {answered} {open_at_end}")


if __name__ == "__main__":
    main()
