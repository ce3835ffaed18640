"""The board boots from the ROM image that TAVO loaded.

  pytest --lg-env env.yaml test_boot.py
"""


def test_boots_from_the_emulator(strategy):
    strategy.transition("running")


def test_reset_pulse_restarts_the_target(target, strategy):
    strategy.transition("running")
    emulator = target.get_driver("TavoDriver")
    console = target.get_driver("ConsoleProtocol")
    emulator.reset()
    console.expect(strategy.boot_message, timeout=strategy.boot_timeout)
