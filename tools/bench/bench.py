#!/usr/bin/env python3
"""Weighs the host against the bare reference window, side by side, in one X session.

Each round starts the reference and the host in turn (the order alternates from round to
round, so the load of a shared machine falls on both alike) and reads from each:
  start to interactive: from the spawn to the answer of the first page command (the host's
    launcher page records the start-up milestone; the moment is the startup proof file's
    rewrite by that command);
  command round trip: the mean of a series of round trips timed by a page (the host: the stand-in
    runtime's workspace page through the isolation frame and the dispatcher);
  the host alone: workspace page loaded (from the spawn to the stand-in workspace page's first
    request for its script), the round trip of the same command with a 16 KiB argument, and both
    commands handed past the isolation frame (the host refuses them unopened), which tells the
    frame's share from the rest of the road;
  peak memory of the main process and of its whole process tree;
  idle CPU of the whole tree over the idle window, once start-up is over.
Each side runs in a home of its own, made for the bench and kept from round to round, after one
start that is not counted: both start as a program that has run before starts, with its caches
and stored data in place (the host's files of one start, its proof, record and runtime folder,
are still new each round).
Then the runtime measurement (the sidecar policy tool, the host's own measurement code) against
sha256sum over a generated tree, and the strict JSON reading of a long list of zeros against one
of ones (quenlark-bench-json), which a search of the whole text for each zero would slow many
times over. Every figure is the median of the rounds; each ratio is given twice, as the ratio of
the medians and as the median of the per-round ratios, which a few disturbed rounds do not sway.
"""

import argparse
import hashlib
import json
import os
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
APP_IDENTIFIER = "example.quenlark.desktop"
JOURNAL_FILE_ACTIONS = 4096
ROUND_TRIP_WARMUP = 20  # as the reference page
LARGE_ARGUMENT_BYTES = 16 << 10


def now_ns():
    return time.monotonic_ns()


def tree_of(root_pid):
    """The process and every descendant, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, pending = [], [root_pid]
    while pending:
        pid = pending.pop()
        found.append(pid)
        pending.extend(children.get(pid, []))
    return found


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return None


def idle_cpu_percent(root_pid, seconds):
    """CPU of the tree over the window, as a percentage of one core; processes that end or
    begin inside the window count for the part they were seen in."""
    before = {pid: cpu_ticks(pid) for pid in tree_of(root_pid)}
    time.sleep(seconds)
    used = 0
    for pid in tree_of(root_pid):
        after = cpu_ticks(pid)
        if after is None:
            continue
        used += after - (before.get(pid) or 0)
    return 100.0 * used / CLOCK_TICKS / seconds


def memory(root_pid, program):
    """Peak memory of the program's own process (not the wrappers it runs under) and of the
    whole tree."""
    pids = tree_of(root_pid)
    program = os.path.realpath(program)
    main = next((pid for pid in pids if os.path.realpath(f"/proc/{pid}/exe") == program), root_pid)
    return peak_kib(main), sum(peak_kib(pid) for pid in pids)


def figures(process, program, interactive, round_trip, idle_seconds, **host_only):
    """One side's figures of a round, its idle window taken once start-up is over."""
    time.sleep(1)
    cpu = idle_cpu_percent(process.pid, idle_seconds)
    main_kib, total_kib = memory(process.pid, program)
    return {"interactive_ms": interactive, "round_trip_ms": round_trip,
            "main_kib": main_kib, "total_kib": total_kib, "idle_cpu": cpu, **host_only}


def stop_tree(process):
    stop(process)
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except OSError:
        pass


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# Each side runs in a network namespace of its own (loopback only): the host's single-instance
# name then never meets another host on the machine, and both sides pay the same wrapper. Inside
# it, each gets a session bus of its own, as a desktop session gives every program; without one,
# every library that looks for the bus tries to start one and waits for that to fail.
def isolated(argv):
    unshare = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    session = 'exec dbus-run-session -- "$0" "$@"' if shutil.which("dbus-run-session") else 'exec "$0" "$@"'
    return unshare + ["sh", "-c", "ip link set lo up && " + session] + argv


def home_environment(home):
    """The variables that put a program's own files (data, settings, caches) under `home`."""
    return {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_STATE_HOME": os.path.join(home, "state")}


def run_reference(program, round_trips, idle_seconds, timeout, home):
    env = dict(os.environ, **home_environment(home))
    started = now_ns()
    process = subprocess.Popen(isolated([program, str(round_trips)]), env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, bufsize=1, start_new_session=True)
    try:
        interactive, times = None, None
        deadline = time.monotonic() + timeout
        while times is None:
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError("the reference window did not finish its page")
            ready, _, _ = select.select([process.stdout], [], [], 0.05)
            if not ready:
                continue
            line = process.stdout.readline()
            if line.startswith("interactive "):
                interactive = (int(line.split()[1]) - started) / 1e6
            elif line.startswith("round_trip "):
                times = float(line.split()[1])
        return figures(process, program, interactive, times, idle_seconds)
    finally:
        stop_tree(process)


def round_trip_script(command, arguments, round_trips):
    """The page's timer is coarse, so the page times the whole series after a warm-up and
    gives the mean of one round trip."""
    call = f"api.invoke({json.dumps(command)}, {json.dumps(arguments)})"
    return ("return (async () => { const api = window.__QUENLARK_INTERNALS__;"
            f" for (let i = 0; i < {ROUND_TRIP_WARMUP}; i += 1) await {call};"
            f" const start = performance.now(); for (let i = 0; i < {round_trips}; i += 1) await {call};"
            f" return (performance.now() - start) / {round_trips}; }})();")


def unsealed_round_trip_script(command, arguments, round_trips):
    """The same series handed straight to the host's half of the bridge, past the isolation
    frame: the host reads each request and refuses it as unsealed, so the difference to the
    sealed series is the frame's leg (with the opening and the body, which are small). Null from
    a host whose bridge speaks another form."""
    request = json.dumps(json.dumps({"command": command, "arguments": arguments}))
    return ("return (async () => { let next = 2000000000;"
            " const call = () => new Promise((resolve, reject) => { const id = String(next++);"
            " const timer = setTimeout(() => { document.removeEventListener('quenlark:reply', heard); reject(); }, 1000);"
            " const heard = (event) => { if (typeof event.detail !== 'string' || !event.detail.startsWith(id + '\\n')) return;"
            " document.removeEventListener('quenlark:reply', heard); clearTimeout(timer); resolve(); };"
            " document.addEventListener('quenlark:reply', heard);"
            f" document.dispatchEvent(new CustomEvent('quenlark:invoke', {{ detail: id + '\\n' + {request} }})); }});"
            f" try {{ for (let i = 0; i < {ROUND_TRIP_WARMUP}; i += 1) await call(); }} catch (_) {{ return null; }}"
            f" const start = performance.now(); for (let i = 0; i < {round_trips}; i += 1) await call();"
            f" return (performance.now() - start) / {round_trips}; }})();")


def proof_inode(path):
    try:
        return os.stat(path).st_ino
    except OSError:
        return None


def read_proof(path):
    try:
        with open(path) as proof:
            return json.load(proof)
    except (OSError, ValueError):
        return None


def first_page_load(record_path):
    try:
        with open(record_path) as record:
            return any("page_load" in json.loads(line) for line in record if line.strip())
    except (OSError, ValueError):
        return False


def watch_start(proof_path, record_path, started, deadline, process):
    """Two moments, each in ms from the spawn: the launcher's first command rewrote the startup
    proof, and the workspace page asked the stand-in for its script (its first entry in the
    record). The page-load hook writes the proof's milestone first; the command's write is the
    first one that repeats the record as it was (the earlier time is kept), runtime_ready being a
    write of its own."""
    last_inode, last_ids, interactive = None, None, None
    last_size, workspace = None, None
    while time.monotonic() < deadline and process.poll() is None:
        if interactive is None:
            inode = proof_inode(proof_path)
            if inode is not None and inode != last_inode:
                seen = now_ns()
                last_inode = inode
                record = read_proof(proof_path)
                ids = sorted(m["id"] for m in record["milestones"]) if record else None
                if ids is not None and ids == last_ids and "auth_screen_interactive" in ids:
                    interactive = (seen - started) / 1e6
                last_ids = ids
        if workspace is None:
            try:
                size = os.stat(record_path).st_size
            except OSError:
                size = None
            if size is not None and size != last_size:
                seen = now_ns()
                last_size = size
                if first_page_load(record_path):
                    workspace = (seen - started) / 1e6
        if interactive is not None and workspace is not None:
            return interactive, workspace
        time.sleep(0.001)
    if interactive is None:
        raise RuntimeError("the host's launcher answered no start-up command")
    raise RuntimeError("the host's workspace page never loaded")


def read_round_trips(record_path, count, deadline, process):
    """The values of the page's first `count` script reports, in order."""
    while time.monotonic() < deadline and process.poll() is None:
        values = []
        try:
            with open(record_path) as record:
                for line in record:
                    entry = json.loads(line)
                    page = entry.get("page")
                    if isinstance(page, dict) and page.get("kind") == "script":
                        if not page.get("ok"):
                            raise RuntimeError(f"the workspace page's round trips failed: {page.get('error')}")
                        values.append(page["value"])
        except (OSError, ValueError):
            pass
        if len(values) >= count:
            return values[:count]
        time.sleep(0.05)
    raise RuntimeError("the workspace page reported no round trips")


def journal_frame(index):
    """One action's frame as the host writes it, about a thousandth of a full file."""
    payload = json.dumps({"action_id": f"act-{index:032x}", "body": {"pad": "p" * 630, "stage": "bench"},
                          "causal_index": index, "client_time": "2026-01-01T00:00:00.000Z", "content_refs": [],
                          "contract": "quenlark.action.v1", "correlation_id": "ses-" + "0" * 32,
                          "idempotency_id": f"act-{index:032x}", "type": "runtime.startup.phase",
                          "type_version": 1}, separators=(",", ":"), sort_keys=True).encode()
    return struct.pack("<I", len(payload)) + hashlib.sha256(payload).digest() + payload


def seed_journal(home, files):
    """Puts `files` full recovery files in the host's journal folder, as a host whose runtime
    acknowledged nothing let them pile up; any earlier round's journal goes."""
    folder = os.path.join(home, "data", APP_IDENTIFIER, "actions")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for sequence in range(1, files + 1):
        first = sequence * JOURNAL_FILE_ACTIONS
        name = f"actions-recovery-rec-00000000{sequence:012x}0000{os.urandom(4).hex()}.bin"
        with open(os.path.join(folder, name), "wb") as out:
            out.write(b"".join(journal_frame(first + index) for index in range(JOURNAL_FILE_ACTIONS)))


def run_host(program, command, arguments, round_trips, idle_seconds, timeout, ready_after_ms, home, journal_files=0):
    if journal_files:
        seed_journal(home, journal_files)
    # The proof file is the bench's own seam: kept in memory where there is such a folder, so
    # that its flushes to disk are not counted against the host. The host's own files stay on disk.
    memory_folder = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(prefix="quenlark-bench-") as scratch, \
            tempfile.TemporaryDirectory(prefix="quenlark-bench-proof-", dir=memory_folder) as proof_folder:
        proof = os.path.join(proof_folder, "startup-proof.json")
        record = os.path.join(scratch, "stand-in-record.jsonl")
        script = os.path.join(scratch, "stand-in-script.json")
        large = dict(arguments, padding="x" * LARGE_ARGUMENT_BYTES)
        with open(script, "w") as out:
            json.dump({"record": record, "launches": [{"ready_after_ms": ready_after_ms, "page": [
                {"script": round_trip_script(command, arguments, round_trips), "delay_ms": 1000},
                {"script": round_trip_script(command, large, round_trips)},
                {"script": unsealed_round_trip_script(command, arguments, round_trips)},
                {"script": unsealed_round_trip_script(command, large, round_trips)}]}]}, out)
        env = dict(os.environ, **home_environment(home))
        env.update({"XDG_RUNTIME_DIR": scratch,
                    "QUENLARK_STARTUP_PROOF_FILE": proof, "QUENLARK_STAND_IN_SCRIPT": script})
        started = now_ns()
        process = subprocess.Popen(isolated([program]), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        try:
            deadline = time.monotonic() + timeout
            interactive, workspace = watch_start(proof, record, started, deadline, process)
            cheap, large, unsealed, large_unsealed = read_round_trips(record, 4, deadline, process)
            return figures(process, program, interactive, cheap, idle_seconds, workspace_ms=workspace,
                           large_round_trip_ms=large, unsealed_round_trip_ms=unsealed,
                           large_unsealed_round_trip_ms=large_unsealed,
                           later_start_ms=later_start_ms(program, env, deadline))
        finally:
            stop_tree(process)


def later_start_ms(program, env, deadline):
    """A person's second start beside the running host: from its exec to its exit, program load
    included; None when it did not hand over."""
    started = now_ns()
    later = subprocess.run(isolated([program, "quenlark://open/bench"]), env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=max(1.0, deadline - time.monotonic()))
    took = (now_ns() - started) / 1e6
    return took if later.returncode == 0 else None


def generate_tree(root, files, file_bytes):
    support = os.path.join(root, "quenlark-runtime-lib")
    os.makedirs(os.path.join(root, "runtime"))
    for index in range(files):
        folder = os.path.join(support, f"part-{index % 16:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file-{index:05d}.bin"), "wb") as out:
            out.write(os.urandom(file_bytes))
    for name, size in (("quenlark-runtime", 4 << 20), (os.path.join("runtime", "manifest.json"), 4096)):
        with open(os.path.join(root, name), "wb") as out:
            out.write(os.urandom(size))
    listed = []
    for folder, _, names in os.walk(root):
        listed.extend(os.path.join(folder, name) for name in names)
    return sorted(listed)


def time_ms(argv):
    started = now_ns()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (now_ns() - started) / 1e6


def measurement_rounds(policy_tool, rounds, files, file_bytes):
    with tempfile.TemporaryDirectory(prefix="quenlark-bench-tree-") as scratch:
        tree = os.path.join(scratch, "tree")
        listed = generate_tree(tree, files, file_bytes)
        total = sum(os.path.getsize(path) for path in listed)
        out = os.path.join(scratch, "policy.cpp")
        measure = [policy_tool, tree, out]
        digest = ["sha256sum", "--"] + listed
        time_ms(measure), time_ms(digest)  # both read the tree once into the page cache
        host, reference = [], []
        for index in range(rounds):
            pair = [(host, measure), (reference, digest)]
            for results, argv in (pair if index % 2 == 0 else reversed(pair)):
                results.append(time_ms(argv))
        return total, statistics.median(reference), statistics.median(host)


def json_zeros_ms(json_tool, rounds):
    """The medians of reading a list of zeros and one of ones, in ms, as the tool prints them."""
    printed = subprocess.run([json_tool, str(rounds)], check=True, capture_output=True, text=True).stdout
    zeros_ms, ones_ms = (float(value) for value in printed.split())
    return zeros_ms, ones_ms


def weigh_sides(args, reference_program, hosts, arguments, homes):
    """Every side's figures of every round, by side."""
    print(f"load average at start: {load_text()}", flush=True)
    home = {name: os.path.join(homes, name) for name in ["reference"] + [name for name, _ in hosts]}
    for folder in home.values():
        os.makedirs(folder, mode=0o700)
    sides = [("reference", lambda: run_reference(reference_program, args.round_trips, args.idle_seconds,
                                                 args.timeout, home["reference"]))]
    for name, program in hosts:
        sides.append((name, lambda name=name, program=program: run_host(
            program, args.command, arguments, args.round_trips, args.idle_seconds, args.timeout,
            args.ready_after_ms, home[name], args.journal_files)))
    # One start of each side that is not counted: it fills the side's home as earlier starts would.
    for _, run in sides:
        run()
    results = {name: [] for name, _ in sides}
    for index in range(args.rounds):
        # Each side takes each place in turn.
        turn = index % len(sides)
        for name, run in sides[turn:] + sides[:turn]:
            result = run()
            results[name].append(result)
            print(f"round {index + 1} {name}: " + ", ".join(f"{k} {'-' if v is None else f'{v:.3f}'}"
                                                             for k, v in result.items()), flush=True)
    return results


def load_text():
    with open("/proc/loadavg") as load:
        return " ".join(load.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build folder holding the host and the reference")
    parser.add_argument("--host", help="host program (default: quenlark-desktop in the build folder)")
    parser.add_argument("--compare-host", help="a second host program weighed in the same rounds (e.g. an older build)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--round-trips", type=int, default=200)
    # The cheapest command both windows may call: what it costs is the road, not a body's work.
    parser.add_argument("--command", default="plugin:deep-link|get_current")
    parser.add_argument("--arguments", default="{}")
    parser.add_argument("--idle-seconds", type=float, default=30)
    parser.add_argument("--tree-files", type=int, default=256)
    parser.add_argument("--tree-file-bytes", type=int, default=256 << 10)
    parser.add_argument("--timeout", type=float, default=60)
    # The stand-in runtime is ready within half a second, so the host shows the workspace and hides
    # the launcher before the launcher's page has loaded. A delay here lets the launcher start
    # alone, as it does beside a runtime that takes longer; the workspace figure then includes it.
    parser.add_argument("--ready-after-ms", type=int, default=0)
    # Each host start finds this many full recovery files in its journal folder (see seed_journal):
    # what a start reads and keeps of them shows in its peak memory.
    parser.add_argument("--journal-files", type=int, default=0)
    args = parser.parse_args()

    reference_program = os.path.join(args.build, "tools", "bench", "quenlark-bench-reference")
    host_program = args.host or os.path.join(args.build, "quenlark-desktop")
    policy_tool = os.path.join(os.path.dirname(host_program), "tools", "sidecar-policy", "quenlark-sidecar-policy")
    if not os.path.exists(policy_tool):
        policy_tool = os.path.join(args.build, "tools", "sidecar-policy", "quenlark-sidecar-policy")
    json_tool = os.path.join(args.build, "tools", "bench", "quenlark-bench-json")
    arguments = json.loads(args.arguments)

    hosts = [("host", host_program)]
    if args.compare_host:
        hosts.append(("compared", args.compare_host))

    with tempfile.TemporaryDirectory(prefix="quenlark-bench-homes-") as homes:
        results = weigh_sides(args, reference_program, hosts, arguments, homes)

    total, sha_ms, measure_ms = measurement_rounds(policy_tool, args.rounds, args.tree_files, args.tree_file_bytes)
    zeros_ms, ones_ms = json_zeros_ms(json_tool, args.rounds)
    print(f"load average at end: {load_text()}")

    def median(side, key):
        values = [result[key] for result in results[side] if result.get(key) is not None]
        if not values:
            return float("nan")
        value = statistics.median(values)
        return value / 1024 if key.endswith("_kib") else value

    def median_ratio(side, key, over_side, over_key):
        """The median of the per-round ratios of the side's figure over another's."""
        ratios = [result[key] / over[over_key] for result, over in zip(results[side], results[over_side])
                  if result.get(key) is not None and over.get(over_key)]
        return statistics.median(ratios) if ratios else float("inf")

    rows = [
        ("start to interactive launcher (ms)", "interactive_ms"),
        (f"command round trip, {args.command} (ms)", "round_trip_ms"),
        ("main process peak memory (MiB)", "main_kib"),
        ("total peak memory, process tree (MiB)", "total_kib"),
        (f"idle CPU over {args.idle_seconds:g} s (% of a core)", "idle_cpu"),
    ]
    print()
    print(f"medians of {args.rounds} alternating rounds; ratio: of the medians / median of per-round ratios")
    header = f"{'':<54} {'reference':>10}"
    for name, _ in hosts:
        header += f" {name:>11} {'ratio':>15}"
    print(header)
    for title, key in rows:
        reference = median("reference", key)
        line = f"{title:<54} {reference:>10.2f}"
        for name, _ in hosts:
            value = median(name, key)
            of_medians = value / reference if reference else float("inf")
            line += f" {value:>11.2f} {of_medians:>6.2f}x/{median_ratio(name, key, 'reference', key):>6.2f}x"
        print(line)
    # The host's own figures, which the reference window has no counterpart of.
    host_rows = [
        ("workspace page loaded (ms)", "workspace_ms", None),
        ("a later start handed over and exited (ms)", "later_start_ms", None),
        ("command round trip, 16 KiB argument (ms)", "large_round_trip_ms", "round_trip_ms"),
        ("same command unsealed, past the frame (ms)", "unsealed_round_trip_ms", "round_trip_ms"),
        ("16 KiB command unsealed, past the frame (ms)", "large_unsealed_round_trip_ms", "round_trip_ms"),
    ]
    for title, key, over_key in host_rows:
        line = f"{title:<54} {'-':>10}"
        for name, _ in hosts:
            line += f" {median(name, key):>11.2f}"
            if over_key:
                line += (f" {median(name, key) / median(name, over_key):>6.2f}x/"
                         f"{median_ratio(name, key, name, over_key):>6.2f}x")
            else:
                line += f" {'':>15}"
        print(line)
    print("  (ratios of the host's own rows: over the same host's cheap round trip)")
    if len(hosts) > 1:
        line = f"{'host over compared, median of per-round ratios':<54} {'':>10}"
        print(line)
        for title, key in rows[:2] + [(title, key) for title, key, _ in host_rows[:2]]:
            print(f"  {title:<52} {median_ratio('host', key, 'compared', key):>6.2f}x")
    mib = total / (1 << 20)
    print(f"{f'measurement of {mib:.0f} MiB (MiB/s; sha256sum)':<54} {mib / sha_ms * 1000:>10.1f} "
          f"{mib / measure_ms * 1000:>11.1f} {measure_ms / sha_ms:>6.2f}x time")
    print(f"{'JSON list of 500000 zeros (ms; the same of ones)':<54} {ones_ms:>10.2f} "
          f"{zeros_ms:>11.2f} {zeros_ms / ones_ms if ones_ms else float('inf'):>6.2f}x time")

if __name__ == "__main__":
    try:
        main()
    except RuntimeError as error:
        print(f"bench: {error}", file=sys.stderr)
        sys.exit(1)
