"""TavoDriver: the EPROM emulator of a labgrid target, driven through the tavo program.

The driver never speaks the emulator's protocol itself: every call is one run of the
installed tavo, wired to the target's serial resource through TAVO_COM1, in a working
directory of its own, so that the tavo.set of one target never serves another.
"""

import errno
import json
import logging
import math
import os
import signal
import stat
import subprocess
import tempfile

import attr

from labgrid.driver.common import Driver
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory
from labgrid.protocol import BootstrapProtocol, ResetProtocol
from labgrid.resource import NetworkSerialPort
from labgrid.step import step
from labgrid.util.proxy import proxymanager

# The one port the driver wires; the download stores it in tavo.set for the commands.
PORT_OPTION = "/1"
WIRING_VARIABLE = "TAVO_COM1"
# The name of the image in the working directory. tavo.set keeps the image's name (80
# bytes at most, as the DOS record has room for), and every command sizes that image again
# before it runs; a copy under a short name beside the target's tavo.set keeps that name
# valid for the commands, whatever the caller does with its file or however long its path.
IMAGE_NAME = "image.bin"
# The largest EPROM, the 128 KB 27010: no image the emulator can take is larger.
LARGEST_IMAGE = 131072
NOTE_PREFIX = "tavo: "
# Where each run writes its result (tavo --json FILE), beside the image; the screen's
# transcript still comes on standard output, for the log.
RESULT_NAME = ".result.json"
# The stand-alone commands, by what they do to the target.
COMMANDS = {"reset": "/R", "hold": "/D", "release": "/E", "clear": "/F"}
SCHEMES = {"rfc2217": "rfc2217", "raw": "tcp"}

# The time a run may take, by default: the line time at 115,200 baud of 10 bits a byte
# for the most the download can send, and its fixed pauses (0.393 s at most), twice over,
# plus what a network line may take besides (the connection and the server's answers,
# within 5 s each; the end of the run, within 2 s) with room to spare.
LINE_RATE_BYTES_S = 115200 / 10
PAUSES_S = 0.393216
MARGIN_S = 30.0
# SIGTERM ends tavo as Ctrl-C does (tavo.set left alone); SIGKILL if it does not end soon.
TERM_GRACE_S = 2.0


def default_limit(image_size=0, mirror=False):
    """Seconds a run of tavo may take: for a download of image_size bytes, else a command."""
    if not image_size:
        return MARGIN_S
    blocks = math.ceil(image_size / 1024)
    if image_size >= 65536:
        blocks = 128  # a 27010 sends both banks whole
    elif mirror:
        blocks = max(blocks, 64)  # the capacity over and over, 64 KB in all
    line_s = (14 + 1030 * blocks) / LINE_RATE_BYTES_S + PAUSES_S
    return 2 * line_s + MARGIN_S


def wiring_path(path):
    """A device path as a wiring value: a comma in a path is written twice."""
    return path.replace(",", ",,")


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def read_result(path):
    """The result tavo wrote with --json (a dict, doc/tavo-result.schema.json), or None
    when it wrote none (a FILE it refused, a program ended before it could)."""
    try:
        with open(path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
    except OSError:
        return None
    try:
        result = json.loads(lines[-1]) if lines else None
    except ValueError:
        return None
    return result if isinstance(result, dict) else None


def failure(command, status, out, err, result=None):
    """The exception for a run that did not do its job: its status, the screen's message
    and tavo's notes, from its result where it wrote one, else from standard error. The
    result is the exception's `result` (None without one)."""
    if result is not None:
        notes = list(result.get("notes") or [])
        if result.get("message"):
            notes.insert(0, " ".join(result["message"].split("\n")))
    else:
        notes = [line[len(NOTE_PREFIX):] for line in err if line.startswith(NOTE_PREFIX)]
    if status > 128:
        how = "was interrupted by %s" % signal_name(status - 128)
    elif status < 0:
        how = "was ended by %s" % signal_name(-status)
    else:
        how = "failed with exit status %d" % status
    text = "%s %s" % (" ".join(command), how)
    if notes:
        text += ": " + "; ".join(notes)
    error = ExecutionError(text, stdout=out, stderr=err)
    error.result = result
    return error


def out_of_time(command, limit, signame, status, out, err, result=None):
    """The exception for a run that was ended at its time limit; its `result` is what tavo
    wrote of the run as it ended (None without one)."""
    text = "%s did not end within %g s and was ended with %s" % (" ".join(command), limit,
                                                                signame)
    if status is not None:
        text += " (exit status %d)" % status if status >= 0 else \
            " (ended by %s)" % signal_name(-status)
    error = ExecutionError(text, stdout=out, stderr=err)
    error.result = result
    return error


def kind_of(mode):
    for test, name in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return "not a regular file"


def copy_image(filename, directory):
    """Copies the image into directory as IMAGE_NAME, after checking that it can be one: a
    regular file of at most LARGEST_IMAGE bytes. The copy goes under a temporary name and is
    renamed when whole, so a failure leaves nothing behind and the last good copy in place."""
    try:
        # O_NONBLOCK: a FIFO without a writer must not hold the open; a regular file
        # ignores it.
        fd = os.open(filename, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as e:
        raise ExecutionError("image %s cannot be read: %s" % (filename, e.strerror)) from e
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise ExecutionError("image %s is %s, not a regular file" %
                                 (filename, kind_of(status.st_mode)))
        if status.st_size > LARGEST_IMAGE:
            raise ExecutionError("image %s is %d bytes, more than the %d of the largest EPROM "
                                 "(27010)" % (filename, status.st_size, LARGEST_IMAGE))
        data = bytearray()
        try:
            while len(data) <= LARGEST_IMAGE:
                chunk = os.read(fd, LARGEST_IMAGE + 1 - len(data))
                if not chunk:
                    break
                data += chunk
        except OSError as e:
            raise ExecutionError("image %s cannot be read: %s" % (filename, e.strerror)) from e
        if len(data) > LARGEST_IMAGE:
            raise ExecutionError("image %s grew past the %d bytes of the largest EPROM "
                                 "(27010) while it was read" % (filename, LARGEST_IMAGE))
    finally:
        os.close(fd)
    temporary = None
    try:
        out, temporary = tempfile.mkstemp(prefix=".image-", dir=directory)
        with os.fdopen(out, "wb") as f:
            f.write(data)
        os.chmod(temporary, 0o644)
        os.replace(temporary, os.path.join(directory, IMAGE_NAME))
    except OSError as e:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError as gone:
                if gone.errno != errno.ENOENT:
                    raise
        raise ExecutionError("image %s cannot be copied: %s" % (filename, e.strerror)) from e
    return len(data)


@target_factory.reg_driver
@attr.s(eq=False)
class TavoDriver(Driver, BootstrapProtocol, ResetProtocol):
    """Loads ROM images into the target's EPROM emulator and sends its commands.

    Args:
        tavo (str): the program; default the environment's tool "tavo", else tavo on PATH
        dsr_dtr (bool): the line has no DSR wire: the wiring gets ",dsr=dtr"
        image (str): the image key (environment's images) that load() takes by default
        eprom (str): the EPROM type that load() gives by default ("27256", "256", ...)
        timeout (float): seconds a run may take before tavo is ended; default from the
            image's size at the line rate, with a margin (see default_limit)

    Each call returns tavo's result of its run (tavo --json: a dict as
    doc/tavo-result.schema.json describes it), which is also its step's result and the
    driver's last_result; the ExecutionError of a call that fails carries it as `result`.
    """

    bindings = {"port": {"SerialPort", "NetworkSerialPort"}}

    tavo = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    dsr_dtr = attr.ib(default=False, validator=attr.validators.instance_of(bool))
    image = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    eprom = attr.ib(default=None,
                    validator=attr.validators.optional(attr.validators.instance_of((str, int))))
    timeout = attr.ib(default=None, validator=attr.validators.optional(
        attr.validators.instance_of((int, float))))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        # labgrid 25 and later name the driver's logger in the base class; 0.4 leaves it to
        # each driver, so it gets the same name here.
        if getattr(self, "logger", None) is None:
            self.logger = logging.getLogger("%s(%s)" % (self.__class__.__name__,
                                                        self.target.name))
        # The driver's for as long as it lives: the last load stays known to the commands
        # when a strategy deactivates the driver and activates it again.
        self._workdir = tempfile.TemporaryDirectory(prefix="tavo-labgrid-")
        self.workdir = self._workdir.name
        if self.tavo is not None:
            self.tool = self.tavo
        elif self.target.env is not None:
            # labgrid 0.4 answers None for a tool the environment does not list; 25 and
            # later answer the tool's own name, found on PATH.
            self.tool = self.target.env.config.get_tool("tavo") or "tavo"
        else:
            self.tool = "tavo"
        # What tavo wrote of the last run (its --json object), None before the first.
        self.last_result = None

    def wiring(self):
        """The TAVO_COMn value for the bound resource."""
        if isinstance(self.port, NetworkSerialPort):
            scheme = SCHEMES.get(self.port.protocol)
            if scheme is None:
                raise ExecutionError("%s: protocol %r is neither rfc2217 nor raw" %
                                     (self.port, self.port.protocol))
            host, port = proxymanager.get_host_and_port(self.port)
            if ":" in host:
                host = "[%s]" % host
            value = "%s://%s:%d" % (scheme, host, port)
        else:
            value = wiring_path(self.port.port)
        return value + (",dsr=dtr" if self.dsr_dtr else "")

    def _limit(self, timeout, image_size=0, mirror=False):
        if timeout is None:
            timeout = self.timeout
        if timeout is None:
            return default_limit(image_size, mirror)
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout <= 0:
            raise ExecutionError("timeout %r is not a number of seconds above 0" % (timeout,))
        return timeout

    def _run(self, args, limit):
        """One run of tavo in the working directory, ended when it takes longer than limit
        seconds. Returns tavo's result (the --json object); an ExecutionError, carrying the
        result as `result`, when it fails."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVO_COM")}
        env[WIRING_VARIABLE] = self.wiring()
        command = [self.tool] + args
        result_path = os.path.join(self.workdir, RESULT_NAME)
        try:
            os.unlink(result_path)  # a result is only ever this run's
        except FileNotFoundError:
            pass
        self.logger.debug("%s=%s %s (limit %g s)", WIRING_VARIABLE, env[WIRING_VARIABLE],
                          " ".join(command), limit)
        # Pipes rather than labgrid's processwrapper, which would give tavo a pty: tavo draws
        # no live screen on a pipe, and its transcript is kept for the log and the error.
        try:
            process = subprocess.Popen([self.tool, "--json", result_path] + args,
                                       cwd=self.workdir, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
        except OSError as e:
            raise ExecutionError("%s cannot be run: %s" % (self.tool, e.strerror)) from e
        ended = None
        try:
            stdout, stderr = process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            ended = "SIGTERM"
            process.terminate()
            try:
                stdout, stderr = process.communicate(timeout=TERM_GRACE_S)
            except subprocess.TimeoutExpired:
                ended = "SIGKILL, SIGTERM not having ended it within %g s" % TERM_GRACE_S
                process.kill()
                stdout, stderr = process.communicate()
        except BaseException:
            # Interrupted here (Ctrl-C, a test's alarm): no tavo is left running.
            process.kill()
            process.communicate()
            raise
        out = stdout.decode("utf-8", "replace").splitlines()
        err = stderr.decode("utf-8", "replace").splitlines()
        for line in out:
            self.logger.debug("screen: %s", line)
        result = read_result(result_path)
        self.last_result = result
        if ended is not None:
            raise out_of_time(command, limit, ended, process.returncode, out, err, result)
        if process.returncode != 0:
            raise failure(command, process.returncode, out, err, result)
        return result

    @Driver.check_active
    @step(args=["filename", "eprom", "mirror", "timeout"], result=True)
    def load(self, filename=None, eprom=None, mirror=False, timeout=None):
        """Downloads an image into the emulator; the target runs again at the end.

        Args:
            filename (str): the image; default the driver's image key
            eprom (str): the EPROM type; default the driver's, else the last load's
            mirror (bool): send the image over and over to fill 64 KB
            timeout (float): seconds the download may take; default the driver's

        Returns tavo's result of the run (a dict, doc/tavo-result.schema.json), which is
        also the step's result.
        """
        if filename is None:
            if self.image is None:
                raise ExecutionError("no image given, and the driver has no image key")
            if self.target.env is None:
                raise ExecutionError("no image given, and the driver's image key %r needs an "
                                     "environment's images, which the target has not" %
                                     self.image)
            try:
                filename = self.target.env.config.get_image_path(self.image)
            except KeyError as e:
                raise ExecutionError("no image given, and the environment has no image %r" %
                                     self.image) from e
        size = copy_image(filename, self.workdir)
        limit = self._limit(timeout, size, mirror)
        args = [IMAGE_NAME]
        eprom = eprom if eprom is not None else self.eprom
        if eprom is not None:
            eprom = str(eprom)
            args.append(eprom if eprom.startswith("/") else "/" + eprom)
        if mirror:
            args.append("/A")
        return self._run(args + [PORT_OPTION], limit)

    def _command(self, what, timeout):
        # A command uses the port, image and type that the last load left in tavo.set.
        return self._run([COMMANDS[what]], self._limit(timeout))

    @Driver.check_active
    @step(args=["timeout"], result=True)
    def reset(self, timeout=None):
        """A reset pulse of 0.5 s.

        Args:
            timeout (float): seconds the run may take; default the driver's
        """
        return self._command("reset", timeout)

    @Driver.check_active
    @step(args=["timeout"], result=True)
    def hold(self, timeout=None):
        """Disables the target: reset on.

        Args:
            timeout (float): seconds the run may take; default the driver's
        """
        return self._command("hold", timeout)

    @Driver.check_active
    @step(args=["timeout"], result=True)
    def release(self, timeout=None):
        """Enables the target: reset off.

        Args:
            timeout (float): seconds the run may take; default the driver's
        """
        return self._command("release", timeout)

    @Driver.check_active
    @step(args=["timeout"], result=True)
    def clear(self, timeout=None):
        """Clears the emulator to all FFh.

        Args:
            timeout (float): seconds the run may take; default the driver's
        """
        return self._command("clear", timeout)
