#!/usr/bin/env python3
"""MPD's database update, the side-by-side anchor of bench/player_bench.sh.

    bench/mpd_scan.py MUSIC WORK

Starts MPD (no daemon) with a configuration of its own in WORK, listening on
a unix socket there only, with a null audio output and no database yet, so it
builds one at start. Prints the first update's time from the process start,
the median of five updates of the unchanged library, and MPD's peak memory
(VmHWM); then ends the MPD it started.
"""
import os
import socket
import statistics
import subprocess
import sys
import time


def config(music, work):
    return f"""music_directory "{music}"
db_file "{work}/database"
log_file "{work}/log"
pid_file "{work}/pid"
state_file "{work}/state"
bind_to_address "{work}/socket"
auto_update "no"
zeroconf_enabled "no"
audio_output {{
    type "null"
    name "null"
}}
"""


class client:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.005)
        self.buffer = b""
        self.line()  # "OK MPD 0.23..."

    def line(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("MPD closed the connection")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        reply = {}
        while True:
            line = self.line()
            if line == "OK":
                return reply
            if line.startswith("ACK"):
                raise RuntimeError(line)
            key, _, value = line.partition(": ")
            reply[key] = value


def wait_updated(mpd, deadline):
    while "updating_db" in mpd.command("status"):
        if time.monotonic() > deadline:
            raise TimeoutError("MPD's update did not end")
        time.sleep(0.005)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    music, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    with open(f"{work}/mpd.conf", "w") as out:
        out.write(config(music, work))
    deadline = time.monotonic() + 600
    start = time.monotonic()
    process = subprocess.Popen(["mpd", "--no-daemon", f"{work}/mpd.conf"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        mpd = client(f"{work}/socket", deadline)
        # Without a database MPD starts an update by itself; ask for one
        # anyway in case it has not begun yet (it runs one at a time).
        mpd.command("update")
        wait_updated(mpd, deadline)
        first = time.monotonic() - start
        cpu = cpu_seconds(process.pid)
        songs = mpd.command("stats").get("songs", "?")
        rescans = []
        for _ in range(5):
            begin = time.monotonic()
            mpd.command("update")
            wait_updated(mpd, deadline)
            rescans.append(time.monotonic() - begin)
        print(f"mpd scan: {songs} songs in {first:.2f} s from process start, CPU {cpu:.2f} s")
        print(f"mpd memory after the scan: VmHWM {peak_kib(process.pid)} KiB")
        print(f"mpd rescan unchanged: median {statistics.median(rescans) * 1000:.0f} ms "
              f"(min {min(rescans) * 1000:.0f}, max {max(rescans) * 1000:.0f}, 5 runs)")
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


if __name__ == "__main__":
    main()
