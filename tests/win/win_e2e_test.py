#!/usr/bin/python3
"""End-to-end tests of tavo.exe under wine, against the native build.

  wine-isolated.sh python3 win_e2e_test.py --exe BUILD-WIN/tavo.exe \
      --native BUILD/tavo --capture BUILD/tavo_capture [unittest arguments]

Runs only inside wine-isolated.sh's namespace (it refuses anywhere else).
On sim: every case runs the same commands in two fresh directories, one with
the native tavo and one with tavo.exe, and the two must agree byte for byte:
the transcript on standard output, the notes on standard error, the exit
status, tavo.set, and the simulator's report (its timing fields aside; every
pause must be a gap of at least its length in both). Through COM1 and COM2,
which wine maps to pseudo-terminals this script opens inside the namespace,
the bytes that arrive (with their arrival times) are decoded by the native
tavo_capture and must equal what the same command puts on sim:, the pauses
falling as gaps of at least their length.
"""

import argparse
import ctypes
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

EXE = NATIVE = CAPTURE = None  # set from the command line

TIMED = ("gaps", "line_us", "idle_us")  # report fields that come from the real clock
PAUSES_US = (500_000, 196_608, 65_536)  # the pauses a run makes on the wire
RUN_TIMEOUT_S = 60
NOT_CONNECTED = "Error: emulator not connected to defined serial port"


def image(size, seed):
    out = bytearray(size)
    x = seed * 2654435761 + 1
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def inside_namespace():
    source = subprocess.run(["findmnt", "-n", "-o", "SOURCE", "/dev"], capture_output=True,
                            text=True).stdout.split()
    return bool(source) and source[-1] == "tavo-wine-dev"


class Run:
    def __init__(self, status, out, err, files):
        self.status, self.out, self.err, self.files = status, out, err, files


def run(program, directory, args, com1):
    """One run in `directory`; com1 is TAVO_COM1 (None: unset)."""
    env = dict(os.environ)
    env.pop("TAVO_COM1", None)
    for n in (2, 3, 4):
        env["TAVO_COM%d" % n] = "sim:"  # never the machine's own ports
    if com1 is not None:
        env["TAVO_COM1"] = com1
    command = (["wine", EXE] if program == "exe" else [NATIVE]) + args
    done = subprocess.run(command, cwd=directory, env=env, capture_output=True,
                          timeout=RUN_TIMEOUT_S, stdin=subprocess.DEVNULL)
    files = {}
    for top, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, directory)] = f.read()
    return Run(done.returncode, done.stdout, done.stderr, files)


def gap_at(report, index):
    for i, us in report["gaps"]:
        if i == index:
            return us
    return 0


def pauses(report):
    """The pauses of a simulated line: [index, the pause it stands for]."""
    found = []
    for index, us in report["gaps"]:
        asked = [p for p in PAUSES_US if us >= p]
        if asked:
            found.append((index, asked[0]))
    return found


class OpenWatch:
    """Counts the opens of a file (inotify's IN_OPEN), by any process in this namespace."""

    IN_OPEN = 0x20

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "cannot watch the opens of " + path)

    def opens(self):
        count = 0
        while True:
            try:
                events = os.read(self.fd, 65536)
            except BlockingIOError:
                return count
            at = 0
            while at < len(events):
                _, mask, _, length = struct.unpack_from("iIII", events, at)
                count += 1 if mask & self.IN_OPEN else 0
                at += 16 + length

    def close(self):
        os.close(self.fd)


class Recorder:
    """The far end of a pseudo-terminal that wine calls COMn: every read with its time."""

    def __init__(self, link):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        self.link = link
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(self.slave), link)
        self.lines = []
        self.stop = False
        self.thread = threading.Thread(target=self._read)
        self.thread.start()

    def _read(self):
        while not self.stop:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                break
            self.lines.append((time.monotonic_ns() // 1000, data))

    def close(self):
        time.sleep(0.3)  # what is still on its way
        self.stop = True
        self.thread.join()
        os.unlink(self.link)
        os.close(self.master)
        os.close(self.slave)

    def report(self, directory):
        capture = os.path.join(directory, "line.capture")
        with open(capture, "w") as f:
            for us, data in self.lines:
                f.write("%d %s\n" % (us, data.hex()))
        out = os.path.join(directory, "line.json")
        subprocess.run([CAPTURE, capture, out], check=True, timeout=RUN_TIMEOUT_S)
        with open(out) as f:
            return json.load(f)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tavo-win-e2e-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def directory(self, name, files):
        path = os.path.join(self.root, name)
        for relative, data in files.items():
            full = os.path.join(path, *relative.split("\\"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        os.makedirs(path, exist_ok=True)
        return path


def intel_hex(address, data, spoil=None):
    """Intel HEX of `data` from `address` on, 16 bytes a record, CR LF; the record
    numbered `spoil` gets a wrong checksum."""
    lines = []
    for n, i in enumerate(range(0, len(data), 16)):
        record = bytes([len(data[i:i + 16]), (address + i) >> 8 & 0xFF, (address + i) & 0xFF, 0])
        record += data[i:i + 16]
        lines.append(":" + (record + bytes([-sum(record) + (n == spoil) & 0xFF])).hex().upper())
    return ("\r\n".join(lines + [":00000001FF"]) + "\r\n").encode()


# Steps run one after another in one directory: a case with a download first
# has tavo.set for the commands after it.
ROM = image(2048, 1)
SIM_CASES = [  # name, files, steps: (arguments, the exit status both must give)
    ("Download2716", {"rom.bin": ROM}, [(["rom.bin", "/2716", "/1"], 0)]),
    ("Download27256TwoRunsAndTheRepeat", {"big.bin": image(32768, 2)},
     [(["big.bin", "/27256", "/1"], 0), ([], 0)]),
    ("MirrorMode", {"rom.bin": image(1000, 3)}, [(["rom.bin", "/2716", "/1", "/A"], 0)]),
    ("CommandsAfterADownload", {"rom.bin": ROM},
     [(["rom.bin", "/2716", "/1"], 0), (["/R"], 0), (["/D"], 0), (["/E"], 0), (["/F"], 0)]),
    ("NamesInAnyCaseAndBackslashPaths", {"ROMS\\Rom.Bin": ROM},
     [(["roms\\rom.bin", "/2716", "/1"], 0)]),
    ("TheHelpBoxAfterADownload", {"rom.bin": ROM},
     [(["rom.bin", "/2716", "/1"], 0), (["/?"], 0)]),
    ("AMissingImage", {}, [(["gone.bin", "/2716", "/1"], 1)]),
    ("AnUnknownType", {"rom.bin": ROM}, [(["rom.bin", "/2799"], 1)]),
    ("NoImageAndNoSettings", {}, [([], 1)]),
    ("UsageAndVersion", {}, [(["--help"], 0), (["--version"], 0)]),
    # A name DOS and Windows take for a device is no image on either build, a file of that
    # name there or not; and "ROM." is not "ROM" on either.
    ("DeviceNamesAreNoImages", {"COM1.bin": ROM, "aux.txt": ROM, "nul.bin": ROM},
     [(["COM1", "/2716", "/2"], 1), (["com1.txt", "/2716", "/2"], 1),
      (["AUX.txt", "/2716", "/2"], 1), (["nul", "/2716", "/2"], 1),
      (["lpt9.bin", "/2716", "/2"], 1), (["CON", "/2716", "/2"], 1)]),
    # The assembler's output read as records; one with a bad checksum refused.
    ("HexImages", {"monitor.hex": intel_hex(0xE000, image(3000, 4)),
                   "bad.hex": intel_hex(0xE000, image(100, 5), spoil=3)},
     [(["monitor.hex", "/2764", "/1"], 0), (["bad.hex", "/2764", "/1"], 1)]),
    ("ATrailingDotBelongsToTheName", {"ROM": ROM},
     [(["ROM.", "/2716", "/2"], 1), (["rom.", "/2716", "/2"], 1)]),
]


class OnTheSimulator(Scratch):
    pass


def make_sim_case(files, steps):
    def test(self):
        native = self.directory("native", files)
        windows = self.directory("windows", files)
        for step, (args, status) in enumerate(steps):
            with self.subTest(step=step, args=args):
                a = run("native", native, args, "sim:report.json")
                b = run("exe", windows, args, "sim:report.json")
                self.assertEqual(a.status, status, a.err)
                self.assertEqual(b.status, a.status)
                self.assertEqual(b.out.decode(), a.out.decode())
                self.assertEqual(b.err.decode(), a.err.decode())
                self.assertEqual(sorted(b.files), sorted(a.files))
                self.assertEqual(b.files.get("tavo.set"), a.files.get("tavo.set"))
                if "report.json" in a.files:
                    ra, rb = (json.loads(r.files["report.json"]) for r in (a, b))
                    self.assertEqual(pauses(rb), pauses(ra))
                    for index, us in pauses(ra):
                        self.assertGreaterEqual(gap_at(rb, index), us, "pause before %d" % index)
                    for field in TIMED:
                        ra.pop(field)
                        rb.pop(field)
                    self.assertEqual(rb, ra)
    return test


for _name, _files, _steps in SIM_CASES:
    setattr(OnTheSimulator, "test" + _name, make_sim_case(_files, _steps))


class Results(Scratch):
    """--json: tavo.exe's result of each run is the native build's, to a file and to
    standard output alike (the line's and the run's times aside); on standard output the
    screen is not drawn."""

    TIMES = ("line_us", "wall_us")

    def results(self, program, directory, args):
        got = run(program, directory, args, "sim:report.json")
        if args[1] == "-":
            text = got.out
        else:
            text = got.files.get(args[1], b"")
        lines = text.decode("utf-8").splitlines()
        self.assertEqual(len(lines), 1, "%s: %r" % (program, text))
        result = json.loads(lines[0])
        for field in self.TIMES:
            self.assertIsInstance(result.pop(field), int)
        return got, result

    def test_EachResultIsTheNativeOnes(self):
        cases = [["--json", "result.json", "rom.bin", "/2716", "/1"],
                 ["--json", "-", "rom.bin", "/2716", "/1"],
                 ["--json", "-", "gone.bin", "/2716", "/1"],
                 ["--json", "-", "rom.bin", "/27256", "/2"]]
        for args in cases:
            with self.subTest(args=args):
                native = self.directory("native", {"rom.bin": ROM})
                windows = self.directory("windows", {"rom.bin": ROM})
                a, ra = self.results("native", native, args)
                b, rb = self.results("exe", windows, args)
                self.assertEqual(b.status, a.status)
                self.assertEqual(rb, ra)
                self.assertEqual(rb["exit_status"], b.status)
                if args[1] == "-":
                    self.assertNotIn("\u2502", b.out.decode("utf-8"))
                # No temporary is left beside a file written whole.
                self.assertEqual(sorted(b.files), sorted(a.files))
                shutil.rmtree(native)
                shutil.rmtree(windows)

    def test_TheImageIsNeverWrittenOver(self):
        windows = self.directory("windows", {"rom.bin": ROM})
        got = run("exe", windows, ["--json", "rom.bin", "rom.bin", "/2716", "/1"],
                  "sim:report.json")
        self.assertEqual(got.status, 1)
        self.assertIn("is the image", got.err.decode())
        self.assertEqual(got.files["rom.bin"], ROM)
        self.assertEqual(sorted(got.files), ["rom.bin"])


class OnAConsole(Scratch):
    """The live screen: each program in a terminal of its own (tmux, 80 x 25), where wine
    gives tavo.exe a console; the panes must show the same when the runs have ended."""

    def pane(self, program, directory, args):
        socket = os.path.join(self.root, "tmux-" + program)
        runner = "wine %s" % EXE if program == "exe" else NATIVE
        command = "env TAVO_COM1=sim: %s %s; echo status=$?; sleep 60" % (runner, " ".join(args))
        tmux = ["tmux", "-S", socket, "-f", "/dev/null"]
        subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "25", "-c", directory,
                               command], check=True)
        try:
            deadline = time.monotonic() + RUN_TIMEOUT_S
            while time.monotonic() < deadline:
                shown = subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True,
                                       text=True).stdout
                if "status=" in shown:
                    return shown
                time.sleep(0.2)
            self.fail("%s did not end in its terminal: %s" % (program, shown))
        finally:
            subprocess.run(tmux + ["kill-server"], stderr=subprocess.DEVNULL)

    def test_TheLiveScreenIsTheSameAsOnATerminal(self):
        self.assertIsNotNone(shutil.which("tmux"), "tmux is missing")
        cases = [(["rom.bin", "/2716", "/1"], "\u2502 File: rom.bin"),
                 (["gone.bin", "/2716", "/1"], "Error reading binary file")]
        for args, shown in cases:
            with self.subTest(args=args):
                a = self.pane("native", self.directory("native", {"rom.bin": ROM}), args)
                b = self.pane("exe", self.directory("windows", {"rom.bin": ROM}), args)
                self.assertIn(shown, a)
                self.assertEqual(b, a)


class WatchingOnAConsole(Scratch):
    """The watch's live screen: each load drawn over the last with its status line below, in
    an 80 x 25 tmux terminal per program; the panes must agree but for the time of day."""

    def watch_pane(self, program, directory):
        socket = os.path.join(self.root, "tmux-watch-" + program)
        runner = "wine %s" % EXE if program == "exe" else NATIVE
        command = ("env TAVO_COM1=sim: %s --watch rom.bin /2716 /1; echo status=$?; sleep 60" %
                   runner)
        tmux = ["tmux", "-S", socket, "-f", "/dev/null"]
        subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "25", "-c", directory,
                               command], check=True)

        def shown_once(text):
            deadline = time.monotonic() + RUN_TIMEOUT_S
            shown = ""
            while time.monotonic() < deadline:
                shown = subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True,
                                       text=True).stdout
                if text in shown:
                    return shown
                time.sleep(0.2)
            self.fail("%s never showed %r: %s" % (program, text, shown))

        try:
            shown_once("load 1 at")
            write_in_place(os.path.join(directory, "rom.bin"), image(1000, 30))
            second = shown_once("load 2 at")
            time.sleep(0.5)  # past the settle time: the watch is asleep again
            subprocess.run(tmux + ["send-keys", "C-c"], check=True)
            ended = shown_once("status=")
            return second, ended
        finally:
            subprocess.run(tmux + ["kill-server"], stderr=subprocess.DEVNULL)

    def test_EachLoadIsDrawnOverTheLastAsOnATerminal(self):
        self.assertIsNotNone(shutil.which("tmux"), "tmux is missing")
        a = self.watch_pane("native", self.directory("native", {"rom.bin": ROM}))
        b = self.watch_pane("exe", self.directory("windows", {"rom.bin": ROM}))
        clock = re.compile(r"\d\d:\d\d:\d\d")
        self.assertIn("Watching rom.bin | load 2 at", a[0])
        self.assertIn("loaded 1000 bytes as 2716 on COM1", a[0])
        self.assertNotIn("load 1 at", a[0])
        self.assertEqual(clock.sub("HH:MM:SS", b[0]), clock.sub("HH:MM:SS", a[0]))
        # Ctrl-C while it waits, after a completed load; wine's console echoes "^C" itself.
        self.assertIn("status=0", a[1])
        self.assertIn("status=0", b[1])


class Interrupted(Scratch):
    """Ctrl-C (wine hands SIGINT to the console's control handler as CTRL_C_EVENT)."""

    def interrupt(self, program, directory):
        env = dict(os.environ, TAVO_COM1="sim:report.json")
        command = (["wine", EXE] if program == "exe" else [NATIVE]) + ["big.bin", "/27256", "/1"]
        p = subprocess.Popen(command, cwd=directory, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             start_new_session=True)
        time.sleep(1.5)  # inside the download: 32 KB take about 3 s
        os.killpg(p.pid, signal.SIGINT)
        out, err = p.communicate(timeout=RUN_TIMEOUT_S)
        return Run(p.returncode, out, err, sorted(os.listdir(directory)))

    def test_CtrlCDuringADownloadEndsItWith130AndNoSettings(self):
        files = {"big.bin": image(32768, 4)}
        a = self.interrupt("native", self.directory("native", files))
        b = self.interrupt("exe", self.directory("windows", files))
        self.assertEqual(a.status, 130)
        self.assertEqual(b.status, a.status)
        self.assertEqual(b.err, a.err)
        self.assertEqual(b.files, a.files)
        self.assertNotIn("tavo.set", b.files)


class ThroughAComPort(Scratch):
    """COM1 and COM2 are pseudo-terminals; wine's ports have no modem lines."""

    def download(self, wiring, link, size, eprom):
        files = {"rom.bin": image(size, size)}
        args = ["rom.bin", eprom, "/1"]
        native = self.directory("native", files)
        windows = self.directory("windows", files)
        reference = run("native", native, args, "sim:report.json")
        self.assertEqual(reference.status, 0, reference.err)
        recorder = Recorder(link)
        try:
            got = run("exe", windows, args, wiring)
        finally:
            recorder.close()
        self.assertEqual(got.status, 0, got.err)
        self.assertEqual(got.out, reference.out)
        self.assertEqual(got.err, b"")
        self.assertEqual(got.files["tavo.set"], reference.files["tavo.set"])
        sim = json.loads(reference.files["report.json"])
        line = recorder.report(self.root)
        self.assertEqual(line["bytes"], sim["bytes"])
        self.assertEqual(line["memory"], sim["memory"])
        self.assertEqual(line["events"], sim["events"])
        self.assertEqual(line["errors"], [])
        self.assertEqual(line["target"], sim["target"])
        self.assertTrue(pauses(sim))
        for index, us in pauses(sim):
            self.assertGreaterEqual(gap_at(line, index), us, "the pause before byte %d" % index)

    def test_ADownloadThroughCom1ArrivesAsOnTheSimulator(self):
        self.download("COM1,dsr=dtr", "/dev/wincom1", 2048, "/2716")

    def test_A32KDownloadThroughADevicePathArrivesAsOnTheSimulator(self):
        self.download("\\\\.\\COM2,dsr=dtr", "/dev/wincom2", 32768, "/27256")

    def test_WithoutTheSuffixCom1HasNoDsrAndSaysSo(self):
        windows = self.directory("windows", {"rom.bin": ROM})
        recorder = Recorder("/dev/wincom1")
        try:
            got = run("exe", windows, ["rom.bin", "/2716", "/1"], None)  # unset: COM1
        finally:
            recorder.close()
        self.assertEqual(got.status, 1)
        self.assertIn(NOT_CONNECTED, got.out.decode().replace("\n", ""))
        self.assertEqual(got.err.decode(),
                         'tavo: COM1: no modem control lines, so DSR cannot be read; a line '
                         'without a DSR wire is wired as "COM1,dsr=dtr"\n')
        self.assertNotIn("tavo.set", got.files)

    def test_AnImageNamedAfterThePortNeverOpensIt(self):
        windows = self.directory("windows", {"rom.bin": ROM, "COM1.bin": ROM})
        recorder = Recorder("/dev/wincom1")
        watch = OpenWatch(os.ttyname(recorder.slave))
        try:
            # AUX is COM1 under DOS and Windows.
            for name in ("COM1", "com1", "COM1.txt", "Com1.bin", "AUX"):
                got = run("exe", windows, [name, "/2716", "/2"], "sim:report.json")
                self.assertEqual(watch.opens(), 0, "%s opened the port" % name)
                self.assertEqual(got.status, 1, name)
                self.assertIn("is not opened: DOS and Windows take the name for a device",
                              got.err.decode(), name)
            # What the watch sees when the port is used: a download through it.
            got = run("exe", windows, ["rom.bin", "/2716", "/1"], "COM1,dsr=dtr")
            self.assertEqual(got.status, 0, got.err)
            self.assertGreater(watch.opens(), 0)
        finally:
            watch.close()
            recorder.close()

    def test_APortThatIsNotThereIsNamed(self):
        windows = self.directory("windows", {"rom.bin": ROM})
        got = run("exe", windows, ["rom.bin", "/2716", "/1"], "COM9")
        self.assertEqual(got.status, 1)
        self.assertEqual(got.err.decode(), "tavo: COM9: not found\n")
        self.assertIn(NOT_CONNECTED, got.out.decode().replace("\n", ""))


class Watcher:
    """tavo --watch in `directory`, its transcript read line by line as each load ends."""

    def __init__(self, program, directory, args):
        env = dict(os.environ, TAVO_COM1="sim:report.json")
        for n in (2, 3, 4):
            env["TAVO_COM%d" % n] = "sim:"
        command = (["wine", EXE] if program == "exe" else [NATIVE]) + ["--watch"] + args
        self.p = subprocess.Popen(command, cwd=directory, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  start_new_session=True)
        self.out = []
        self.err = b""
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._lines), threading.Thread(target=self._err)]
        for reader in self.readers:
            reader.start()

    def _lines(self):
        for line in self.p.stdout:
            with self.lock:
                self.out.append(line.decode())

    def _err(self):
        self.err = self.p.stderr.read()

    def lines(self):
        """The loads' lines, without the time of day that begins each."""
        with self.lock:
            return [line.rstrip("\n").split(" ", 1)[1] for line in self.out]

    def wait_for(self, count):
        deadline = time.monotonic() + RUN_TIMEOUT_S
        while time.monotonic() < deadline and self.p.poll() is None:
            if len(self.lines()) >= count:
                return True
            time.sleep(0.05)
        return len(self.lines()) >= count

    def interrupt(self):
        """Ctrl-C while the watch waits; the exit status."""
        time.sleep(0.5)  # past the settle time: the watch is asleep again
        os.killpg(self.p.pid, signal.SIGINT)
        status = self.p.wait(timeout=RUN_TIMEOUT_S)
        for reader in self.readers:
            reader.join()
        return status

    def stop(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGKILL)
            self.p.wait()
        for reader in self.readers:
            reader.join()
        self.p.stdout.close()
        self.p.stderr.close()


def write_in_place(path, data):
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate()


def write_in_two_halves(path, data):
    """As a slow build writes: the second half well inside the settle time after the first."""
    with open(path, "r+b") as f:
        f.write(data[:len(data) // 2])
        f.truncate()
        f.flush()
        time.sleep(0.1)
        f.write(data[len(data) // 2:])


def replace_by_rename(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


class Watching(Scratch):
    """--watch on sim:, tavo.exe against the native build: the same loads, lines, notes,
    statuses, tavo.set and simulator report, whatever the time of day in each line."""

    def watch(self, program, steps, end_status):
        """Runs the steps (what is done to the image before each load after the first) and
        Ctrl-C; returns the lines, the notes, the files."""
        directory = self.directory(program, {"ROM27.bin": image(2048, 20)})
        rom = os.path.join(directory, "ROM27.bin")
        watcher = Watcher(program, directory, ["ROM27", "/2716", "/1"])
        try:
            self.assertTrue(watcher.wait_for(1), watcher.err)
            for count, step in enumerate(steps, start=2):
                step(rom)
                self.assertTrue(watcher.wait_for(count), "%s: load %d never came: %s" %
                                (program, count, watcher.err))
            self.assertEqual(watcher.interrupt(), end_status, watcher.err)
        finally:
            watcher.stop()
        files = {}
        for name in os.listdir(directory):
            with open(os.path.join(directory, name), "rb") as f:
                files[name] = f.read()
        return watcher.lines(), watcher.err, files

    def compare(self, steps, end_status, expected):
        a = self.watch("native", steps, end_status)
        b = self.watch("exe", steps, end_status)
        self.assertEqual(a[0], expected)
        self.assertEqual(b[0], a[0])
        self.assertEqual(b[1], a[1])
        self.assertEqual(sorted(b[2]), sorted(a[2]))
        self.assertEqual(b[2].get("tavo.set"), a[2].get("tavo.set"))
        ra, rb = (json.loads(files["report.json"]) for files in (a[2], b[2]))
        for field in TIMED:
            ra.pop(field)
            rb.pop(field)
        self.assertEqual(rb, ra)

    def test_AnImageRewrittenInPlaceOrReplacedByRenameIsLoadedAgainOnceWhole(self):
        loaded = "ROM27.bin: loaded %d bytes as 2716 on COM1"
        self.compare([lambda rom: write_in_place(rom, image(2000, 21)),
                      lambda rom: replace_by_rename(rom, image(1500, 22)),
                      lambda rom: write_in_two_halves(rom, image(2048, 24))], 0,
                     ["load 1 " + loaded % 2048, "load 2 " + loaded % 2000,
                      "load 3 " + loaded % 1500, "load 4 " + loaded % 2048])

    def test_CtrlCWhileWaitingAfterAFailedLoadSaysItDidNotComplete(self):
        self.compare([lambda rom: write_in_place(rom, image(2049, 23))], 130,
                     ["load 1 ROM27.bin: loaded 2048 bytes as 2716 on COM1",
                      "load 2 ROM27.bin: Error: file too long for defined type of eprom"])


class ThePortList(Scratch):
    def test_PortsListsWhatThePlugAndPlayManagerHasAndOpensNoPort(self):
        recorder = Recorder("/dev/wincom1")
        watch = OpenWatch(os.ttyname(recorder.slave))
        try:
            got = run("exe", self.directory("windows", {}), ["--ports"], None)
            self.assertEqual(watch.opens(), 0, "--ports opened COM1")
        finally:
            watch.close()
            recorder.close()
        self.assertEqual(got.status, 0, got.err)
        self.assertEqual(got.err, b"")
        lines = got.out.decode().splitlines()
        # Wine's Plug and Play manager has no port device; a Windows machine lists its own.
        # Then COM1 to COM4, each with its wiring, as on Linux.
        self.assertTrue(lines[0].startswith("No serial lines found: Windows lists no device") or
                        lines[0].startswith("COM"), lines)
        self.assertEqual([line.split(":")[0] for line in lines[-4:]],
                         ["COM1", "COM2", "COM3", "COM4"], lines)
        self.assertTrue(lines[-4].startswith("COM1: COM1 (TAVO_COM1 unset): "), lines)
        for line in lines[-3:]:
            self.assertRegex(line, r"^COM[2-4]: sim:: the built-in emulator simulator", line)

        listed = run("exe", self.directory("windows", {}), ["--ports", "--json"], None)
        self.assertEqual(listed.status, 0, listed.err)
        facts = json.loads(listed.out.decode())
        self.assertIsInstance(facts, list)
        for line in facts:
            self.assertTrue(line["node"].upper().startswith("COM"), line)
            self.assertIsNone(line["holders"], line)


class TheProgram(unittest.TestCase):
    def test_OneExecutableThatNeedsOnlyWindowsOwnLibraries(self):
        objdump = shutil.which("x86_64-w64-mingw32-objdump")
        self.assertIsNotNone(objdump, "x86_64-w64-mingw32-objdump (binutils-mingw-w64) is missing")
        dump = subprocess.run([objdump, "-p", EXE], capture_output=True, text=True,
                              check=True).stdout
        dlls = sorted(line.split(":")[1].strip().lower() for line in dump.splitlines()
                      if "DLL Name:" in line)
        # advapi32: a stale temporary's owner, read before it is removed; setupapi: the
        # serial lines' facts for --ports.
        self.assertEqual(dlls, ["advapi32.dll", "kernel32.dll", "msvcrt.dll", "setupapi.dll",
                                "ws2_32.dll"])
        beside = [n for n in os.listdir(os.path.dirname(EXE)) if n.lower().endswith(".dll")]
        self.assertEqual(beside, [])


def main():
    global EXE, NATIVE, CAPTURE
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--native", required=True)
    parser.add_argument("--capture", required=True)
    args, rest = parser.parse_known_args()
    EXE, NATIVE, CAPTURE = (os.path.abspath(p) for p in (args.exe, args.native, args.capture))
    if not inside_namespace():
        sys.exit("win_e2e_test.py: runs only inside wine-isolated.sh, where wine sees no serial "
                 "device of this machine")
    for path in (EXE, NATIVE, CAPTURE):
        if not os.access(path, os.X_OK):
            sys.exit("win_e2e_test.py: %s is missing; the native build (-DTAVO_NATIVE_BUILD) "
                     "and the Windows build are both needed" % path)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
