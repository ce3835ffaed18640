#!/usr/bin/python3
"""An RFC 2217 server for the network line tests: pyserial's PortManager in
front of a fake serial port that records what reaches it.

It listens on 127.0.0.1 (or ::1 with --ipv6) on a port the kernel picks, writes that port number
to --port-file, and serves one client at a time until it is stopped. For
each connection it appends one JSON line to --record when the client has
gone:
  chunks    [[seconds, hex], ...]  the data bytes as they arrived
  settings  [[name, value], ...]   every line setting the client asked for
  lines     [[seconds, dtr, rts], ...]  the modem lines after each change
DSR follows DTR. The modem lines are checked after every chunk received,
so that a change of DSR is notified at once.

--close-after N ends each connection once N data bytes have arrived.
--rate R makes the port refuse every rate but R.
--refuse-com-port answers the client's COM-PORT-OPTION with DONT.
--tells-empty SLOW makes the fake port a UART at 115,200 baud 8N1 that runs SLOW
(a fraction) slow and tells when its shift register is empty, as a server on a
real UART can: NOTIFY-LINESTATE with the bit set once the client asks for it and
whenever the UART has sent its last byte, clear when bytes arrive for an idle one.
"""

import argparse
import json
import os
import select
import signal
import socket
import sys
import threading
import time

import serial
import serial.rfc2217


class FakePort:
    """What PortManager needs of a serial port, recording what it is given."""

    def __init__(self, record, allowed_rate):
        self._record = record
        self._allowed_rate = allowed_rate
        self._baudrate = 9600
        self._bytesize = 8
        self._parity = "N"
        self._stopbits = 1
        self.xonxoff = False
        self.rtscts = False
        self.break_condition = False
        self._dtr = False
        self._rts = False
        self.cts = False
        self.ri = False
        self.cd = False

    def _set(self, name, value):
        self._record["settings"].append([name, value])

    @property
    def baudrate(self):
        return self._baudrate

    @baudrate.setter
    def baudrate(self, value):
        self._set("baudrate", value)
        if self._allowed_rate is not None and value != self._allowed_rate:
            raise ValueError("rate refused")
        self._baudrate = value

    @property
    def bytesize(self):
        return self._bytesize

    @bytesize.setter
    def bytesize(self, value):
        self._set("bytesize", value)
        self._bytesize = value

    @property
    def parity(self):
        return self._parity

    @parity.setter
    def parity(self, value):
        self._set("parity", value)
        self._parity = value

    @property
    def stopbits(self):
        return self._stopbits

    @stopbits.setter
    def stopbits(self, value):
        self._set("stopbits", value)
        self._stopbits = value

    def _lines(self):
        self._record["lines"].append([time.monotonic(), self._dtr, self._rts])

    @property
    def dtr(self):
        return self._dtr

    @dtr.setter
    def dtr(self, value):
        self._dtr = bool(value)
        self._lines()

    @property
    def rts(self):
        return self._rts

    @rts.setter
    def rts(self, value):
        self._rts = bool(value)
        self._lines()

    @property
    def dsr(self):
        return self._dtr

    def reset_input_buffer(self):
        self._record["purges"] += 1

    def reset_output_buffer(self):
        self._record["purges"] += 1


class Connection:
    """PortManager writes its answers through this."""

    def __init__(self, sock):
        self._sock = sock
        self._lock = threading.Lock()

    def write(self, data):
        with self._lock:
            try:
                self._sock.sendall(data)
            except OSError:
                pass


SHIFT_EMPTY = 0x40
FRAME_S = 10 / 115200


class FarUart:
    """The far UART's wire on arrival times, with its line state notices."""

    def __init__(self, manager, slow):
        self._manager = manager
        self._frame = FRAME_S * (1 + slow)
        self._told = False
        self.end = None  # when the last byte leaves; None while idle

    def _tell(self, state):
        self._manager.rfc2217_send_subnegotiation(serial.rfc2217.SERVER_NOTIFY_LINESTATE,
                                                  bytes([state]))

    def received(self, now, count):
        if self._manager.linstate_mask & SHIFT_EMPTY and not self._told:
            self._told = True
            if self.end is None:
                self._tell(SHIFT_EMPTY)
        if count == 0:
            return
        if self.end is None:
            self._tell(0)
        self.end = max(now, self.end or now) + count * self._frame

    def timeout(self):
        return None if self.end is None else max(0, self.end - time.monotonic())

    def run(self):
        if self.end is not None and time.monotonic() >= self.end:
            self.end = None
            self._tell(SHIFT_EMPTY)


def serve(client, args):
    record = {"chunks": [], "settings": [], "lines": [], "purges": 0}
    port = FakePort(record, args.rate)
    connection = Connection(client)
    if args.refuse_com_port:
        # Refuse before PortManager can agree: DONT COM-PORT-OPTION, then
        # drop the client's requests on the floor.
        connection.write(bytes([255, 254, 44]))
    manager = serial.rfc2217.PortManager(port, connection)
    manager.linstate_mask = 0
    uart = FarUart(manager, args.tells_empty) if args.tells_empty is not None else None
    received = 0
    while True:
        if uart:
            ready, _, _ = select.select([client], [], [], uart.timeout())
            uart.run()
            if not ready:
                continue
        try:
            data = client.recv(65536)
        except OSError:
            break
        if not data:
            break
        now = time.monotonic()
        if args.refuse_com_port:
            continue
        payload = b"".join(manager.filter(data))
        if payload:
            record["chunks"].append([now, payload.hex()])
            received += len(payload)
        if uart:
            uart.received(now, len(payload))
        manager.check_modem_lines()
        if args.close_after is not None and received >= args.close_after:
            break
    with open(args.record, "a") as out:
        out.write(json.dumps(record) + "\n")
    client.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--close-after", type=int)
    parser.add_argument("--rate", type=int)
    parser.add_argument("--refuse-com-port", action="store_true")
    parser.add_argument("--ipv6", action="store_true")
    parser.add_argument("--tells-empty", type=float)
    args = parser.parse_args()

    family = socket.AF_INET6 if args.ipv6 else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("::1" if args.ipv6 else "127.0.0.1", 0))
    listener.listen(1)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    temporary = args.port_file + ".new"
    with open(temporary, "w") as out:
        out.write(str(listener.getsockname()[1]))
    os.rename(temporary, args.port_file)
    while True:
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        serve(client, args)


if __name__ == "__main__":
    sys.exit(main())
