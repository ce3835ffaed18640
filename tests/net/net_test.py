#!/usr/bin/python3
"""End-to-end tests of network serial lines: the real tavo binary against
real servers on 127.0.0.1, each started and stopped (by its pid) here.

  python3 net_test.py --tavo BUILD/tavo --peak-rss BUILD/tests/net/tavo_peak_rss [unittest
      arguments, e.g. Pyserial]

Servers: pyserial's RFC 2217 PortManager around a recording fake port
(rfc2217_server.py next to this file), and ser2net in RFC 2217 and raw TCP
mode on a pseudo-terminal whose master side this script reads with arrival
times. What reaches the far side is compared with what the simulator gets
for the same command, and every pause of the simulator's line must be a gap
of at least its length on a far wire timed from the arrival times.
"""

import concurrent.futures
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "rfc2217_server.py")
TAVO = None  # set from the command line
PEAK_RSS = None  # the same, for the runs whose memory is measured


def find_ser2net():
    """ser2net's path, or None. Debian puts it in /usr/sbin, which a normal user's PATH
    leaves out."""
    return shutil.which("ser2net", path=os.pathsep.join(
        [os.environ.get("PATH", ""), "/usr/local/sbin", "/usr/sbin", "/sbin"]))


def ser2net_version():
    """The installed ser2net's version as (major, minor, patch), from `ser2net -v`."""
    out = subprocess.run([find_ser2net() or "ser2net", "-v"], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=WAIT_S)
    found = re.search(r"version (\d+)\.(\d+)\.(\d+)", out.stdout + out.stderr)
    if not found:
        raise AssertionError("cannot read ser2net's version from `ser2net -v`: %r"
                             % (out.stdout + out.stderr))
    return tuple(int(n) for n in found.groups())


FRAME_S = 10 / 115200  # one 8N1 byte at 115,200 baud
PAUSES_US = (500_000, 196_608, 65_536)  # the pauses a run makes on the wire
NOT_CONNECTED = "Error: emulator not connected to defined serial port"
WAIT_S = 10  # the longest any single wait in these tests may take
MAX_BACKLOG_S = 0.040  # line time the far UART may have waiting: the 26 ms of credit, and slack


def image(size, seed):
    out = bytearray(size)
    x = seed * 2654435761 + 1
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def flat(transcript):
    """A transcript without its line ends: a message may start at the end of a row."""
    return transcript.replace("\n", "")


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def listening(port):
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return True
    return False


def stop_process(process):
    """Stops a server this test started, by its pid."""
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait(timeout=3)


class Run:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err


def tavo_env(wiring):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVO_")}
    for n in range(2, 5):
        env["TAVO_COM%d" % n] = "/nonexistent/COM%d" % n
    env["TAVO_COM1"] = wiring
    return env


def start_tavo(directory, args, wiring):
    return subprocess.Popen([TAVO] + args, cwd=directory, env=tavo_env(wiring),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def run_tavo(directory, args, wiring, timeout=60):
    process = start_tavo(directory, args, wiring)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.kill(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        raise AssertionError("tavo did not end within %d s: %s" % (timeout, err))
    return Run(process.returncode, out, err)


def far_wire(chunks, frame=FRAME_S):
    """Arrival times to a far UART at 115,200 8N1 (or `frame` seconds a byte): the bytes, each idle
    stretch longer than 1 ms as {index of the next byte: seconds}, and the
    most line time the UART ever had waiting (a late arrival only shortens
    it, so a bound on it holds on a loaded machine)."""
    data = bytearray()
    gaps = {}
    end = None
    backlog = 0.0
    for when, payload in chunks:
        for b in payload:
            start = when if end is None else max(when, end)
            if end is not None and start - end > 0.001:
                gaps[len(data)] = start - end
            data.append(b)
            end = start + frame
        backlog = max(backlog, end - when)
    return bytes(data), gaps, backlog


class Scratch:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="tavo-net-")

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, data):
        with open(self.file(name), "wb") as out:
            out.write(data)

    def read(self, name):
        with open(self.file(name), "rb") as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def simulated(args, files, settings=None):
    """What the simulator receives for the same command: bytes and pauses."""
    scratch = Scratch()
    try:
        for name, data in files.items():
            scratch.write(name, data)
        if settings is not None:
            scratch.write("tavo.set", settings)
        report = scratch.file("report.json")
        run = run_tavo(scratch.path, args, "sim:" + report)
        assert run.status == 0, run.out + run.err
        with open(report) as f:
            parsed = json.load(f)
        return bytes.fromhex(parsed["bytes"]), parsed["gaps"]
    finally:
        scratch.remove()


def pause_of(gap_us):
    """The pause behind a gap the simulator saw: the longest that fits."""
    return max([p for p in PAUSES_US if p <= gap_us], default=0)


def check_far_side(case, chunks, args, files, settings=None, simulations=None, frame=FRAME_S,
                   max_backlog=MAX_BACKLOG_S):
    """Checks, for the test `case`, that the far wire timed from `chunks` carries what
    the simulator receives for the same command, paced to the line and with every
    pause at least as long. `simulations` may hold that simulator run already, as a
    future under the command's key; `frame` is a byte's time at the far UART. What the
    simulator received."""
    key = (tuple(args), tuple(sorted(files.items())), settings)
    future = simulations.pop(key, None) if simulations is not None else None
    expected, pauses = future.result() if future else simulated(args, files, settings)
    data, gaps, backlog = far_wire(chunks, frame)
    # Paced to the line: the far UART never has much more than the 26 ms that
    # may be ahead of it (a server passes bytes on at once, 100 KB in 11 ms).
    case.assertLess(backlog, max_backlog)
    case.assertEqual(len(data), len(expected))
    case.assertEqual(data, expected)
    for index, gap_us in pauses:
        pause = pause_of(gap_us)
        case.assertGreaterEqual(gaps.get(index, 0) * 1e6, pause,
                                "the pause before byte %d at the far side" % index)
    return expected


def after_first(chunks, first):
    """The arrivals after the first `first` bytes: a later run's on a line that
    carried an earlier one."""
    seen, out = 0, []
    for t, payload in chunks:
        if seen >= first:
            out.append((t, payload))
        elif seen + len(payload) > first:
            out.append((t, payload[first - seen:]))
        seen += len(payload)
    return out


class ScriptServer:
    """A server script next to this file that writes the port it listens on to
    --port-file; started and stopped by its pid."""

    started = 0

    def __init__(self, scratch, script, what, *options):
        ScriptServer.started += 1
        port_file = scratch.file("server%d.port" % ScriptServer.started)
        self.process = subprocess.Popen(
            [sys.executable, script, "--port-file", port_file] + list(options),
            stdin=subprocess.DEVNULL)
        try:
            wait_until(lambda: os.path.exists(port_file), what + " to listen")
        except AssertionError:
            self.stop()
            raise
        with open(port_file) as f:
            self.port = int(f.read())

    def stop(self):
        stop_process(self.process)


class PyserialServer(ScriptServer):
    """rfc2217_server.py, recording each connection."""

    def __init__(self, scratch, *options):
        self.record = scratch.file("record%d.jsonl" % (ScriptServer.started + 1))
        super().__init__(scratch, SERVER, "the RFC 2217 server", "--record", self.record,
                         *options)
        self.host = "[::1]" if "--ipv6" in options else "127.0.0.1"

    def wiring(self, suffix=""):
        return "rfc2217://%s:%d%s" % (self.host, self.port, suffix)

    def connections(self, count):
        """The records of the first `count` connections, waiting for them."""
        def lines():
            if not os.path.exists(self.record):
                return []
            with open(self.record) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        wait_until(lambda: len(lines()) >= count, "the server's record")
        return lines()[:count]


class Ser2net:
    """ser2net in the foreground on a pseudo-terminal; the master side is
    read here with arrival times."""

    # The line as ser2net opens it: another rate and stop bits than TAVO asks for. (A
    # pseudo-terminal keeps 8 data bits without parity whatever it is told, so those
    # two settings cannot be seen here; the pyserial server records them.)
    CONNECTOR = "9600n82"
    LINE_BITS = termios.CSIZE | termios.PARENB | termios.PARODD | termios.CSTOPB

    def __init__(self, scratch, accepter, dsr_suffix=True):
        self.master, slave = os.openpty()
        self.slave_name = os.ttyname(slave)
        os.close(slave)
        self.port = free_port()
        self.kind = "rfc2217" if "rfc2217" in accepter else "tcp"
        self.suffix = ",dsr=dtr" if dsr_suffix else ""
        config = scratch.file("ser2net.yaml")
        with open(config, "w") as f:
            f.write("connection: &line\n"
                    "  accepter: %s,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,%s\n" %
                    (accepter, self.port, self.slave_name, self.CONNECTOR))
        self.log = open(scratch.file("ser2net.log"), "w")
        self.process = subprocess.Popen(
            [find_ser2net() or "ser2net", "-n", "-d", "-u", "-c", config, "-P",
             scratch.file("ser2net.pid")],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        self.chunks = []
        self.lines = set()  # (speed, character format bits) while bytes arrived
        self.first_line = None  # the same as the first bytes arrived
        self._stop = False
        self._reader = threading.Thread(target=self._read)
        self._reader.start()
        try:
            # ser2net never exits on a bad configuration: it just never listens.
            wait_until(lambda: listening(self.port), "ser2net to listen")
        except AssertionError:
            self.stop()
            raise

    def _read(self):
        while not self._stop:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            # The line as it is when the bytes have arrived, before they are read: a
            # server that sets the line after writing them shows here.
            attributes = termios.tcgetattr(self.master)
            try:
                data = os.read(self.master, 65536)
            except OSError:
                time.sleep(0.01)  # no slave open at the moment
                continue
            if not self.chunks:
                self.first_line = (attributes[4], attributes[2] & self.LINE_BITS)
            self.chunks.append((time.monotonic(), data))
            self.lines.add((attributes[4], attributes[2] & self.LINE_BITS))

    def wiring(self):
        return "%s://127.0.0.1:%d%s" % (self.kind, self.port, self.suffix)

    def received(self, count):
        wait_until(lambda: sum(len(c[1]) for c in self.chunks) >= count,
                   "%d bytes at the pseudo-terminal" % count)
        time.sleep(0.05)
        return list(self.chunks)

    def stop(self):
        stop_process(self.process)
        self._stop = True
        self._reader.join()
        os.close(self.master)
        self.log.close()


class Downloads:
    """Whole runs through a server; subclasses say which (start_server)."""

    def setUp(self):
        self.scratch = Scratch()
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        self.simulations = {}
        self.server = self.start_server()

    def tearDown(self):
        self.server.stop()
        self.pool.shutdown(wait=True)
        self.scratch.remove()

    def restart(self, *args, **options):
        """The server stopped and started again with these options."""
        self.server.stop()
        self.server = self.start_server(*args, **options)

    def wiring(self):
        return self.server.wiring()

    def check_far_side(self, chunks, args, files, settings=None, frame=FRAME_S,
                       max_backlog=MAX_BACKLOG_S):
        return check_far_side(self, chunks, args, files, settings, self.simulations, frame,
                              max_backlog)

    def download(self, size, type_option, seed):
        rom = image(size, seed)
        self.scratch.write("ROM.bin", rom)
        # The simulator's run for the comparison goes on meanwhile: both are real time.
        args = ["ROM", type_option, "/1"]
        key = (tuple(args), (("ROM.bin", rom),), None)
        self.simulations[key] = self.pool.submit(simulated, args, {"ROM.bin": rom})
        run = run_tavo(self.scratch.path, args, self.wiring())
        self.assertEqual(run.status, 0, run.out + run.err)
        self.assertEqual(run.err, "")
        self.assertTrue(os.path.exists(self.scratch.file("tavo.set")))
        return rom, run

    def test_download_2k(self):
        rom, _ = self.download(2048, "/2716", 1)
        sent = self.check_far_side(self.far_chunks(1, 2072), ["ROM", "/2716", "/1"],
                                   {"ROM.bin": rom})
        self.assertEqual(len(sent), 2072)

    def test_download_32k(self):
        rom, _ = self.download(32768, "/27256", 2)
        self.check_far_side(self.far_chunks(1, 32972), ["ROM", "/27256", "/1"],
                            {"ROM.bin": rom})

    def test_reset_pulse(self):
        rom, _ = self.download(2048, "/2716", 3)
        settings = self.scratch.read("tavo.set")
        expected, _ = simulated(["/R"], {"ROM.bin": rom}, settings)
        run = run_tavo(self.scratch.path, ["/R"], self.wiring())
        self.assertEqual(run.status, 0, run.out + run.err)
        self.assertEqual(self.scratch.read("tavo.set"), settings)
        chunks = self.far_chunks(2, 2072 + len(expected))
        second = self.second_run(chunks, 2072)
        self.check_far_side(second, ["/R"], {"ROM.bin": rom}, settings)


class Pyserial(Downloads, unittest.TestCase):
    def start_server(self, *options):
        return PyserialServer(self.scratch, *options)

    def far_chunks(self, connections, _):
        record = self.server.connections(connections)[-1]
        return [(t, bytes.fromhex(h)) for t, h in record["chunks"]]

    def second_run(self, chunks, _):
        return chunks

    def test_line_settings_and_modem_lines(self):
        self.download(2048, "/2716", 4)
        record = self.server.connections(1)[0]
        self.assertEqual(record["settings"],
                         [["baudrate", 115200], ["bytesize", 8], ["parity", "N"], ["stopbits", 1]])
        self.assertEqual(record["purges"], 0)
        lines = record["lines"]
        raised = next(t for t, dtr, rts in lines if dtr and rts)
        dropped = next(t for t, dtr, rts in lines if t > raised and not dtr and not rts)
        self.assertGreaterEqual(dropped - raised, 0.065536)
        self.assertLessEqual(dropped, record["chunks"][0][0], "lines fell before the first byte")
        self.assertEqual(lines[-1][1:], [False, False])

    def test_download_over_ipv6(self):
        self.restart("--ipv6")
        self.assertIn("[::1]", self.wiring())
        rom, _ = self.download(2048, "/2716", 15)
        self.check_far_side(self.far_chunks(1, 2072), ["ROM", "/2716", "/1"], {"ROM.bin": rom})

    def test_a_server_that_tells_its_uart_is_empty_is_waited_for(self):
        # A far UART 2 % slow, eight times what the line clock's margin covers: the pause
        # after the first bank (65 KB of line) is whole because the server tells when the
        # UART's shift register is empty, and the run waits for that.
        self.restart("--tells-empty", "0.02")
        rom, _ = self.download(100_000, "/27010", 19)
        self.check_far_side(self.far_chunks(1, 100_954), ["ROM", "/27010", "/1"],
                            {"ROM.bin": rom}, frame=FRAME_S * 1.02,
                            max_backlog=MAX_BACKLOG_S + 0.02 * 100_954 * FRAME_S)

    def test_closed_mid_download(self):
        self.restart("--close-after", "5000")
        self.scratch.write("ROM.bin", image(32768, 5))
        previous = bytes([0xF0, 0x02]) + b"OLD.bin".ljust(80, b"\0") + bytes([7, 0, 0, 5])
        self.scratch.write("tavo.set", previous)
        run = run_tavo(self.scratch.path, ["ROM", "/27256", "/1"], self.wiring())
        self.assertEqual(run.status, 1, run.out + run.err)
        self.assertIn(NOT_CONNECTED, flat(run.out))
        self.assertIn(self.wiring() + ": line lost", run.err)
        self.assertEqual(self.scratch.read("tavo.set"), previous)

    def test_server_refusing(self):
        # What the server refuses, its options, the image's seed, what the note must hold,
        # whether the note is one line, whether no data byte may reach the line.
        cases = (
            ("COM-PORT-OPTION", ["--refuse-com-port"], 6,
             lambda port: ["127.0.0.1:%d: the server refused COM-PORT-OPTION" % port], True,
             False),
            ("the rate", ["--rate", "9600"], 7,
             lambda port: ["cannot set the line to 115200 8N1", "9600 baud"], False, True),
        )
        for refused, options, seed, notes, one_line, no_data in cases:
            with self.subTest(refused=refused):
                self.restart(*options)
                self.scratch.write("ROM.bin", image(2048, seed))
                run = run_tavo(self.scratch.path, ["ROM", "/2716", "/1"], self.wiring())
                self.assertEqual(run.status, 1)
                self.assertIn(NOT_CONNECTED, flat(run.out))
                if one_line:
                    self.assertEqual(run.err.count("\n"), 1, run.err)
                for note in notes(self.server.port):
                    self.assertIn(note, run.err)
                self.assertFalse(os.path.exists(self.scratch.file("tavo.set")))
                if no_data:
                    record = self.server.connections(1)[0]
                    self.assertEqual(record["chunks"], [],
                                     "no data byte went to a line at the wrong rate")

    def test_interrupt_during_a_send(self):
        self.scratch.write("ROM.bin", image(32768, 8))
        process = start_tavo(self.scratch.path, ["ROM", "/27256", "/1"], self.wiring())
        time.sleep(1.5)
        sent = time.monotonic()
        os.kill(process.pid, signal.SIGINT)
        process.communicate(timeout=WAIT_S)
        self.assertEqual(process.returncode, 130)
        self.assertLess(time.monotonic() - sent, 1.0)
        self.assertFalse(os.path.exists(self.scratch.file("tavo.set")))


class Ser2netRfc2217(Downloads, unittest.TestCase):
    accepter = "telnet(rfc2217),tcp"

    def start_server(self, dsr_suffix=True):
        return Ser2net(self.scratch, self.accepter, dsr_suffix)

    def far_chunks(self, _, count):
        return self.server.received(count)

    def second_run(self, chunks, first):
        return after_first(chunks, first)

    def test_a_two_bank_download_arrives_whole(self):
        # 100,954 bytes with a pause after 65 KB of line: the stream survives the close
        # at the end, and the pause after a long stretch still falls on the far wire.
        rom, _ = self.download(100_000, "/27010", 16)
        self.check_far_side(self.far_chunks(1, 100_954), ["ROM", "/27010", "/1"],
                            {"ROM.bin": rom})

    def test_line_set_through_the_server(self):
        # ser2net opens the line at 9600 baud with two stop bits: the first byte, the
        # reset-hold command's, must already find it at 115,200 8N1.
        self.download(2048, "/2716", 9)
        self.server.received(2072)
        self.assertEqual(self.server.first_line, (termios.B115200, termios.CS8))
        self.assertEqual(self.server.lines, {(termios.B115200, termios.CS8)})  # 115,200 8N1

    def second_client_refused(self, version):
        """Whether ser2net turns away a second client of a line that has one. On an RFC 2217
        port 4.3 (Debian 12's) does; 4.6 (Debian 13's and testing's) takes it."""
        return version < (4, 6)

    def test_in_use(self):
        version = ser2net_version()
        holder = socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT_S)
        try:
            time.sleep(0.2)
            if self.second_client_refused(version):
                self.scratch.write("ROM.bin", image(2048, 10))
                run = run_tavo(self.scratch.path, ["ROM", "/2716", "/1"], self.wiring())
                self.assertEqual(run.status, 1)
                self.assertIn(NOT_CONNECTED, flat(run.out))
                self.assertIn("port is in use", run.err)
                self.assertEqual(run.err.count("\n"), 1, run.err)
            else:
                # This ser2net lets TAVO onto a line another program's client holds, and the
                # download goes out whole beside it: what TAVO promises with this server. TAVO
                # holds a line against a second run of its own on this machine
                # (OneRunAtATime); another program's client, or another machine's, only the
                # server can turn away (max-connections: 1).
                rom, _ = self.download(2048, "/2716", 10)
                self.check_far_side(self.far_chunks(1, 2072), ["ROM", "/2716", "/1"],
                                    {"ROM.bin": rom})
                holder.setblocking(False)
                try:
                    self.assertNotEqual(holder.recv(1), b"", "ser2net %d.%d.%d dropped the "
                                        "first client" % version)
                except BlockingIOError:
                    pass  # still connected, nothing for it
        finally:
            holder.close()

    def test_closed_mid_download(self):
        self.scratch.write("ROM.bin", image(32768, 11))
        process = start_tavo(self.scratch.path, ["ROM", "/27256", "/1"], self.wiring())
        self.server.received(5000)
        os.kill(self.server.process.pid, signal.SIGKILL)
        self.server.process.wait(timeout=WAIT_S)
        out, err = process.communicate(timeout=WAIT_S)
        self.assertEqual(process.returncode, 1, out + err)
        self.assertIn(NOT_CONNECTED, flat(out))
        self.assertIn(": line lost", err)
        self.assertFalse(os.path.exists(self.scratch.file("tavo.set")))

    def test_without_the_suffix_no_emulator_is_seen(self):
        self.restart(dsr_suffix=False)
        self.scratch.write("ROM.bin", image(2048, 12))
        run = run_tavo(self.scratch.path, ["ROM", "/2716", "/1"], self.wiring())
        self.assertEqual(run.status, 1)
        self.assertIn(NOT_CONNECTED, flat(run.out))
        self.assertIn(",dsr=dtr", run.err)
        self.assertEqual(run.err.count("\n"), 1, run.err)


    def test_standard_error_closed_sends_no_note_down_the_line(self):
        # With descriptor 2 closed the connection must not take its number: the
        # note that the line has no DSR goes nowhere, and the line gets no byte.
        self.restart(dsr_suffix=False)
        self.scratch.write("ROM.bin", image(2048, 17))
        process = subprocess.Popen([TAVO, "ROM", "/2716", "/1"], cwd=self.scratch.path,
                                   env=tavo_env(self.wiring()), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, text=True,
                                   preexec_fn=lambda: os.close(2))
        out, _ = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 1, out)
        self.assertIn(NOT_CONNECTED, flat(out))
        time.sleep(0.2)
        self.assertEqual(b"".join(c[1] for c in self.server.chunks), b"")
        self.assertFalse(os.path.exists(self.scratch.file("tavo.set")))


class Ser2netRaw(Ser2netRfc2217):
    accepter = "tcp"

    def second_client_refused(self, version):
        # A raw port turns the second client away in 4.3 and 4.6 alike.
        return True

    def test_line_set_through_the_server(self):
        # A raw port's line is set at the server: its configuration stays.
        self.download(2048, "/2716", 13)
        self.server.received(2072)
        self.assertEqual(self.server.first_line, (termios.B9600, termios.CS8 | termios.CSTOPB))
        self.assertEqual(self.server.lines, {(termios.B9600, termios.CS8 | termios.CSTOPB)})


class Failures(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.scratch.write("ROM.bin", image(2048, 14))

    def tearDown(self):
        self.scratch.remove()

    def failed_run(self, wiring, reason):
        started = time.monotonic()
        run = run_tavo(self.scratch.path, ["ROM", "/2716", "/1"], wiring)
        self.assertEqual(run.status, 1, run.out + run.err)
        self.assertIn(NOT_CONNECTED, flat(run.out))
        self.assertEqual(run.err.count("\n"), 1, run.err)
        self.assertIn(reason, run.err)
        self.assertFalse(os.path.exists(self.scratch.file("tavo.set")))
        return run, time.monotonic() - started

    def test_no_server(self):
        for scheme in ("rfc2217", "tcp"):
            port = free_port()
            run, _ = self.failed_run("%s://127.0.0.1:%d" % (scheme, port), "connection refused")
            self.assertIn("127.0.0.1:%d" % port, run.err)

    def test_name_that_does_not_resolve(self):
        # A label longer than DNS allows (63 bytes) fails in the resolver itself, so the
        # test asks no name server anything.
        self.failed_run("rfc2217://%s.invalid:2217" % ("a" * 70), "cannot resolve the name")

    def test_not_an_address(self):
        self.failed_run("rfc2217://[::1:2217", "HOST:PORT")

    def full_listener(self):
        """A listener on 127.0.0.1 whose queue is full: a connect gets no answer."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        fillers = []
        for _ in range(3):
            filler = socket.socket()
            filler.setblocking(False)
            try:
                filler.connect(listener.getsockname())
            except BlockingIOError:
                pass
            fillers.append(filler)
        time.sleep(0.2)
        return listener, fillers

    def test_no_answer(self):
        listener, fillers = self.full_listener()
        try:
            port = listener.getsockname()[1]
            run, took = self.failed_run("rfc2217://127.0.0.1:%d" % port, "no answer within")
            self.assertIn("127.0.0.1:%d" % port, run.err)
            self.assertGreaterEqual(took, 4.5)
        finally:
            for s in fillers + [listener]:
                s.close()

    def test_interrupt_during_a_connect(self):
        listener, fillers = self.full_listener()
        try:
            wiring = "rfc2217://127.0.0.1:%d" % listener.getsockname()[1]
            process = start_tavo(self.scratch.path, ["ROM", "/2716", "/1"], wiring)
            time.sleep(1.0)
            sent = time.monotonic()
            os.kill(process.pid, signal.SIGINT)
            process.communicate(timeout=WAIT_S)
            self.assertEqual(process.returncode, 130)
            self.assertLess(time.monotonic() - sent, 1.0)
            self.assertFalse(os.path.exists(self.scratch.file("tavo.set")))
        finally:
            for s in fillers + [listener]:
                s.close()


class ManyClientServer:
    """A raw TCP server on 127.0.0.1 that takes every client, as ser2net 4.6 does, and
    records what each sends. It stops reading the first client once `hold_after` bytes
    have come, until let go (release), so that the first run holds the line meanwhile:
    its receive buffer is small, so the run waits on it in the middle of the image."""

    def __init__(self, hold_after):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.hold_after = hold_after
        self.held = threading.Event()  # the first client is being held
        self.go = threading.Event()
        self.lock = threading.Lock()
        self.connections = []  # [bytearray of what came, whether the client has closed]
        self.threads = []
        self.stopping = False
        self.acceptor = threading.Thread(target=self._accept)
        self.acceptor.start()

    def _accept(self):
        while not self.stopping:
            ready, _, _ = select.select([self.listener], [], [], 0.05)
            if not ready:
                continue
            client, _ = self.listener.accept()
            with self.lock:
                record = [bytearray(), False]
                first = not self.connections
                self.connections.append(record)
            reader = threading.Thread(target=self._read, args=(client, record, first))
            reader.start()
            self.threads.append(reader)

    def _read(self, client, record, first):
        with client:
            while not self.stopping:
                if first and len(record[0]) >= self.hold_after and not self.go.is_set():
                    self.held.set()
                    self.go.wait(0.05)
                    continue
                ready, _, _ = select.select([client], [], [], 0.05)
                if not ready:
                    continue
                try:
                    data = client.recv(65536)
                except ConnectionError:
                    data = b""
                if not data:
                    break
                with self.lock:
                    record[0] += data
        record[1] = True

    def connection(self, index):
        """What client `index` (0 the first) sent, once it has closed."""
        wait_until(lambda: len(self.connections) > index and self.connections[index][1],
                   "client %d of the server to close" % index)
        return bytes(self.connections[index][0])

    def release(self):
        self.go.set()

    def stop(self):
        self.stopping = True
        self.go.set()
        self.acceptor.join()
        for t in self.threads:
            t.join()
        self.listener.close()


class OneRunAtATime(unittest.TestCase):
    """Two runs on one network line: the second is refused while the first holds it, and
    nothing of it reaches the server, however many clients the server takes; once the
    first has ended, a new run gets the line."""

    def setUp(self):
        self.scratches = []
        self.server = ManyClientServer(hold_after=1000)

    def tearDown(self):
        self.server.stop()
        for scratch in self.scratches:
            scratch.remove()

    def scratch(self, settings=None):
        scratch = Scratch()
        self.scratches.append(scratch)
        scratch.write("ROM.bin", self.rom)
        if settings is not None:
            scratch.write("tavo.set", settings)
        return scratch

    def test_a_second_run_is_refused_while_the_first_holds_the_line(self):
        self.rom = image(32768, 30)
        args = ["ROM", "/27256", "/1"]
        expected, _ = simulated(args, {"ROM.bin": self.rom})
        address = "tcp://127.0.0.1:%d" % self.server.port
        wiring = address + ",dsr=dtr"
        first_dir = self.scratch()
        first = start_tavo(first_dir.path, args, wiring)
        try:
            if not self.server.held.wait(WAIT_S):
                self.fail("the first run's bytes did not come")
            second_dir = self.scratch(PREVIOUS)
            second = run_tavo(second_dir.path, args, wiring)
            self.assertIsNone(first.poll(), "the first run ended while it was held")
            self.assertEqual(second.status, 1, second.out + second.err)
            self.assertIn(NOT_CONNECTED, flat(second.out))
            self.assertEqual(second.err.count("\n"), 1, second.err)
            self.assertRegex(second.err, re.escape(address) + r"\S*: in use by another program "
                             r"\(pid %d\)\n$" % first.pid)
            self.assertEqual(second_dir.read("tavo.set"), PREVIOUS)
            self.assertEqual(self.server.connection(1), b"", "the second run's bytes came")
        finally:
            self.server.release()
            out, err = first.communicate(timeout=60)
        self.assertEqual(first.returncode, 0, out + err)
        self.assertEqual(err, "")
        self.assertEqual(self.server.connection(0), expected)
        self.assertTrue(os.path.exists(first_dir.file("tavo.set")))
        # The line is free again.
        third_dir = self.scratch(PREVIOUS)
        third = run_tavo(third_dir.path, args, wiring)
        self.assertEqual(third.status, 0, third.out + third.err)
        self.assertEqual(third.err, "")
        self.assertEqual(self.server.connection(2), expected)
        self.assertNotEqual(third_dir.read("tavo.set"), PREVIOUS)


HOSTILE = os.path.join(HERE, "hostile_server.py")
IN_NAMESPACE = os.path.join(HERE, "in_namespace.py")
RSS_LIMIT_KB = 8 * 1024  # what a run may take whatever a server sends
PREVIOUS = bytes([0xF0, 0x02]) + b"OLD.bin".ljust(80, b"\0") + bytes([7, 0, 0, 5])


class Measured:
    def __init__(self, status, out, err, rss_kb, cpu_s, wall_s):
        self.status, self.out, self.err = status, out, err
        self.rss_kb, self.cpu_s, self.wall_s = rss_kb, cpu_s, wall_s


def measured_run(directory, args, wiring, timeout=60):
    """A run with its peak resident memory and CPU time, from wait4 in a small
    process of its own (tavo_peak_rss): forked from this interpreter, the run's
    peak would count the interpreter's pages."""
    report = os.path.join(directory, "run.rusage")
    started = time.monotonic()
    process = subprocess.Popen([PEAK_RSS, report, TAVO] + args, cwd=directory,
                               env=tavo_env(wiring), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.kill(process.pid, signal.SIGKILL)  # the run dies with it
        process.communicate()
        raise AssertionError("tavo did not end within %d s" % timeout)
    with open(report) as f:
        rss_kb, user_s, system_s = f.read().split()
    os.remove(report)
    return Measured(process.returncode, out, err, int(rss_kb), float(user_s) + float(system_s),
                    time.monotonic() - started)


def sanitized():
    with open(TAVO, "rb") as f:
        return b"__asan_init" in f.read()


class HostileServer(ScriptServer):
    """hostile_server.py in one of its modes."""

    def __init__(self, scratch, mode, after=0):
        super().__init__(scratch, HOSTILE, "the server", "--mode", mode, "--after", str(after))


class Hostile(unittest.TestCase):
    """Servers that flood, stop reading or vanish: every run ends as a lost line
    within its time limits, in bounded memory, and tavo.set is left alone."""

    rss_limit_kb = None

    def setUp(self):
        if PEAK_RSS is None:
            self.fail("cannot run: needs --peak-rss PATH (the build's tavo_peak_rss)")
        self.scratch = Scratch()
        self.scratch.write("tavo.set", PREVIOUS)
        self.server = None
        if Hostile.rss_limit_kb is None:
            # Under the sanitizers a run's memory starts far higher: the bound is on
            # what comes on top of a run that fails at once.
            limit = RSS_LIMIT_KB
            if sanitized():
                self.scratch.write("ROM.bin", image(2048, 20))
                base = measured_run(self.scratch.path, ["ROM", "/2716", "/1"],
                                    "tcp://127.0.0.1:%d" % free_port())
                limit += base.rss_kb
            Hostile.rss_limit_kb = limit

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.scratch.remove()

    def lost_run(self, wiring, size, type_option, seconds):
        self.scratch.write("ROM.bin", image(size, 21))
        run = measured_run(self.scratch.path, ["ROM", type_option, "/1"], wiring)
        seen = "%d KB at most, %.1f s of CPU in %.1f s: %s" % (run.rss_kb, run.cpu_s,
                                                                run.wall_s, run.err)
        self.assertLess(run.rss_kb, Hostile.rss_limit_kb, seen)
        self.assertLess(run.wall_s, seconds, seen)
        self.assertLessEqual(run.cpu_s, 0.3 * run.wall_s + 0.5, seen)  # no busy loop
        self.assertEqual(run.status, 1, run.out + run.err)
        self.assertIn(NOT_CONNECTED, flat(run.out))
        self.assertIn(wiring.split(",")[0] + ": ", run.err)
        self.assertEqual(run.err.count("\n"), 1, run.err)
        self.assertEqual(self.scratch.read("tavo.set"), PREVIOUS)
        return run

    def test_option_floods(self):
        # A server that asks for telnet options for ever, reading what it is sent or not.
        for mode in ("negotiate", "negotiate-read"):
            with self.subTest(mode=mode):
                self.server = HostileServer(self.scratch, mode)
                try:
                    run = self.lost_run("rfc2217://127.0.0.1:%d" % self.server.port, 2048,
                                        "/2716", 8)
                    self.assertIn("keeps negotiating", run.err)
                finally:
                    self.server.stop()
                    self.server = None

    def test_a_server_that_sends_and_never_reads(self):
        self.server = HostileServer(self.scratch, "data")
        run = self.lost_run("tcp://127.0.0.1:%d,dsr=dtr" % self.server.port, 32768, "/27256",
                            16)
        self.assertIn(": line lost", run.err)

    def test_a_server_that_shuts_its_read_side(self):
        self.server = HostileServer(self.scratch, "shut-read", after=1000)
        run = self.lost_run("tcp://127.0.0.1:%d,dsr=dtr" % self.server.port, 32768, "/27256",
                            16)
        self.assertIn(": line lost", run.err)

    def test_the_network_gone_without_a_word(self):
        # No FIN, no RST: the link taken down in a network namespace of our own after
        # so many of the download's bytes.
        unshare = shutil.which("unshare")
        if unshare is None or shutil.which("ip") is None:
            self.fail("cannot run: needs unshare (util-linux) and ip (iproute2)")
        for size, type_option, after in ((2048, "/2716", 300), (2048, "/2716", 2060),
                                         (32768, "/27256", 30000)):
            with self.subTest(after=after):
                self.scratch.write("ROM.bin", image(size, 22))
                self.scratch.write("tavo.set", PREVIOUS)
                command = [unshare, "--user", "--map-root-user", "--net", "--",
                           sys.executable, IN_NAMESPACE, "--tavo", TAVO,
                           "--dir", self.scratch.path, "--after", str(after), "--",
                           "ROM", type_option, "/1"]
                inside = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                        text=True, timeout=90)
                self.assertEqual(inside.returncode, 0,
                                 "cannot run in a network namespace of our own: " +
                                 inside.stderr)
                run = json.loads(inside.stdout)
                self.assertEqual(run["status"], 1, run["out"] + run["err"])
                self.assertIn(NOT_CONNECTED, flat(run["out"]))
                self.assertIn(": line lost", run["err"])
                self.assertEqual(self.scratch.read("tavo.set"), PREVIOUS)
                self.assertLess(run["seconds"], 16)


def main():
    global TAVO, PEAK_RSS
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--tavo":
        sys.exit("usage: net_test.py --tavo PATH [--peak-rss PATH] [unittest arguments]")
    TAVO = os.path.abspath(args[1])
    if len(args) >= 4 and args[2] == "--peak-rss":
        PEAK_RSS = os.path.abspath(args[3])
        del args[2:4]
    # A test that cannot run fails, and says why.
    missing = []
    try:
        import serial.rfc2217  # noqa: F401
    except ImportError:
        missing.append("python3-serial (pyserial) for %s" % sys.executable)
    if find_ser2net() is None:
        missing.append("ser2net")
    if missing:
        print("cannot run: missing " + ", ".join(missing) + " (scripts/install-deps.sh installs them)")
        sys.exit(1)
    unittest.main(argv=[sys.argv[0]] + args[2:], verbosity=2)


if __name__ == "__main__":
    main()
