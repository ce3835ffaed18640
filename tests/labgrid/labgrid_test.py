#!/usr/bin/python3
"""The labgrid driver end to end: labgrid environments whose serial resources are
ser2net on 127.0.0.1 onto pseudo-terminals, the real tavo behind the driver.

  python3 labgrid_test.py --tavo BUILD/tavo --build BUILD [unittest arguments, e.g. Driver]

The servers and the far-wire checks are the network test's (tests/net): what the
driver puts on the line must equal, byte for byte, what the simulator receives for
the same command, with every pause of the simulator's line a gap at least as long.
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing compiled lands in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
INTEGRATION = os.path.join(SOURCE, "integrations", "labgrid")
EXAMPLE = os.path.join(SOURCE, "examples", "labgrid")
sys.path.insert(0, os.path.join(SOURCE, "tests", "net"))
sys.path.insert(0, INTEGRATION)

import net_test  # noqa: E402
from net_test import (Scratch, Ser2net, after_first, check_far_side, flat, free_port,  # noqa: E402
                      image, simulated)


SKIP_STATUS = 77  # ctest's SKIP_RETURN_CODE for these tests


def labgrid_unavailable():
    """The reason this release has no labgrid package, or None where it has one: the
    set-up script's answer (`install-deps.sh unavailable python3-labgrid` prints the reason
    and exits 0 where the release lacks the package, exits 1 where it has it)."""
    script = os.path.join(SOURCE, "scripts", "install-deps.sh")
    try:
        answer = subprocess.run(["bash", script, "unavailable", "python3-labgrid"],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        return AssertionError("cannot ask %s whether this release has python3-labgrid: %s"
                              % (script, e))
    if answer.returncode == 0:
        return answer.stdout.strip() or "this release has no python3-labgrid package"
    if answer.returncode == 1:
        return None
    return AssertionError("cannot tell whether this release has python3-labgrid: `%s "
                          "unavailable python3-labgrid` exited %d: %s"
                          % (script, answer.returncode, (answer.stderr + answer.stdout).strip()))


def require():
    """A test that cannot run fails, and says why; where the release has no labgrid
    package, it is skipped with the reason."""
    # ser2net lives in /usr/sbin, which a normal user's PATH may leave out.
    if shutil.which("ser2net") is None and os.path.exists("/usr/sbin/ser2net"):
        os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin"
    missing = []
    for module, package in (("labgrid", "python3-labgrid"), ("pytest", "python3-pytest"),
                            ("yaml", "python3-yaml")):
        try:
            __import__(module)
        except ImportError as e:
            if module == "labgrid":
                reason = labgrid_unavailable()
                if isinstance(reason, str):
                    print("skipped: " + reason)
                    sys.exit(SKIP_STATUS)
                if reason is not None:
                    print("cannot run: " + str(reason))
                    sys.exit(1)
            missing.append("%s for %s (%s)" % (package, sys.executable, e))
    if shutil.which("ser2net") is None:
        missing.append("ser2net")
    if missing:
        print("cannot run: missing " + ", ".join(missing) +
              " (scripts/install-deps.sh test installs them)")
        sys.exit(1)


require()
import yaml  # noqa: E402
from labgrid import Environment, Target  # noqa: E402
from labgrid.driver.exception import ExecutionError  # noqa: E402
from labgrid.resource import RawSerialPort  # noqa: E402
from labgrid.step import steps  # noqa: E402
from tavo_labgrid import TavoDriver  # noqa: E402
from tavo_labgrid.driver import (IMAGE_NAME, LARGEST_IMAGE, LINE_RATE_BYTES_S, MARGIN_S,  # noqa: E402
                                 TERM_GRACE_S, copy_image, default_limit, failure)
from tavo_labgrid.driver import out_of_time as limit_error  # noqa: E402

RFC2217 = "telnet(rfc2217),tcp"
NOT_CONNECTED = net_test.NOT_CONNECTED
BOOT_MESSAGE = b"MONITOR READY\r\n"
BUILD = None  # the build directory, from the command line
TEST_LIMIT_S = 90


def out_of_time(signum, frame):
    raise AssertionError("the test took longer than %d s" % TEST_LIMIT_S)


def bounded(case):
    """Ends a test that runs too long, within it, so that its clean-up stops the
    servers it started (a run of tavo in progress is killed on the way out)."""
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(TEST_LIMIT_S)
    case.addCleanup(signal.alarm, 0)


def environment_file(scratch, resources, driver):
    """A labgrid environment of one target with these resources and a TavoDriver."""
    config = {"targets": {"main": {"resources": resources,
                                   "drivers": [{"TavoDriver": dict(driver, tavo=net_test.TAVO)}]}},
              "imports": ["tavo_labgrid"]}
    path = scratch.file("env.yaml")
    with open(path, "w") as f:
        yaml.safe_dump(config, f)
    return path


def network_port(server, protocol="rfc2217"):
    return {"NetworkSerialPort": {"host": "127.0.0.1", "port": server.port, "protocol": protocol}}


class Targets(unittest.TestCase):
    """A scratch directory, and the environments and servers a test made, cleaned up."""

    def setUp(self):
        bounded(self)
        self.scratch = Scratch()
        self.servers = []
        self.environments = []

    def tearDown(self):
        for env in self.environments:
            env.cleanup()
        for server, scratch in self.servers:
            server.stop()
            scratch.remove()
        self.scratch.remove()

    def server(self, accepter):
        scratch = Scratch()
        server = Ser2net(scratch, accepter)
        self.servers.append((server, scratch))
        server.seen = 0
        return server

    def environment(self, path):
        env = Environment(path)
        self.environments.append(env)
        return env

    def driver(self, resources, **attributes):
        env = self.environment(environment_file(self.scratch, resources, attributes))
        return env.get_target("main").get_driver("TavoDriver")


class Driver(Targets):
    """Each call through the driver, checked at the far end of its line."""

    def check_call(self, server, call, args, files, settings=None):
        """Makes the call; the line's new bytes must be the simulator's for args."""
        try:
            call()
        except ExecutionError as e:
            self.fail("%s: %s" % (e.msg, e.stdout))
        expected, _ = simulated(args, files, settings)
        chunks = server.received(server.seen + len(expected))
        mine = after_first(chunks, server.seen)
        server.seen += len(expected)
        check_far_side(self, mine, args, files, settings)

    def test_load_and_every_command(self):
        server = self.server(RFC2217)
        driver = self.driver([network_port(server)], dsr_dtr=True, eprom="2716")
        self.assertEqual(driver.wiring(), "rfc2217://127.0.0.1:%d,dsr=dtr" % server.port)
        rom = image(2048, 21)
        self.scratch.write("ROM.bin", rom)
        files = {IMAGE_NAME: rom}
        self.check_call(server, lambda: driver.load(self.scratch.file("ROM.bin")),
                        [IMAGE_NAME, "/2716", "/1"], files)
        settings_file = os.path.join(driver.workdir, "tavo.set")
        with open(settings_file, "rb") as f:
            settings = f.read()
        for call, option in ((driver.reset, "/R"), (driver.hold, "/D"),
                             (driver.release, "/E"), (driver.clear, "/F")):
            with self.subTest(option):
                self.check_call(server, call, [option], files, settings)
                with open(settings_file, "rb") as f:
                    self.assertEqual(f.read(), settings, "a command leaves tavo.set alone")
        # The caller's file is the driver's to read, never to change.
        self.assertEqual(self.scratch.read("ROM.bin"), rom)

    def test_mirror_mode_and_the_type_spelt_either_way(self):
        server = self.server(RFC2217)
        driver = self.driver([network_port(server)], dsr_dtr=True)
        rom = image(2048, 22)
        self.scratch.write("ROM.bin", rom)
        self.check_call(server, lambda: driver.load(self.scratch.file("ROM.bin"), eprom=16,
                                                    mirror=True),
                        [IMAGE_NAME, "/16", "/A", "/1"], {IMAGE_NAME: rom})

    def test_a_raw_port_is_wired_as_tcp(self):
        server = self.server("tcp")
        driver = self.driver([network_port(server, "raw")], dsr_dtr=True, eprom="27256")
        self.assertEqual(driver.wiring(), "tcp://127.0.0.1:%d,dsr=dtr" % server.port)
        rom = image(32768, 23)
        self.scratch.write("ROM.bin", rom)
        self.check_call(server, lambda: driver.load(self.scratch.file("ROM.bin")),
                        [IMAGE_NAME, "/27256", "/1"], {IMAGE_NAME: rom})

    def test_a_local_port_is_wired_by_its_path(self):
        # A local SerialPort: the device path as it stands, a comma in it doubled. The
        # simulator stands behind it here, so its report shows what the wiring reached.
        report = self.scratch.file("a,b.json")
        driver = self.driver([{"RawSerialPort": {"port": "sim:" + report}}])
        self.assertEqual(driver.wiring(), "sim:" + report.replace(",", ",,"))
        self.scratch.write("ROM.bin", image(2048, 24))
        driver.load(self.scratch.file("ROM.bin"), eprom="2716")
        self.assertTrue(os.path.exists(report))

    def test_each_target_has_its_own_tavo_set(self):
        # Two targets of one environment: the second one's command finds no download
        # of its own, whatever the first target loaded.
        first = self.scratch.file("first.json")
        second = self.scratch.file("second.json")
        env_path = self.scratch.file("two.yaml")

        def target(report):
            return {"resources": [{"RawSerialPort": {"port": "sim:" + report}}],
                    "drivers": [{"TavoDriver": {"tavo": net_test.TAVO}}]}
        with open(env_path, "w") as f:
            yaml.safe_dump({"targets": {"one": target(first), "two": target(second)},
                            "imports": ["tavo_labgrid"]}, f)
        env = self.environment(env_path)
        one = env.get_target("one").get_driver("TavoDriver")
        two = env.get_target("two").get_driver("TavoDriver")
        self.assertNotEqual(one.workdir, two.workdir)
        self.scratch.write("ROM.bin", image(2048, 25))
        one.load(self.scratch.file("ROM.bin"), eprom="2716")
        # A driver deactivated and activated again still knows its last load.
        env.get_target("one").deactivate(one)
        env.get_target("one").activate(one)
        one.reset()
        with self.assertRaises(ExecutionError) as caught:
            two.reset()
        self.assertIn("no image file named, on the command line or in tavo.set",
                      caught.exception.msg)
        if os.path.exists(second):
            with open(second) as f:
                self.assertEqual(json.load(f)["bytes"], "", "nothing was sent to the second")


    def test_each_call_returns_tavos_result_as_its_step_result(self):
        # The result tavo wrote of each run, against the simulator's report of it (each
        # run rewrites the report) and the image the caller gave.
        report = self.scratch.file("line.json")
        driver = self.driver([{"RawSerialPort": {"port": "sim:" + report}}], eprom="2716")
        rom = image(2048, 26)
        self.scratch.write("ROM.bin", rom)
        ended = []

        def seen(event):
            if event.step.title in ("load", "reset") and event.data.get("state") == "stop":
                ended.append((event.step.title, event.data.get("result")))
        steps.subscribe(seen)
        try:
            loaded = driver.load(self.scratch.file("ROM.bin"))
            with open(report) as f:
                sent = len(json.load(f)["bytes"]) // 2
            pulsed = driver.reset()
            with open(report) as f:
                pulsed_sent = len(json.load(f)["bytes"]) // 2
        finally:
            steps.unsubscribe(seen)
        self.assertEqual((loaded["job"], loaded["eprom"], loaded["exit_status"]),
                         ("download", "2716", 0))
        self.assertTrue(loaded["completed"] and loaded["settings_written"])
        self.assertEqual(loaded["bytes_sent"], sent)
        self.assertEqual(loaded["image"]["name"], IMAGE_NAME)
        self.assertEqual(loaded["image"]["sha256"], hashlib.sha256(rom).hexdigest())
        self.assertEqual(loaded["port"], {"com": 1, "wiring": driver.wiring(),
                                          "kind": "simulator"})
        self.assertEqual((pulsed["job"], pulsed["bytes_sent"], pulsed["settings_written"]),
                         ("reset pulse", pulsed_sent, False))
        self.assertIs(driver.last_result, pulsed)
        self.assertEqual(ended, [("load", loaded), ("reset", pulsed)])


class Failures(Targets):
    """A call that fails raises labgrid's ExecutionError with tavo's note and status."""

    def setUp(self):
        super().setUp()
        self.scratch.write("ROM.bin", image(2048, 31))

    def failed_load(self, resources, note, **attributes):
        driver = self.driver(resources, **attributes)
        with self.assertRaises(ExecutionError) as caught:
            driver.load(self.scratch.file("ROM.bin"), eprom="2716")
        error = caught.exception
        self.assertIn("failed with exit status 1: ", error.msg)
        self.assertIn(note, error.msg)
        self.assertIn(NOT_CONNECTED, flat("\n".join(error.stdout)))
        self.assertEqual([line for line in error.stderr if line.startswith("tavo: ")],
                         error.stderr, "standard error is tavo's note alone")
        self.assertFalse(os.path.exists(os.path.join(driver.workdir, "tavo.set")))
        # The same facts in tavo's result, which the exception carries.
        self.assertEqual((error.result["exit_status"], error.result["error"]["code"]), (1, 6))
        self.assertEqual(error.result["notes"], [line[len("tavo: "):] for line in error.stderr])
        self.assertIn(error.result["message"], error.msg)
        return error

    def test_no_server(self):
        port = free_port()
        self.failed_load([{"NetworkSerialPort": {"host": "127.0.0.1", "port": port}}],
                         "rfc2217://127.0.0.1:%d: connection refused" % port, dsr_dtr=True)

    def test_a_line_without_dsr_wire_and_no_attribute(self):
        self.failed_load([network_port(self.server(RFC2217))], ",dsr=dtr")

    def test_statuses_and_notes_in_the_message(self):
        err = ["tavo: rfc2217://127.0.0.1:1: connection refused", "not a note"]
        for status, said in ((1, "failed with exit status 1"),
                             (130, "was interrupted by SIGINT"),
                             (143, "was interrupted by SIGTERM"),
                             (-9, "was ended by SIGKILL")):
            with self.subTest(status):
                error = failure(["tavo", "/R"], status, ["screen"], err)
                self.assertEqual(error.msg, "tavo /R %s: rfc2217://127.0.0.1:1: connection "
                                 "refused" % said)
                self.assertEqual((error.stdout, error.stderr), (["screen"], err))
        self.assertEqual(failure(["tavo"], 1, [], []).msg, "tavo failed with exit status 1")

    def test_a_program_that_is_not_there(self):
        driver = self.driver([{"RawSerialPort": {"port": "sim:"}}])
        driver.tool = self.scratch.file("no-tavo-here")
        with self.assertRaises(ExecutionError) as caught:
            driver.load(self.scratch.file("ROM.bin"), eprom="2716")
        self.assertIn("no-tavo-here cannot be run", caught.exception.msg)


class Limits(Targets):
    """What the driver refuses before tavo runs, and a run ended at its time limit."""

    def setUp(self):
        super().setUp()
        self.scratch.write("ROM.bin", image(2048, 51))

    def listing(self, directory):
        return sorted(os.listdir(directory))

    def test_no_image_key_and_no_environment(self):
        # A target made without an environment, as a script may make one: the program is
        # tavo on PATH, the logger is named as labgrid names its drivers', and an image key
        # is refused for want of the environment's images.
        bare = Target("main")
        RawSerialPort(bare, name=None, port="sim:")
        without = TavoDriver(bare, name=None, image="rom")
        bare.activate(without)
        self.addCleanup(bare.deactivate, without)
        self.assertEqual(without.tool, "tavo")
        self.assertEqual(without.logger.name, "TavoDriver(main)")
        cases = ((self.driver([{"RawSerialPort": {"port": "sim:"}}]),
                  "no image given, and the driver has no image key"),
                 (self.driver([{"RawSerialPort": {"port": "sim:"}}], image="rom"),
                  "no image given, and the environment has no image 'rom'"),
                 (without, "no image given, and the driver's image key 'rom' needs an "
                  "environment's images, which the target has not"))
        for driver, said in cases:
            with self.subTest(said):
                with self.assertRaises(ExecutionError) as caught:
                    driver.load()
                self.assertEqual(caught.exception.msg, said)
                self.assertEqual(self.listing(driver.workdir), [], "nothing ran")

    def test_the_program_from_the_environment_or_path(self):
        # An environment without tools: tavo on PATH (labgrid 0.4 answers None for the
        # missing tool, later ones its name); with tools: the one named there.
        for tools, tool in ((None, "tavo"), ({"tavo": net_test.TAVO}, net_test.TAVO)):
            with self.subTest(tools=tools):
                config = {"targets": {"main": {
                    "resources": [{"RawSerialPort": {"port": "sim:"}}],
                    "drivers": [{"TavoDriver": {}}]}}, "imports": ["tavo_labgrid"]}
                if tools:
                    config["tools"] = tools
                path = self.scratch.file("tools-%d.yaml" % len(self.environments))
                with open(path, "w") as f:
                    yaml.safe_dump(config, f)
                env = self.environment(path)
                driver = env.get_target("main").get_driver("TavoDriver")
                self.assertEqual(driver.tool, tool)
                self.assertEqual(driver.logger.name, "TavoDriver(main)")

    def test_images_that_are_refused_leave_nothing_behind(self):
        driver = self.driver([{"RawSerialPort": {"port": "sim:"}}], eprom="2716")
        driver.load(self.scratch.file("ROM.bin"))
        before = self.listing(driver.workdir)
        with open(os.path.join(driver.workdir, IMAGE_NAME), "rb") as f:
            loaded = f.read()
        fifo = self.scratch.file("fifo")
        os.mkfifo(fifo)
        sparse = self.scratch.file("sparse.bin")
        with open(sparse, "wb") as f:
            f.truncate(3 << 30)  # 3 GB, of which no block is written
        over = self.scratch.file("over.bin")
        self.scratch.write("over.bin", bytes(LARGEST_IMAGE + 1))
        os.mkdir(self.scratch.file("dir"))
        cases = ((fifo, "is a FIFO, not a regular file"),
                 ("/dev/zero", "is a character device, not a regular file"),
                 (self.scratch.file("dir"), "is a directory, not a regular file"),
                 (sparse, "is %d bytes, more than the 131072 of the largest EPROM (27010)"
                  % (3 << 30)),
                 (over, "is 131073 bytes, more than the 131072 of the largest EPROM (27010)"),
                 (self.scratch.file("absent.bin"),
                  "cannot be read: No such file or directory"))
        for path, said in cases:
            with self.subTest(path):
                start = time.monotonic()
                with self.assertRaises(ExecutionError) as caught:
                    driver.load(path)
                self.assertLess(time.monotonic() - start, 5, "refused without waiting")
                self.assertEqual(caught.exception.msg, "image %s %s" % (path, said))
                self.assertEqual(self.listing(driver.workdir), before, "no copy left behind")
                with open(os.path.join(driver.workdir, IMAGE_NAME), "rb") as f:
                    self.assertEqual(f.read(), loaded, "the last load's copy stays")
        # The largest image there is goes through whole, and only the copy is left.
        largest = image(LARGEST_IMAGE, 52)
        self.scratch.write("largest.bin", largest)
        copies = self.scratch.file("copies")
        os.mkdir(copies)
        self.assertEqual(copy_image(self.scratch.file("largest.bin"), copies), LARGEST_IMAGE)
        self.assertEqual(self.listing(copies), [IMAGE_NAME])
        with open(os.path.join(copies, IMAGE_NAME), "rb") as f:
            self.assertEqual(f.read(), largest)

    def test_the_default_limit_covers_the_whole_download(self):
        # The limit goes by the image's size and mirror mode alone (the type may come from
        # tavo.set): twice the longest the line can take for that size, the bytes that the
        # simulator receives at the line rate and the fixed pauses, plus the margin. One
        # case per sequence: normal, mirror (64 KB whatever the image), and both banks of a
        # 27010 (a 64 KB image sends 128 blocks).
        pauses_s = {"normal": 0.262144, "mirror": 0.196608, "two banks": 0.393216}
        for size, eprom, mirror, sequence in ((2048, "/2716", False, "normal"),
                                              (1000, "/2716", True, "mirror"),
                                              (65536, "/27010", False, "two banks")):
            with self.subTest(sequence):
                args = [IMAGE_NAME, eprom, "/1"] + (["/A"] if mirror else [])
                sent, _ = simulated(args, {IMAGE_NAME: image(size, 53)})
                longest_s = len(sent) / LINE_RATE_BYTES_S + pauses_s[sequence]
                limit = default_limit(size, mirror)
                self.assertGreaterEqual(limit, 2 * longest_s + MARGIN_S)
                self.assertLess(limit, 2 * longest_s + MARGIN_S + 1)
        self.assertEqual(default_limit(LARGEST_IMAGE), default_limit(65536))
        self.assertEqual(default_limit(), MARGIN_S)

    def test_a_load_on_a_line_that_takes_nothing_is_ended_at_its_limit(self):
        # A pseudo-terminal whose far end is never read: the 128 KB download cannot be done
        # in the limit, so tavo is ended (SIGTERM, as Ctrl-C), and the tavo.set of the last
        # load stays as it was. Once by the driver's attribute, once by the call's argument.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        line = os.ttyname(slave)
        self.scratch.write("big.bin", image(LARGEST_IMAGE, 54))
        settings = bytes([0xF0, 0x03]) + b"old.bin".ljust(80, b"\0") + bytes([7, 0, 0, 5])
        for attribute, argument in ((2, None), (60, 2.5)):
            with self.subTest(attribute=attribute, argument=argument):
                driver = self.driver([{"RawSerialPort": {"port": line}}], dsr_dtr=True,
                                     timeout=attribute)
                settings_file = os.path.join(driver.workdir, "tavo.set")
                with open(settings_file, "wb") as f:
                    f.write(settings)
                limit = argument if argument is not None else attribute
                start = time.monotonic()
                with self.assertRaises(ExecutionError) as caught:
                    driver.load(self.scratch.file("big.bin"), eprom="27010", timeout=argument)
                took = time.monotonic() - start
                self.assertGreaterEqual(took, limit)
                self.assertLess(took, limit + TERM_GRACE_S + 3)
                self.assertEqual(caught.exception.msg,
                                 "%s %s /27010 /1 did not end within %g s and was ended with "
                                 "SIGTERM (exit status 143)" % (net_test.TAVO, IMAGE_NAME, limit))
                self.assertIn("27010", flat("\n".join(caught.exception.stdout)),
                              "the screen so far is kept")
                with open(settings_file, "rb") as f:
                    self.assertEqual(f.read(), settings, "tavo.set is left alone")

    def test_what_the_message_of_a_run_ended_at_its_limit_says(self):
        # The command, the limit, how it was ended, and the status it ended with; the
        # screen and standard error as they came.
        for signame, status, said in (
                ("SIGTERM", 143, "ended with SIGTERM (exit status 143)"),
                ("SIGTERM", -15, "ended with SIGTERM (ended by SIGTERM)"),
                ("SIGKILL, SIGTERM not having ended it within 2 s", -9,
                 "ended with SIGKILL, SIGTERM not having ended it within 2 s (ended by SIGKILL)")):
            with self.subTest(status):
                error = limit_error(["tavo", "image.bin", "/1"], 2.5, signame, status,
                                    ["screen"], ["tavo: a note"])
                self.assertEqual(error.msg, "tavo image.bin /1 did not end within 2.5 s and was "
                                 + said)
                self.assertEqual((error.stdout, error.stderr), (["screen"], ["tavo: a note"]))

    def test_a_time_limit_that_is_not_one(self):
        driver = self.driver([{"RawSerialPort": {"port": "sim:"}}], eprom="2716")
        for value in (0, -1, "3", True):
            with self.subTest(value=value):
                with self.assertRaises(ExecutionError) as caught:
                    driver.reset(timeout=value)
                self.assertEqual(caught.exception.msg,
                                 "timeout %r is not a number of seconds above 0" % (value,))
        self.assertNotIn("tavo.set", os.listdir(driver.workdir), "nothing ran")


class Strategy(unittest.TestCase):
    """The example in examples/labgrid through labgrid's pytest plugin: the emulator's
    line and the board's console are two ser2net ports; the test plays the board,
    which answers on its console once it has been loaded and released."""

    def setUp(self):
        bounded(self)
        self.scratch = Scratch()
        self.emulator_scratch, self.console_scratch = Scratch(), Scratch()
        self.emulator = Ser2net(self.emulator_scratch, RFC2217)
        try:
            self.console = Ser2net(self.console_scratch, RFC2217)
        except AssertionError:
            self.emulator.stop()
            raise

    def tearDown(self):
        for server in (self.emulator, self.console):
            server.stop()
        for scratch in (self.scratch, self.emulator_scratch, self.console_scratch):
            scratch.remove()

    def local_environment(self, strategy):
        """The example's environment file, pointed at the two servers here."""
        with open(os.path.join(EXAMPLE, "env.yaml")) as f:
            config = yaml.safe_load(f)
        target = config["targets"]["main"]
        servers = {"emulator": self.emulator, "console": self.console}
        for resource in target["resources"]:
            port = resource["NetworkSerialPort"]
            port["host"] = "127.0.0.1"
            port["port"] = servers[port["name"]].port
        for driver in target["drivers"]:
            if "TavoDriver" in driver:
                driver["TavoDriver"]["tavo"] = net_test.TAVO
            if "TavoBootStrategy" in driver:
                driver["TavoBootStrategy"].update(strategy)
        config["images"] = {"rom": os.path.join(SOURCE, "examples", "ROM27.bin")}
        config["imports"] = ["tavo_labgrid", os.path.join(EXAMPLE, "strategy.py")]
        path = self.scratch.file("env.yaml")
        with open(path, "w") as f:
            yaml.safe_dump(config, f)
        return path

    def board(self, expected, answers, stop):
        """Answers on the console each time the emulator's line has carried one more
        of the expected byte counts."""
        total = 0
        for count in expected:
            total += count
            while sum(len(c[1]) for c in self.emulator.chunks) < total:
                if stop.wait(0.02):
                    return
            stop.wait(0.05)  # the run ends after its last byte: the target runs
            os.write(self.console.master, BOOT_MESSAGE)
            answers.append(time.monotonic())

    def expected_line(self):
        """What the simulator receives for the load, /D, /E and /R of the example."""
        with open(os.path.join(SOURCE, "examples", "ROM27.bin"), "rb") as f:
            files = {IMAGE_NAME: f.read()}
        load, _ = simulated([IMAGE_NAME, "/27256", "/1"], files)
        settings = bytes([0xF0, 0x03]) + IMAGE_NAME.encode().ljust(80, b"\0") + \
            bytes([len(IMAGE_NAME), 0, 0, 5])
        return dict({option: simulated([option], files, settings)[0]
                     for option in ("/D", "/E", "/R")}, load=load)

    def run_example(self, answer_after, **strategy):
        answers, stop = [], threading.Event()
        board = threading.Thread(target=self.board, args=(answer_after, answers, stop))
        board.start()
        try:
            env = dict(os.environ, PYTHONPATH=INTEGRATION, PYTHONDONTWRITEBYTECODE="1")
            run = subprocess.run(
                [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q",
                 "--lg-env", self.local_environment(strategy),
                 os.path.join(EXAMPLE, "test_boot.py")],
                cwd=self.scratch.path, env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        finally:
            stop.set()
            board.join()
        return run, answers

    def test_the_board_boots_through_the_strategy(self):
        line = self.expected_line()
        # The board boots when released after the load, and again after the reset pulse.
        run, answers = self.run_example(
            [len(line["load"]) + len(line["/D"]) + len(line["/E"]), len(line["/R"])])
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("2 passed", run.stdout)
        self.assertEqual(len(answers), 2)
        data = b"".join(c[1] for c in self.emulator.chunks)
        self.assertEqual(data, line["load"] + line["/D"] + line["/E"] + line["/R"])

    def test_a_board_that_does_not_boot_fails_the_test(self):
        run, answers = self.run_example([], boot_timeout=2.0)
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("2 failed", run.stdout)
        self.assertIn("TIMEOUT", run.stdout)
        self.assertEqual(answers, [])


class Installed(unittest.TestCase):
    """The driver as `cmake --install` puts it beside the program: found on Debian's
    Python path for the prefix /usr, running the tavo on PATH by default."""

    def test_installed_driver_loads_through_tavo_on_path(self):
        scratch = Scratch()
        try:
            root = scratch.file("root")
            # The driver's own install rules: the whole install also writes its list of
            # files into the build directory, which need not be ours to write.
            script = os.path.join(BUILD, "integrations", "labgrid", "cmake_install.cmake")
            install = subprocess.run(["cmake", "-DCMAKE_INSTALL_PREFIX=/usr", "-P", script],
                                     env=dict(os.environ, DESTDIR=root), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(install.returncode, 0, install.stdout)
            package = os.path.join(root, "usr/lib/python3/dist-packages/tavo_labgrid")
            self.assertEqual(sorted(os.listdir(package)), ["__init__.py", "driver.py"])
            for name in os.listdir(package):
                self.assertEqual(os.stat(os.path.join(package, name)).st_mode & 0o777, 0o644)
            scratch.write("ROM.bin", image(2048, 41))
            report = scratch.file("report.json")
            with open(scratch.file("env.yaml"), "w") as f:
                f.write("targets:\n  main:\n    resources:\n      RawSerialPort:\n"
                        "        port: sim:%s\n    drivers:\n      TavoDriver: {}\n"
                        "imports:\n  - tavo_labgrid\n" % report)
            script = ("import labgrid, tavo_labgrid\n"
                      "print(tavo_labgrid.__file__)\n"
                      "driver = labgrid.Environment('env.yaml').get_target('main')"
                      ".get_driver('TavoDriver')\n"
                      "driver.load('ROM.bin', eprom='2716')\n")
            env = dict(os.environ, PYTHONPATH=os.path.dirname(package),
                       PYTHONDONTWRITEBYTECODE="1",
                       PATH=os.path.dirname(net_test.TAVO) + ":" + os.environ["PATH"])
            run = subprocess.run([sys.executable, "-c", script], cwd=scratch.path, env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stdout)
            self.assertEqual(run.stdout.splitlines()[0], os.path.join(package, "__init__.py"))
            with open(report) as f:
                self.assertEqual(len(json.load(f)["bytes"]), 2 * 2072)
            self.assertFalse(os.path.exists(os.path.join(package, "__pycache__")))
        finally:
            scratch.remove()


class Pip(unittest.TestCase):
    """The driver as pip installs it into a virtualenv (labgrid's own way): a venv that sees
    Debian's labgrid, the package built from integrations/labgrid with no index and no
    network, then imported from the venv and loading through the built tavo."""

    def test_pip_installs_the_driver_into_a_virtualenv(self):
        scratch = Scratch()
        try:
            missing = []
            for module, package in (("ensurepip", "python3-venv"),
                                    ("setuptools", "python3-setuptools"),
                                    ("wheel", "python3-wheel")):
                try:
                    __import__(module)
                except ImportError:
                    missing.append(package)
            if missing:
                self.fail("cannot run: missing %s for %s (scripts/install-deps.sh test installs "
                          "them)" % (", ".join(missing), sys.executable))
            # A copy: the build leaves build/ and an egg-info beside the sources.
            source = scratch.file("tavo_labgrid_source")
            shutil.copytree(INTEGRATION, source,
                            ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
            venv = scratch.file("venv")
            # No index, no version check, no user configuration: nothing reaches a network.
            env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                       PIP_CONFIG_FILE=os.devnull, PIP_NO_INPUT="1", HOME=scratch.path)
            env.pop("PYTHONPATH", None)
            env.pop("PYTHONDONTWRITEBYTECODE", None)
            for command in ([sys.executable, "-m", "venv", "--system-site-packages", venv],
                            # labgrid is Debian's, with Debian's dependencies: --no-deps (the
                            # metadata of Debian testing's labgrid 26 names exceptiongroup,
                            # which Debian has in the standard library, not as a package).
                            [os.path.join(venv, "bin", "python"), "-m", "pip", "install",
                             "--no-index", "--no-build-isolation", "--no-deps", source]):
                run = subprocess.run(command, cwd=scratch.path, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, timeout=120)
                self.assertEqual(run.returncode, 0, "%s: %s" % (" ".join(command), run.stdout))
            scratch.write("ROM.bin", image(2048, 61))
            report = scratch.file("report.json")
            script = ("import labgrid, tavo_labgrid, sys\n"
                      "from labgrid.factory import target_factory\n"
                      "print(tavo_labgrid.__file__)\n"
                      "assert target_factory.drivers['TavoDriver'] is tavo_labgrid.TavoDriver\n"
                      "target = labgrid.Target('main')\n"
                      "labgrid.resource.RawSerialPort(target, name=None, port=sys.argv[2])\n"
                      "driver = tavo_labgrid.TavoDriver(target, name=None, tavo=sys.argv[1])\n"
                      "target.activate(driver)\n"
                      "driver.load('ROM.bin', eprom='2716')\n")
            run = subprocess.run([os.path.join(venv, "bin", "python"), "-c", script,
                                  net_test.TAVO, "sim:" + report], cwd=scratch.path, env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stdout)
            where = run.stdout.splitlines()[0]
            self.assertTrue(where.startswith(os.path.join(venv, "lib")) and
                            where.endswith(os.path.join("site-packages", "tavo_labgrid",
                                                        "__init__.py")), where)
            with open(report) as f:
                self.assertEqual(len(json.load(f)["bytes"]), 2 * 2072)
            self.assertEqual(sorted(set(os.listdir(INTEGRATION)) - {"__pycache__"}),
                             ["CMakeLists.txt", "pyproject.toml", "tavo_labgrid"],
                             "the source tree is left as it was")
        finally:
            scratch.remove()


def main():
    global BUILD
    args = sys.argv[1:]
    if len(args) < 4 or args[0] != "--tavo" or args[2] != "--build":
        sys.exit("usage: labgrid_test.py --tavo PATH --build BUILD-DIR [unittest arguments]")
    net_test.TAVO = os.path.abspath(args[1])
    BUILD = os.path.abspath(args[3])
    args = args[:2] + args[4:]
    unittest.main(argv=[sys.argv[0]] + args[2:], verbosity=2)


if __name__ == "__main__":
    main()
