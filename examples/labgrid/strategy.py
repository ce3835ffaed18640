"""A strategy for a board whose firmware sits in an EPROM emulator driven by TAVO.

  loaded   the ROM image is in the emulator, the target held in reset
  running  the target released, its boot message seen on the console
"""

import enum

import attr

from labgrid.factory import target_factory
from labgrid.step import step
from labgrid.strategy import Strategy, StrategyError


class Status(enum.Enum):
    unknown = 0
    loaded = 1
    running = 2


@target_factory.reg_driver
@attr.s(eq=False)
class TavoBootStrategy(Strategy):
    bindings = {"emulator": "TavoDriver", "console": "ConsoleProtocol"}

    image = attr.ib(default="rom", validator=attr.validators.instance_of(str))
    boot_message = attr.ib(default="READY", validator=attr.validators.instance_of(str))
    boot_timeout = attr.ib(default=30.0, validator=attr.validators.instance_of(float))
    status = attr.ib(default=Status.unknown)

    @step(args=["status"])
    def transition(self, status, *, step):  # pylint: disable=redefined-outer-name
        if not isinstance(status, Status):
            status = Status[status]
        if status == self.status:
            step.skip("nothing to do")
            return
        if status == Status.loaded:
            self.target.activate(self.emulator)
            # The download lets the target run at its end; hold it so that its boot
            # is seen from the first line once it is released.
            self.emulator.load(self.target.env.config.get_image_path(self.image))
            self.emulator.hold()
        elif status == Status.running:
            self.transition(Status.loaded)  # pylint: disable=missing-kwoa
            self.target.activate(self.console)
            # What the target said in the moment between the download and the hold.
            self.console.settle(0.1, timeout=2.0)
            self.emulator.release()
            self.console.expect(self.boot_message, timeout=self.boot_timeout)
        else:
            raise StrategyError("no transition to %s" % status)
        self.status = status
