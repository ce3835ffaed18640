"""TavoDriver: the EPROM emulator of a labgrid target, driven through the tavo program.

The driver never speaks the emulator's protocol itself: every call is one run of the
installed tavo, wired to the target's serial resource through TAVO_COM1, in a working
directory of its own, so that the tavo.set of one target never serves another.
"""

import logging
import os
import shutil
import signal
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
# The name of the image in the working directory: tavo opens an image for reading and
# writing, as DOS did, so it gets a copy of its own rather than the caller's file.
IMAGE_NAME = "image.bin"
NOTE_PREFIX = "tavo: "
# The stand-alone commands, by what they do to the target.
COMMANDS = {"reset": "/R", "hold": "/D", "release": "/E", "clear": "/F"}
SCHEMES = {"rfc2217": "rfc2217", "raw": "tcp"}


def wiring_path(path):
    """A device path as a wiring value: a comma in a path is written twice."""
    return path.replace(",", ",,")


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def failure(command, status, out, err):
    """The exception for a run that did not do its job: tavo's notes and its status."""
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
    return ExecutionError(text, stdout=out, stderr=err)


@target_factory.reg_driver
@attr.s(eq=False)
class TavoDriver(Driver, BootstrapProtocol, ResetProtocol):
    """Loads ROM images into the target's EPROM emulator and sends its commands.

    Args:
        tavo (str): the program; default the environment's tool "tavo", else tavo on PATH
        dsr_dtr (bool): the line has no DSR wire: the wiring gets ",dsr=dtr"
        image (str): the image key (environment's images) that load() takes by default
        eprom (str): the EPROM type that load() gives by default ("27256", "256", ...)
    """

    bindings = {"port": {"SerialPort", "NetworkSerialPort"}}

    tavo = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    dsr_dtr = attr.ib(default=False, validator=attr.validators.instance_of(bool))
    image = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    eprom = attr.ib(default=None,
                    validator=attr.validators.optional(attr.validators.instance_of((str, int))))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.logger = logging.getLogger("%s:%s" % (self, self.target))
        # The driver's for as long as it lives: the last load stays known to the commands
        # when a strategy deactivates the driver and activates it again.
        self._workdir = tempfile.TemporaryDirectory(prefix="tavo-labgrid-")
        self.workdir = self._workdir.name
        if self.tavo is not None:
            self.tool = self.tavo
        elif self.target.env:
            self.tool = self.target.env.config.get_tool("tavo") or "tavo"
        else:
            self.tool = "tavo"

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

    def _run(self, args):
        """One run of tavo in the working directory; an ExecutionError when it fails."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVO_COM")}
        env[WIRING_VARIABLE] = self.wiring()
        command = [self.tool] + args
        self.logger.debug("%s=%s %s", WIRING_VARIABLE, env[WIRING_VARIABLE], " ".join(command))
        try:
            run = subprocess.run(command, cwd=self.workdir, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        except OSError as e:
            raise ExecutionError("%s cannot be run: %s" % (self.tool, e.strerror)) from e
        out = run.stdout.decode("utf-8", "replace").splitlines()
        err = run.stderr.decode("utf-8", "replace").splitlines()
        for line in out:
            self.logger.debug("screen: %s", line)
        if run.returncode != 0:
            raise failure(command, run.returncode, out, err)
        return out

    @Driver.check_active
    @step(args=["filename", "eprom", "mirror"])
    def load(self, filename=None, eprom=None, mirror=False):
        """Downloads an image into the emulator; the target runs again at the end.

        Args:
            filename (str): the image; default the driver's image key
            eprom (str): the EPROM type; default the driver's, else the last load's
            mirror (bool): send the image over and over to fill 64 KB
        """
        if filename is None:
            if self.image is None:
                raise ExecutionError("no image given, and the driver has no image key")
            filename = self.target.env.config.get_image_path(self.image)
        try:
            shutil.copyfile(filename, os.path.join(self.workdir, IMAGE_NAME))
        except OSError as e:
            raise ExecutionError("image %s cannot be copied: %s" % (filename, e.strerror)) from e
        args = [IMAGE_NAME]
        eprom = eprom if eprom is not None else self.eprom
        if eprom is not None:
            eprom = str(eprom)
            args.append(eprom if eprom.startswith("/") else "/" + eprom)
        if mirror:
            args.append("/A")
        self._run(args + [PORT_OPTION])

    def _command(self, what):
        # A command uses the port, image and type that the last load left in tavo.set.
        self._run([COMMANDS[what]])

    @Driver.check_active
    @step()
    def reset(self):
        """A reset pulse of 0.5 s."""
        self._command("reset")

    @Driver.check_active
    @step()
    def hold(self):
        """Disables the target: reset on."""
        self._command("hold")

    @Driver.check_active
    @step()
    def release(self):
        """Enables the target: reset off."""
        self._command("release")

    @Driver.check_active
    @step()
    def clear(self):
        """Clears the emulator to all FFh."""
        self._command("clear")
