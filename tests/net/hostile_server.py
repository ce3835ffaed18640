#!/usr/bin/python3
"""Servers that misbehave, for the network line tests. Each listens on
127.0.0.1 at a port the kernel picks, writes that port number to
--port-file and serves one client at a time until it is stopped by its pid.

--mode:
  negotiate         agrees BINARY and COM-PORT-OPTION, then asks for telnet
                    options (IAC WILL x, x cycling) for ever and never reads
  negotiate-read    the same, reading everything the client sends
  data              a raw port that sends data for ever and never reads
  shut-read         a raw port that reads --after bytes, then shuts its read
                    side and keeps the connection open without a word
  cut               a raw port that reads --after bytes, then takes the
                    network down (ip link set dev lo down): no FIN, no RST;
                    for a network namespace of the test's own only

--record FILE gets the number of bytes read from the client, as the
connection ends.
"""

import argparse
import os
import select
import socket
import subprocess
import time

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, COM_PORT = 0, 44


def option_flood():
    """IAC WILL x for x = 1 .. 250, without the options the client agrees to."""
    out = bytearray()
    for x in range(1, 251):
        if x not in (BINARY, 3, COM_PORT):
            out += bytes([IAC, WILL, x])
    return bytes(out)


def agree(conn):
    """Says yes to BINARY both ways and to the client's COM-PORT-OPTION."""
    conn.sendall(bytes([IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COM_PORT]))


def serve(conn, args):
    got = 0
    flood = option_flood() * 20 if args.mode.startswith("negotiate") else b"z" * 65536
    reading = args.mode == "negotiate-read"
    if args.mode.startswith("negotiate"):
        agree(conn)
    if args.mode in ("negotiate", "negotiate-read", "data"):
        conn.setblocking(False)
        while True:
            readable, writable, _ = select.select([conn] if reading else [], [conn], [], 1.0)
            if readable:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return got
                if not data:
                    return got
                got += len(data)
            if writable:
                try:
                    conn.send(flood)
                except BlockingIOError:
                    pass
                except OSError:
                    return got
    # shut-read and cut: read the first bytes, then fail the way the mode says.
    while got < args.after:
        data = conn.recv(min(4096, args.after - got))
        if not data:
            return got
        got += len(data)
    if args.mode == "shut-read":
        conn.shutdown(socket.SHUT_RD)
    else:
        subprocess.run(["ip", "link", "set", "dev", "lo", "down"], check=True)
    while True:
        time.sleep(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--mode", required=True,
                        choices=["negotiate", "negotiate-read", "data", "shut-read", "cut"])
    parser.add_argument("--after", type=int, default=0)
    parser.add_argument("--record")
    args = parser.parse_args()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # A small receive window, as a small server has: what it does not read is
    # not taken off the client either.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    while True:
        conn, _ = listener.accept()
        got = serve(conn, args)
        conn.close()
        if args.record:
            with open(args.record, "a") as f:
                f.write("%d\n" % got)


if __name__ == "__main__":
    main()
