#!/usr/bin/python3
"""Runs tavo against a raw TCP server that takes the network down after
--after bytes, both inside the network namespace this is started in (the
test starts it through unshare, so that no other network is touched).
Prints one JSON line: status, out, err, seconds.

  in_namespace.py --tavo PATH --dir DIR --after N -- TAVO ARGUMENTS
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tavo", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--after", type=int, required=True)
    parser.add_argument("args", nargs="*")
    args = parser.parse_args()
    subprocess.run(["ip", "link", "set", "dev", "lo", "up"], check=True)
    port_file = os.path.join(args.dir, "cut.port")
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "hostile_server.py"),
                               "--port-file", port_file, "--mode", "cut",
                               "--after", str(args.after)], stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if time.monotonic() > deadline:
                raise SystemExit("the server did not listen")
            time.sleep(0.02)
        with open(port_file) as f:
            port = int(f.read())
        os.remove(port_file)
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVO_")}
        for n in range(2, 5):
            env["TAVO_COM%d" % n] = "/nonexistent/COM%d" % n
        env["TAVO_COM1"] = "tcp://127.0.0.1:%d,dsr=dtr" % port
        started = time.monotonic()
        run = subprocess.run([args.tavo] + args.args, cwd=args.dir, env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=60)
        print(json.dumps({"status": run.returncode, "out": run.stdout, "err": run.stderr,
                          "seconds": time.monotonic() - started}))
    finally:
        if server.poll() is None:
            os.kill(server.pid, signal.SIGTERM)
            server.wait(timeout=5)


if __name__ == "__main__":
    main()
