#!/usr/bin/env python3
"""End-to-end benchmark of `bringup` on generated topologies.

    bench/bringup_bench.py [--bringup NAME=PATH ...] [--devices 1000,10000]
                           [--runs 3] [--workdir DIR] [--no-baselines]

For each size, bench/gen_topology.py writes a logical testbed, a sim plan
(a backend that built it under other names) and a static testbed; the real
`bringup` brings it up with the sim backend replaying the plan, writes the
final testbed to a file, and tears it down, at log level info, with its
standard input not a terminal: what a user's run does.  Several builds can
be compared (`--bringup before=/old/build/bin/bringup --bringup
after=build/bin/bringup`); their runs alternate, so that a slow spell of the
shared machine falls on all of them.

Phases, from the run's own log (timestamps of the info lines) and from what
this driver sees happen (the final testbed file appearing, the tool's report
on standard error):

    worker construction  start -> the worker's "Launching topology..."
                         (prescribed: the manager polls the worker's port
                         once a second, so this phase lasts at least 1 s)
    launch               -> the final testbed file is in place
                         (prescribed: the 1 s pause before it is written)
    result read          -> "Topology ... is up." (the manager has read
                         topology_config from the worker)
    report               -> the tool's report is printed
    settling             -> "Tearing down topology..." (prescribed: 5 s)
    teardown             -> the tool has exited

For every phase: wall time, CPU time and minor page faults of the manager and
the worker together (sampled from /proc at the phase boundaries; the totals
from wait4).  Overhead is the wall time beyond the prescribed waits.

Memory, polled from /proc every 10 ms: the peak resident size (VmHWM, kept
by the kernel, so exact) of each process and their sum, an upper bound; and
the peak of the sum of both processes sampled at the same moment, resident
(RSS) and proportional (PSS).  The worker is forked from the manager, so
the pages they shared at the fork count in the resident size of both; the
proportional size counts them once over the two.

Same-run baselines (skipped with --no-baselines): Python's xmlrpc.client
reading topology_config from the live worker of a held (-interactive) run,
and the figures of yaml_load_bench (our loader against yaml-cpp's and
PyYAML's on the same logical testbed) and xmlrpc_testbed_bench (the codec
before and after on the final testbed) run from the build directory.  The
yaml-cpp loader and xmlrpc_testbed_bench are built only where
`scripts/install-deps bench` has installed their libraries.
"""
import argparse
import filecmp
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time
import xmlrpc.client

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
TOKEN = "bringup-bench"
CLK_TCK = os.sysconf("SC_CLK_TCK")
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3}) \[(\d+)\] (\w+) (\S+): (.*)$")

PHASES = [
    # name, prescribed wait (s)
    ("worker construction", 1.0),
    ("launch", 1.0),
    ("result read", 0.0),
    ("report", 0.0),
    ("settling", 5.0),
    ("teardown", 0.0),
]
PRESCRIBED = sum(p for _, p in PHASES)


def log_time(stamp, millis):
    return time.mktime(time.strptime(stamp, "%Y-%m-%d %H:%M:%S")) + int(millis) / 1000.0


def proc_counters(pid):
    """CPU seconds and minor faults of a live process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    # fields[0] is field 3 (state): minflt is field 10, utime 14, stime 15.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK, int(fields[7])


def proc_hwm_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def proc_rss_pss_kib(pid):
    """Resident and proportional set size of a live process, or None.

    The worker is forked from the manager: until either writes them, the
    pages they had at the fork are counted in the resident size of both.
    The proportional size counts a page shared by two processes half in
    each, so the sum over both processes counts every page once."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            rss = pss = None
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
            return (rss, pss) if rss is not None and pss is not None else None
    except OSError:
        return None


def child_pids(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def listening_port(pid):
    """The TCP port the process listens on (the worker's server)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return None
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[3] == "0A" and parts[9] in inodes:
                return int(parts[1].split(":")[1], 16)
    return None


class Run:
    """One run of bringup, observed from outside."""

    def __init__(self, binary, inputs, output, interactive=False, python_reads=0):
        self.binary = binary
        self.inputs = inputs
        self.output = output
        self.interactive = interactive
        self.python_reads = python_reads
        self.marks = {}  # phase boundary -> wall time (epoch seconds)
        self.counters = {}  # phase boundary -> (cpu, minflt) of manager + worker
        self.hwm = {}  # pid -> VmHWM KiB
        self.peak_rss_sum = 0  # KiB, both processes sampled at the same moment
        self.peak_pss_sum = 0
        self.python_times = []
        self.worker = None
        self.lines = []

    def _sample(self):
        cpu = faults = 0.0
        for pid in (self.manager, self.worker):
            if pid is None:
                continue
            counters = proc_counters(pid)
            if counters:
                cpu += counters[0]
                faults += counters[1]
        return cpu, faults

    def _mark(self, name, when=None):
        if name in self.marks:
            return
        self.marks[name] = when if when is not None else time.time()
        self.counters[name] = self._sample()

    def _watch(self):
        # Peak memory of both processes, the worker's pid, and the moment
        # the final testbed file is in place.
        while not self.done.is_set():
            if self.worker is None:
                children = child_pids(self.manager)
                if children:
                    self.worker = children[0]
            rss_sum = pss_sum = 0
            for pid in (self.manager, self.worker):
                if pid is not None:
                    hwm = proc_hwm_kib(pid)
                    if hwm is not None:
                        self.hwm[pid] = max(self.hwm.get(pid, 0), hwm)
                    sizes = proc_rss_pss_kib(pid)
                    if sizes:
                        rss_sum += sizes[0]
                        pss_sum += sizes[1]
            self.peak_rss_sum = max(self.peak_rss_sum, rss_sum)
            self.peak_pss_sum = max(self.peak_pss_sum, pss_sum)
            if "launching" in self.marks and "written" not in self.marks and os.path.exists(self.output):
                self._mark("written")
            time.sleep(0.01)

    def _python_read(self):
        port = listening_port(self.worker)
        proxy = xmlrpc.client.ServerProxy(f"http://bench:{TOKEN}@127.0.0.1:{port}", allow_none=True)
        for _ in range(self.python_reads):
            start = time.perf_counter()
            testbed = proxy.testbed_config()
            self.python_times.append(time.perf_counter() - start)
            assert isinstance(testbed, dict) and testbed.get("devices"), "no testbed came back"
            del testbed

    def run(self):
        if os.path.exists(self.output):
            os.unlink(self.output)
        command = [
            self.binary,
            "-logical_testbed_file", os.path.join(self.inputs, "logical.yaml"),
            "-testbed_file", os.path.join(self.inputs, "static.yaml"),
            "-sim_plan", os.path.join(self.inputs, "plan.yaml"),
            "-tb_yaml_output_file_name", self.output,
            "-bringup_log_level", "info",
        ]
        if self.interactive:
            command.append("-interactive")
        env = dict(os.environ, MORVANE_RPC_TOKEN=TOKEN)
        self.done = threading.Event()
        self.start = time.time()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=env, text=True)
        self.manager = process.pid
        self.counters["start"] = (0.0, 0.0)
        self.marks["start"] = self.start
        watcher = threading.Thread(target=self._watch, daemon=True)
        watcher.start()
        for line in process.stderr:
            self.lines.append(line)
            match = LOG_LINE.match(line)
            if match:
                stamp = log_time(match.group(1), match.group(2))
                text = match.group(6)
                if text.startswith("Launching topology..."):
                    self.worker = int(match.group(3))
                    self._mark("launching", stamp)
                elif text.startswith("Topology has been launched."):
                    self._mark("launched", stamp)
                elif text.startswith("Tearing down topology..."):
                    self._mark("tearing down", stamp)
            elif line.startswith("Topology ") and line.rstrip().endswith(" is up."):
                self._mark("up")
                if self.interactive:
                    self._python_read()
            elif line.startswith("Testbed YAML written to") or line.startswith("No testbed YAML"):
                self._mark("reported")
                if self.interactive:
                    # Once the manager waits (settling, then the hold): an
                    # interrupt while it still reads from the worker would
                    # end the run with an error instead.
                    time.sleep(0.5)
                    process.send_signal(signal.SIGINT)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        self.marks["end"] = time.time()
        self.counters["end"] = (usage.ru_utime + usage.ru_stime, usage.ru_minflt)
        self.done.set()
        watcher.join()
        self.maxrss_kib = usage.ru_maxrss
        # A held run is ended by SIGINT, which the tool reports in its status.
        interrupted = self.interactive and process.returncode == 128 + signal.SIGINT
        if process.returncode != 0 and not interrupted:
            sys.stderr.write("".join(self.lines[-30:]))
            raise RuntimeError(f"{self.binary} failed with status {process.returncode}")
        missing = [m for m in ("launching", "written", "up", "reported", "tearing down") if m not in self.marks]
        if missing and not self.interactive:
            raise RuntimeError(f"{self.binary}: phase boundaries not seen: {missing}")
        return self

    def phases(self):
        """Phase -> (wall, cpu, minor faults)."""
        bounds = ["start", "launching", "written", "up", "reported", "tearing down", "end"]
        out = {}
        for (name, _), begin, end in zip(PHASES, bounds, bounds[1:]):
            out[name] = (
                self.marks[end] - self.marks[begin],
                self.counters[end][0] - self.counters[begin][0],
                self.counters[end][1] - self.counters[begin][1],
            )
        return out

    def peaks_mib(self):
        return self.hwm.get(self.manager, 0) / 1024.0, self.hwm.get(self.worker, 0) / 1024.0


def median(values):
    return statistics.median(values) if values else float("nan")


def generate(devices, workdir):
    inputs = os.path.join(workdir, f"in{devices}")
    if not os.path.exists(os.path.join(inputs, "plan.yaml")):
        subprocess.run([sys.executable, os.path.join(HERE, "gen_topology.py"), str(devices), inputs], check=True)
    return inputs


def run_tool(command):
    sys.stderr.write("$ " + " ".join(command) + "\n")
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        return f"(failed with status {result.returncode})\n" + result.stdout
    return result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bringup", action="append", metavar="NAME=PATH",
                        help="a bringup binary to measure (repeatable; default: this tree's build)")
    parser.add_argument("--devices", default="1000,10000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workdir", default="/tmp/bringup_bench")
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"),
                        help="build directory holding the baseline benchmarks (bench/)")
    parser.add_argument("--no-baselines", action="store_true", help="skip the same-run baselines")
    parser.add_argument("--python-reads", type=int, default=3,
                        help="reads of topology_config by Python's client from a held run")
    parser.add_argument("--baseline-runs", type=int, default=1)
    args = parser.parse_args()

    contenders = []
    for item in args.bringup or [f"current={os.path.join(args.build, 'bin', 'bringup')}"]:
        name, _, path = item.partition("=")
        contenders.append((name, os.path.abspath(path)))
    sizes = [int(s) for s in args.devices.split(",")]
    os.makedirs(args.workdir, exist_ok=True)
    inputs = {n: generate(n, args.workdir) for n in sizes}

    results = {}  # (contender, size) -> [Run]
    for round_ in range(args.runs):
        for n in sizes:
            for name, binary in contenders:
                output = os.path.join(args.workdir, f"out-{name}-{n}.yaml")
                run = Run(binary, inputs[n], output).run()
                results.setdefault((name, n), []).append(run)
                sys.stderr.write(f"round {round_ + 1}: {name} {n} devices: {run.marks['end'] - run.start:.2f} s, "
                                 f"CPU {run.counters['end'][0]:.2f} s, peaks {run.peaks_mib()[0]:.0f} + "
                                 f"{run.peaks_mib()[1]:.0f} MiB, load {os.getloadavg()[0]:.1f}\n")

    python_reads = {}
    if not args.no_baselines and args.python_reads > 0:
        for n in sizes:
            for name, binary in contenders:
                output = os.path.join(args.workdir, f"held-{name}-{n}.yaml")
                run = Run(binary, inputs[n], output, interactive=True, python_reads=args.python_reads).run()
                python_reads[(name, n)] = median(run.python_times)

    print(f"\nbringup, sim backend replaying a plan, {args.runs} runs per row (medians); "
          f"load average at the end {os.getloadavg()[0]:.1f} / {os.cpu_count()} cores")
    for n in sizes:
        print(f"\n{n} devices")
        header = f"  {'phase':<22} {'prescribed':>10}"
        for name, _ in contenders:
            header += f" | {name + ' wall':>14} {'CPU':>7} {'faults':>8}"
        print(header)
        for phase, prescribed in PHASES:
            row = f"  {phase:<22} {prescribed:>9.1f}s"
            for name, _ in contenders:
                values = [r.phases()[phase] for r in results[(name, n)]]
                row += (f" | {median([v[0] for v in values]):>13.3f}s {median([v[1] for v in values]):>6.2f}s"
                        f" {median([v[2] for v in values]):>8.0f}")
            print(row)
        rows = [
            ("total", lambda r: r.marks["end"] - r.start, "s"),
            ("overhead (- %.0f s)" % PRESCRIBED, lambda r: r.marks["end"] - r.start - PRESCRIBED, "s"),
            ("CPU, both processes", lambda r: r.counters["end"][0], "s"),
            ("minor faults", lambda r: r.counters["end"][1], ""),
            ("peak manager, MiB", lambda r: r.peaks_mib()[0], ""),
            ("peak worker, MiB", lambda r: r.peaks_mib()[1], ""),
            ("sum of the peaks, MiB", lambda r: sum(r.peaks_mib()), ""),
            ("peak of the sum (RSS), MiB", lambda r: r.peak_rss_sum / 1024.0, ""),
            ("peak of the sum (PSS), MiB", lambda r: r.peak_pss_sum / 1024.0, ""),
        ]
        for label, value, unit in rows:
            row = f"  {label:<33}"
            for name, _ in contenders:
                row += f" | {median([value(r) for r in results[(name, n)]]):>13.3f}{unit or ' '} {'':>16}"
            print(row)
        if python_reads:
            row = f"  {'Python client read of topology_config':<33}"
            for name, _ in contenders:
                row += f" | {python_reads.get((name, n), float('nan')):>13.3f}s {'':>16}"
            print(row)

    if len(sizes) > 1:
        small, large = sizes[0], sizes[-1]
        print(f"\nGrowth {large}/{small} (medians; {large / small:.0f} would be linear)")
        for name, _ in contenders:
            def med(n, f):
                return median([f(r) for r in results[(name, n)]])
            overhead = lambda r: r.marks["end"] - r.start - PRESCRIBED
            cpu = lambda r: r.counters["end"][0]
            print(f"  {name}: overhead {med(large, overhead) / med(small, overhead):.1f}x, "
                  f"CPU {med(large, cpu) / med(small, cpu):.1f}x")

    # The final testbed files of all contenders must be the same bytes.
    for n in sizes:
        files = [os.path.join(args.workdir, f"out-{name}-{n}.yaml") for name, _ in contenders]
        same = all(filecmp.cmp(files[0], f, shallow=False) for f in files[1:])
        print(f"final testbed files of the {n}-device runs identical across builds: {'yes' if same else 'NO'}")

    if not args.no_baselines:
        bench = os.path.join(args.build, "bench")
        print("\nSame-run baselines")
        yaml_bench = os.path.join(bench, "yaml_load_bench")
        if os.path.exists(yaml_bench):
            print(run_tool([yaml_bench, "--repeats", str(args.baseline_runs), "--devices",
                            ",".join(map(str, sizes)), "--workdir", os.path.join(args.workdir, "yaml")]))
        xmlrpc_bench = os.path.join(bench, "xmlrpc_testbed_bench")
        if os.path.exists(xmlrpc_bench):
            name = contenders[-1][0]
            print(run_tool([xmlrpc_bench, "--runs", str(args.baseline_runs), os.path.join(
                args.workdir, f"out-{name}-{sizes[-1]}.yaml")]))


if __name__ == "__main__":
    main()
