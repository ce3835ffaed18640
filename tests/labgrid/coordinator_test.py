#!/usr/bin/python3
"""The labgrid driver on a board farm: labgrid's coordinator and an exporter on
127.0.0.1, the exporter's serial resources pseudo-terminals that it hands to the
network through ser2net, a place acquired with labgrid-client, and the real tavo
behind the driver.

  python3 coordinator_test.py --tavo BUILD/tavo [unittest arguments, e.g. Farm]

It runs in a network namespace of its own (and a PID namespace, so that nothing it
started outlives it): the exporter's ser2net listens on every address, and here the
only one is the namespace's loopback. What reaches the far end of each line is checked
as the labgrid and network tests check it (tests/labgrid, tests/net): byte for byte
what the simulator receives for the same command, every pause a gap at least as long.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing compiled lands in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# Fails, or skips where the release has no labgrid package, before anything else.
import labgrid_test  # noqa: E402
from labgrid_test import (EXAMPLE, INTEGRATION, SKIP_STATUS, SOURCE, bounded,  # noqa: E402
                          environment_file)
import net_test  # noqa: E402
from net_test import (Scratch, Ser2net, check_far_side, flat, free_port, image,  # noqa: E402
                      simulated, stop_process, wait_until)

import yaml  # noqa: E402

PROGRAMS = ("labgrid-coordinator", "labgrid-exporter", "labgrid-client")
INSIDE = "TAVO_FARM_NAMESPACE"  # set once the test runs in its own namespaces
EXPORTER = "bench"  # the exporter's name, and its resources' group
LINES = ("emulator", "console")
IN_USE = "in use by another program"
CLIENT_LIMIT_S = 60  # the longest one labgrid-client call may take
START_LIMIT_S = 30  # the longest the coordinator or the exporter may take to be ready
# Several client programs are started in a test; labgrid_test's default is for one.
labgrid_test.TEST_LIMIT_S = 150


def farm_unavailable():
    """The reason this release has no coordinator, or None where it should have one."""
    script = os.path.join(SOURCE, "scripts", "install-deps.sh")
    for package in PROGRAMS:
        answer = subprocess.run(["bash", script, "unavailable", package],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=120)
        if answer.returncode == 0:
            return answer.stdout.strip()
        if answer.returncode != 1:
            print("cannot run: `%s unavailable %s` exited %d: %s"
                  % (script, package, answer.returncode, (answer.stderr + answer.stdout).strip()))
            sys.exit(1)
    return None


def require_farm():
    """labgrid's own require() has run; the farm's programs are checked here. Only a
    release known to lack them is a skip."""
    missing = [p for p in PROGRAMS if shutil.which(p) is None]
    if missing:
        reason = farm_unavailable()
        if reason is not None:
            # Debian 12's labgrid 0.4 has no coordinator program: its exporter and client
            # speak to a crossbar router instead.
            print("skipped: %s (labgrid's coordinator came with labgrid 25)" % reason)
            sys.exit(SKIP_STATUS)
        print("cannot run: missing " + ", ".join(missing) +
              " (scripts/install-deps.sh test installs them)")
        sys.exit(1)
    for program, package in (("unshare", "util-linux"), ("ip", "iproute2")):
        if shutil.which(program) is None:
            print("cannot run: missing %s (%s)" % (program, package))
            sys.exit(1)


def enter_namespaces():
    """Runs this script again in new user, network, PID and mount namespaces (mapped to
    root inside, which a normal user may make); returns its status."""
    unshare = ["unshare", "--user", "--map-root-user", "--net", "--pid", "--fork",
               "--kill-child", "--mount-proc", "--"]
    # Whether this system lets us make them at all, so that a refusal is said as such.
    try:
        probe = subprocess.run(unshare + ["true"], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        print("cannot run: unshare: %s" % e)
        return 1
    if probe.returncode != 0:
        print("cannot run: no namespaces of our own here (%s): %s"
              % (" ".join(unshare[:-1]), probe.stderr.strip()))
        return 1
    env = dict(os.environ, **{INSIDE: "1"})
    return subprocess.run(unshare + [sys.executable] + sys.argv, env=env,
                          stdin=subprocess.DEVNULL).returncode


def accepts(port):
    """Whether a server takes connections on the port of 127.0.0.1 (gRPC's listener is an
    IPv6 socket that takes IPv4 too, which the IPv4 table does not show)."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class FarEnd(Ser2net):
    """The far end of one exported line: the master side of a pseudo-terminal, read with
    arrival times (as the network test reads its ser2net's line). Here the exporter starts
    the ser2net that opens the other side."""

    def __init__(self):  # pylint: disable=super-init-not-called
        self.master, slave = os.openpty()
        self.slave_name = os.ttyname(slave)
        os.close(slave)
        self.chunks = []
        self.lines = set()
        self.first_line = None
        self._stop = False
        self._reader = threading.Thread(target=self._read)
        self._reader.start()

    def clear(self):
        """Forgets what arrived so far: a test sees its own bytes alone."""
        self.chunks = []

    def stop(self):
        self._stop = True
        self._reader.join()
        os.close(self.master)


class Farm:
    """The coordinator, one exporter with the two lines, and labgrid-client calls to them."""

    def __init__(self):
        self.scratch = Scratch()
        self.processes = []
        self.logs = []
        self.far = {}
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        self.port = free_port()
        self.address = "127.0.0.1:%d" % self.port
        self.coordinator = self._spawn("coordinator", ["labgrid-coordinator", "--listen",
                                                       self.address])
        self._wait(lambda: accepts(self.port), "the coordinator to listen",
                   self.coordinator)
        resources = {}
        for line in LINES:
            self.far[line] = FarEnd()
            resources[line] = {"cls": "RawSerialPort", "port": self.far[line].slave_name,
                               "speed": 115200}
        config = self.scratch.file("exporter.yaml")
        with open(config, "w") as f:
            yaml.safe_dump({EXPORTER: resources}, f)
        # The resources are published as 127.0.0.1: clients reach them on the loopback.
        self.exporter = self._spawn("exporter", ["labgrid-exporter", "--coordinator",
                                                 self.address, "--name", EXPORTER,
                                                 "--hostname", "127.0.0.1", config])
        self._wait(self._exported, "the exporter's two lines at the coordinator", self.exporter)

    def _spawn(self, name, command):
        log = open(self.scratch.file(name + ".log"), "w")
        self.logs.append((name, log))
        # labgrid's programs write their notes unbuffered, so the log is whole when read.
        # The coordinator keeps its places in files in its working directory.
        process = subprocess.Popen(command, cwd=self.scratch.path, stdin=subprocess.DEVNULL,
                                   stdout=log,
                                   stderr=subprocess.STDOUT,
                                   env=dict(os.environ, PYTHONUNBUFFERED="1"))
        process.name = name
        self.processes.append(process)
        return process

    def log(self, name):
        with open(self.scratch.file(name + ".log")) as f:
            return f.read()

    def _wait(self, predicate, what, process):
        def ready():
            if process.poll() is not None:
                raise AssertionError("labgrid's %s ended with status %d: %s"
                                     % (process.name, process.returncode,
                                        self.log(process.name)))
            return predicate()
        try:
            wait_until(ready, what, timeout=START_LIMIT_S)
        except AssertionError as e:
            raise AssertionError("%s\n%s log:\n%s" % (e, process.name,
                                                      self.log(process.name))) from None

    def _exported(self):
        run = self.client("--verbose", "resources", check=False)
        return run.returncode == 0 and all("Resource '%s'" % line in run.stdout
                                           for line in LINES)

    def env(self, coordinator=True):
        """The environment of a client program: the driver on its path, and this coordinator
        (or none, for a program told it otherwise)."""
        env = {k: v for k, v in os.environ.items() if k != "LG_COORDINATOR"}
        env.update(PYTHONPATH=INTEGRATION, PYTHONDONTWRITEBYTECODE="1")
        if coordinator:
            env["LG_COORDINATOR"] = self.address
        return env

    def client(self, *args, check=True, config=None, place=None):
        command = ["labgrid-client", "--coordinator", self.address]
        if config is not None:
            command += ["--config", config]
        if place is not None:
            command += ["--place", place]
        command += list(args)
        run = subprocess.run(command, env=self.env(), stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=CLIENT_LIMIT_S)
        if check and run.returncode != 0:
            raise AssertionError("%s exited %d: %s" % (" ".join(command), run.returncode,
                                                        run.stdout + run.stderr))
        return run

    def stop(self):
        # The exporter stops its ser2net processes on SIGTERM; the PID namespace ends any
        # that one left behind.
        for process in reversed(self.processes):
            stop_process(process)
        for _, log in self.logs:
            log.close()
        for far in self.far.values():
            far.stop()
        self.scratch.remove()


FARM = None


def setUpModule():  # pylint: disable=invalid-name
    global FARM
    FARM = Farm()


def tearDownModule():  # pylint: disable=invalid-name
    if FARM is not None:
        FARM.stop()


def place_environment(scratch, place, driver, name="env.yaml"):
    """An environment whose one target is the place, its lines the coordinator's."""
    path = environment_file(scratch, {"RemotePlace": {"name": place}}, driver)
    os.rename(path, scratch.file(name))
    return scratch.file(name)


class Place(unittest.TestCase):
    """A place of its own for each test, with the lines it names, acquired; given back
    and deleted after."""

    lines = ("emulator",)

    def setUp(self):
        bounded(self)
        self.scratch = Scratch()
        self.addCleanup(self.scratch.remove)
        self.place = "tavo-" + self.id().rsplit(".", 1)[-1].replace("_", "-")
        FARM.client("create", place=self.place)
        self.addCleanup(FARM.client, "delete", place=self.place, check=False)
        FARM.client("add-match", *["%s/%s/NetworkSerialPort/%s" % (EXPORTER, EXPORTER, line)
                                   for line in self.lines], place=self.place)
        FARM.client("acquire", place=self.place)
        self.addCleanup(FARM.client, "release", place=self.place, check=False)
        for far in FARM.far.values():
            far.clear()
        self.emulator = FARM.far["emulator"]

    def received(self, count):
        return self.emulator.received(count)


class Calls(Place):
    """The driver's calls on an acquired place, each checked at the line's far end."""

    def test_bootstrap_through_labgrid_client(self):
        rom = image(32768, 51)
        self.scratch.write("ROM.bin", rom)
        config = place_environment(self.scratch, self.place, {"dsr_dtr": True,
                                                              "eprom": "27256"})
        run = FARM.client("bootstrap", self.scratch.file("ROM.bin"), config=config,
                          place=self.place, check=False)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        args, files = [labgrid_test.IMAGE_NAME, "/27256", "/1"], {labgrid_test.IMAGE_NAME: rom}
        expected, _ = simulated(args, files)
        check_far_side(self, self.received(len(expected)), args, files)
        self.assertEqual(self.scratch.read("ROM.bin"), rom, "the caller's file is untouched")

    def test_every_call_through_a_remote_place(self):
        from labgrid import Environment
        config = place_environment(self.scratch, self.place, {"dsr_dtr": True,
                                                              "eprom": "2716"})
        env = Environment(config)
        env.config.set_option("coordinator_address", FARM.address)
        self.addCleanup(env.cleanup)
        driver = env.get_target("main").get_driver("TavoDriver")
        self.assertRegex(driver.wiring(), r"^rfc2217://127\.0\.0\.1:\d+,dsr=dtr$")
        rom = image(2048, 52)
        self.scratch.write("ROM.bin", rom)
        self.emulator.seen = 0
        files = {labgrid_test.IMAGE_NAME: rom}
        check_call = labgrid_test.Driver.check_call
        check_call(self, self.emulator, lambda: driver.load(self.scratch.file("ROM.bin")),
                   [labgrid_test.IMAGE_NAME, "/2716", "/1"], files)
        with open(os.path.join(driver.workdir, "tavo.set"), "rb") as f:
            settings = f.read()
        for call, option in ((driver.reset, "/R"), (driver.hold, "/D"),
                             (driver.release, "/E"), (driver.clear, "/F")):
            with self.subTest(option):
                check_call(self, self.emulator, call, [option], files, settings)


class Example(Place):
    """The example in examples/labgrid through labgrid's pytest plugin and the coordinator:
    its environment's resources are the place's two lines; the test plays the board,
    answering on the console line once the emulator's line has carried each step."""

    lines = LINES

    def environment(self):
        with open(os.path.join(EXAMPLE, "env.yaml")) as f:
            config = yaml.safe_load(f)
        target = config["targets"]["main"]
        names = sorted(r["NetworkSerialPort"]["name"] for r in target["resources"])
        self.assertEqual(names, sorted(LINES), "the example's lines are the exported ones")
        target["resources"] = [{"RemotePlace": {"name": self.place}}]
        for driver in target["drivers"]:
            if "TavoDriver" in driver:
                driver["TavoDriver"]["tavo"] = net_test.TAVO
        config["images"] = {"rom": os.path.join(SOURCE, "examples", "ROM27.bin")}
        config["imports"] = ["tavo_labgrid", os.path.join(EXAMPLE, "strategy.py")]
        path = self.scratch.file("env.yaml")
        with open(path, "w") as f:
            yaml.safe_dump(config, f)
        return path

    def test_the_board_boots_through_the_strategy(self):
        # The board of labgrid_test's Strategy, on the far ends of the exported lines.
        board = type("Board", (), {"emulator": FARM.far["emulator"],
                                   "console": FARM.far["console"]})()
        line = labgrid_test.Strategy.expected_line(board)
        answers, stop = [], threading.Event()
        player = threading.Thread(target=labgrid_test.Strategy.board, args=(
            board, [len(line["load"]) + len(line["/D"]) + len(line["/E"]), len(line["/R"])],
            answers, stop))
        player.start()
        try:
            run = subprocess.run(
                [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q",
                 "--lg-env", self.environment(), "--lg-coordinator", FARM.address,
                 os.path.join(EXAMPLE, "test_boot.py")],
                cwd=self.scratch.path, env=FARM.env(coordinator=False),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                text=True, timeout=120)
        finally:
            stop.set()
            player.join()
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("2 passed", run.stdout)
        self.assertEqual(len(answers), 2)
        data = b"".join(c[1] for c in self.emulator.chunks)
        self.assertEqual(data, line["load"] + line["/D"] + line["/E"] + line["/R"])


# One load through a RemotePlace in a program of its own: it gets ready, waits for the
# go file, loads, and prints how it went as one JSON line.
LOADER = r"""
import json, os, sys, time
from labgrid import Environment
from labgrid.driver.exception import ExecutionError
config, go, rom = sys.argv[1:4]
env = Environment(config)
driver = env.get_target("main").get_driver("TavoDriver")
print("ready", flush=True)
deadline = time.monotonic() + 30
while not os.path.exists(go):
    if time.monotonic() > deadline:
        sys.exit("no go within 30 s")
    time.sleep(0.001)
try:
    driver.load(rom)
    print(json.dumps({"ok": True}), flush=True)
except ExecutionError as e:
    print(json.dumps({"ok": False, "msg": e.msg, "stdout": e.stdout}), flush=True)
env.cleanup()
"""


class TwoAtOnce(Place):
    """Two programs load the one place's line at the same moment: the line is one run's;
    the other is refused, and the emulator gets one whole download."""

    def test_one_load_succeeds_and_the_other_is_refused(self):
        rom = image(32768, 53)
        self.scratch.write("ROM.bin", rom)
        go = self.scratch.file("go")
        loaders = []
        for n in range(2):
            config = place_environment(self.scratch, self.place,
                                       {"dsr_dtr": True, "eprom": "27256"}, "env%d.yaml" % n)
            loader = subprocess.Popen([sys.executable, "-c", LOADER, config, go,
                                       self.scratch.file("ROM.bin")],
                                      env=FARM.env(), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True)
            self.addCleanup(stop_process, loader)
            loaders.append(loader)
        for loader in loaders:
            said = loader.stdout.readline()
            if said != "ready\n":
                self.fail("a loader did not get ready: %r %s" % (said, loader.communicate()[1]))
        with open(go, "w"):
            pass
        results = []
        for loader in loaders:
            out, err = loader.communicate(timeout=90)
            self.assertEqual(loader.returncode, 0, err)
            self.assertTrue(out, "the loader said nothing: " + err)
            results.append(json.loads(out.splitlines()[-1]))
        self.assertEqual(sorted(r["ok"] for r in results), [False, True], results)
        refused = next(r for r in results if not r["ok"])
        self.assertIn("failed with exit status 1: ", refused["msg"])
        self.assertRegex(refused["msg"], r"rfc2217://127\.0\.0\.1:\d+\S*: %s \(pid \d+\)"
                         % IN_USE)
        self.assertIn(net_test.NOT_CONNECTED, flat("\n".join(refused["stdout"])))
        args, files = [labgrid_test.IMAGE_NAME, "/27256", "/1"], {labgrid_test.IMAGE_NAME: rom}
        expected, _ = simulated(args, files)
        self.received(len(expected))
        time.sleep(0.5)  # a second download, were there one, would still be arriving
        check_far_side(self, self.emulator.chunks, args, files)


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--tavo":
        sys.exit("usage: coordinator_test.py --tavo PATH [unittest arguments]")
    if os.environ.get(INSIDE) != "1":
        require_farm()
        sys.exit(enter_namespaces())
    subprocess.run(["ip", "link", "set", "dev", "lo", "up"], check=True)
    # The exporter's ser2net listens on every address of a port, which the resolver gives
    # only where the system has an IPv4 address besides 127.0.0.1; a second loopback
    # address is one, and reaches nothing outside.
    subprocess.run(["ip", "address", "add", "127.0.0.2/32", "dev", "lo"], check=True)
    net_test.TAVO = os.path.abspath(args[1])
    unittest.main(argv=[sys.argv[0]] + args[2:], verbosity=2)


if __name__ == "__main__":
    main()
