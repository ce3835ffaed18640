#!/usr/bin/env python3
"""tavo --ports --json against doc/tavo-ports.schema.json, with Debian's python3-jsonschema.

Each machine of a small table is built as a tree below a scratch directory (sysfs, /dev,
/proc and udev's database as plain files and links) and named in TAVO_SYSROOT; the
listing opens no device. The output must be valid against the schema (itself checked as a
2020-12 schema), and its elements must be the machine's lines.

  ports_json_schema_test.py TAVO SCHEMA
"""
import json
import os
import subprocess
import sys
import tempfile

try:
    import jsonschema
except ImportError:
    print("FAIL: python3-jsonschema is not installed (scripts/install-deps.sh test installs it)")
    sys.exit(1)

PCI = "sys/devices/pci0000:00/0000:00:14.0/usb1"


def put(root, path, text=None, link=None):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    if link is not None:
        os.symlink(link, full)
    else:
        with open(full, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())


def usb(root, port, tty, vid, pid, serial=None, product=b"FT232R USB UART", interface=0,
        by_id=None, dev=None):
    device = f"{PCI}/{port}"
    put(root, f"{PCI}/idVendor", "1d6b\n")
    put(root, f"{device}/idVendor", vid + "\n")
    put(root, f"{device}/idProduct", pid + "\n")
    put(root, f"{device}/product", product + b"\n")
    if serial is not None:
        put(root, f"{device}/serial", serial + b"\n")
    iface = f"{device}/{port}:1.{interface}"
    put(root, f"{iface}/bInterfaceNumber", f"{interface:02x}\n")
    tty_dir = f"{iface}/{tty}/tty/{tty}"
    put(root, f"{iface}/{tty}/driver", None, "../../../../../../../bus/usb-serial/drivers/ftdi_sio")
    put(root, f"{tty_dir}/device", None, "../..")
    if dev:
        put(root, f"{tty_dir}/dev", dev + "\n")
    put(root, f"sys/class/tty/{tty}", None, "../../" + tty_dir[len("sys/"):])
    put(root, f"dev/{tty}", "")
    if by_id:
        put(root, f"dev/serial/by-id/{by_id}", None, f"../../{tty}")


def uart(root, tty, kind):
    tty_dir = f"sys/devices/platform/serial8250/tty/{tty}"
    put(root, f"{tty_dir}/type", kind + "\n")
    put(root, f"{tty_dir}/device", None, "../..")
    if not os.path.lexists(os.path.join(root, "sys/devices/platform/serial8250/driver")):
        put(root, "sys/devices/platform/serial8250/driver", None,
            "../../../bus/platform/drivers/serial8250")
    put(root, f"sys/class/tty/{tty}", None, "../../devices/platform/serial8250/tty/" + tty)
    put(root, f"dev/{tty}", "")


def empty(root):
    os.makedirs(os.path.join(root, "sys/class/tty"))


def bench(root):
    usb(root, "1-1", "ttyUSB0", "0403", "6001", b"A1B2C3", by_id="usb-FTDI_A1B2C3-if00-port0",
        dev="188:0")
    put(root, "run/udev/data/c188:0", "E:ID_PATH=pci-0000:00:14.0-usb-0:1:1.0\nE:ID_BUS=usb\n")
    usb(root, "1-2", "ttyUSB1", "1a86", "7523", product=b"USB Serial")
    usb(root, "1-3", "ttyUSB2", "1a86", "7523", product=b"USB Serial")
    uart(root, "ttyS0", "4")
    uart(root, "ttyS1", "0")
    put(root, "proc/4242/comm", "minicom\n")
    put(root, "proc/4242/fd/3", None, "/dev/ttyUSB0")


def hostile(root):
    bad = b"\x1b[2J\x1b]0;owned\x07\b\x7f\x9b\xff\xc3(\xc2\x9b"
    usb(root, "1-1", "ttyUSB0", "0403", "6001", b"S" + bad, product=b"P" + bad,
        by_id="usb-" + bad.decode("latin-1").replace("/", "_"))
    put(root, "proc/31/comm", b"C" + bad)
    put(root, "proc/31/fd/5", None, "/dev/ttyUSB0")


MACHINES = [
    ("an empty machine", empty, {}, []),
    ("a bench", bench, {"TAVO_COM1": "", "TAVO_COM2": "usb:0403:6001:A1B2C3,dsr=dtr",
                        "TAVO_COM3": "/dev/ttyUSB1", "TAVO_COM4": "sim:"},
     ["/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"]),
    ("a hostile machine", hostile, {"TAVO_COM1": "/dev/ttyUSB0"}, ["/dev/ttyUSB0"]),
]


def main():
    tavo, schema_path = os.path.abspath(sys.argv[1]), sys.argv[2]
    with open(schema_path) as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    failures = []
    if validator_class is not jsonschema.Draft202012Validator:
        failures.append(f"the schema is not read as JSON Schema 2020-12 ({validator_class.__name__})")
    validator_class.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    for what, build, env, nodes in MACHINES:
        with tempfile.TemporaryDirectory() as scratch:
            root = os.path.join(scratch, "machine")
            build(root)
            run_env = {k: v for k, v in os.environ.items() if not k.startswith("TAVO_")}
            run_env.update(env, TAVO_SYSROOT=root)
            done = subprocess.run([tavo, "--ports", "--json"], cwd=scratch, env=run_env,
                                  capture_output=True, timeout=30)
        if done.returncode != 0 or done.stderr:
            failures.append(f"{what}: status {done.returncode}, {done.stderr!r}")
            continue
        if any(b >= 0x7F or (b < 0x20 and b != 0x0A) for b in done.stdout):
            failures.append(f"{what}: a byte that is no printable ASCII in {done.stdout!r}")
        listing = json.loads(done.stdout)
        errors = sorted(validator.iter_errors(listing), key=lambda e: list(e.path))
        failures += [f"{what}: {list(e.path)}: {e.message}" for e in errors]
        if [line["node"] for line in listing] != nodes:
            failures.append(f"{what}: lines {[line['node'] for line in listing]}, not {nodes}")
        print(f"{what}: {len(listing)} lines, {len(errors)} schema errors")
    # The schema refuses what the listing must never hold.
    wrong = [{"node": "/dev/ttyUSB0"},
             [{**listing_line(), "identity": "usb:403:6001"}],
             [{**listing_line(), "comPorts": ["COM5"]}],
             [{**listing_line(), "extra": 1}]]
    for value in wrong:
        if validator.is_valid(value):
            failures.append(f"the schema takes {value!r}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


def listing_line():
    return {"node": "/dev/ttyUSB0", "stable": None, "driver": None, "uart": None,
            "friendlyName": None, "noUart": False, "nodeMissing": False, "console": False,
            "holders": [], "usb": None, "identity": None, "idPath": None, "comPorts": []}


if __name__ == "__main__":
    sys.exit(main())
