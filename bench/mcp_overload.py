"""The tool server under a load of large decodes, sent at once over a pipe: every request must be
answered once (decoded, refused as busy while other decodes hold the memory, or refused as too
large), a ping must be answered right after, the server's peak memory must stay under 2 GB, and
the server must exit 0 promptly at the end of its input, however long the decodes it gave up on
would have run. Prints a Markdown table, one row per scenario.

Scenarios: 24 exact-matching decodes of a 10,000-qubit chain with about 5,000 defects, then 18 of a
chain twice as long (decode_syndrome_blossom); 4 exact-matching decodes of a planar surface code of
distance 170 with half its checks lit (about 14,400 defects), which run past their 5 s budget in
the large-problem solver; 10 BP-OSD decodes of a 30,000-qubit chain that run past their 10 s
budget (decode_syndrome). The server stops the decodes past their budget at their next check
point, which the time to exit after the end of the input shows.

Then codes where a qubit or a check has a very high degree, each request sent after the answer to
the one before, each answered or refused at once with the server's peak memory under the limit
that decodes may hold (a quarter of the memory, at most 1 GiB) and a quarter more: qubit 0 in
8,000 checks (a star) with 60 defects (decode_syndrome_blossom); eight Blossom decoders of the
3,000-check star, differing only by n_qubits, in the decoder cache (decode_syndrome); 2 rows of
4,000 defects on a 50,000-check chain with one check of all its qubits (batch_decode_blossom);
a benchmark of 50 samples on the 3,000-check star (benchmark_decoder); sparse-blossom decodes of
that hub chain with 4,000 defects and with 400 and 1,000 (decode_syndrome), the latter past their
2 s budget: the processor time the server spends after its last answer shows how soon they
stop; sparse-blossom decodes of two chains lit in both (every pair of defects matched); a torus
of L = 400 with one check lit, for which no correction exists (the elimination of the whole
code).

Then codes where every qubit lies in one or two checks, so that no elimination is expected, but
whose matching problems grow with the square of the defects past their estimates: a chain whose
check i is [i, i + 1, N + 1 + i] with one check of the qubits N + 1 .. 2N (N = 6,000 with 4 rows of
3,000 defects, N = 50,000 with 2 rows of 4,000, N = 7,000 with 2 rows of 3,500), a ring of N checks
[i, i + 1 mod N, N + i] with one check of the qubits N .. 2N - 1 (N = 10,000, one row of 5,000
defects), 1,000 separate chains of 10 checks and 5,000 of 2 checks (one row of 5,000 defects), all
through batch_decode_blossom: each is stopped once its measured memory passes its reservation,
and the answer names the memory it reached and its reservation.

Then a stopped decode of each family on a code of extreme degree (`mcp_overload.py stopped [FAMILY ...]`
runs these alone): one decode_syndrome per server, the slowest code found among those the server
admits (qubits 0 and 1 in each of 200,000 checks for the belief-propagation families, a check of
every qubit for union-find, a chain with one check of all its qubits for the matching families),
answered past its budget (or stopped for its memory, or decoded); the processor time the server
spends after the answer must stay within 1 s, and the server must exit within 5 s of the end of its
input.

Then batch_decode of 1,000,000 rows of a chain of 4 checks, one defect per row, through every family
batch_decode takes, one request after another: each must decode, its reservation covering its
corrections and its answer (5 MB and some 80 MB) as well as its decodes.

Then, on one processor (so with one worker): a ping, a tiny decode and a second ping written a
second after run_ler_benchmark (the pings must be answered at once, the decode after the benchmark), and
80 small decodes followed by 5 "notifications/initialized" and 5 tool calls without an id written
at once (no notification may be answered, whatever the queue does).

Then liveness (alone with `python mcp_overload.py liveness`): a 13 MB request line with id 1 must be
answered with id 1; a ping written after 100 get_backend_health calls must be answered within
100 ms; on one processor, with run_ler_benchmark running and 8 requests waiting, SIGINT must end
the server within 5 s (run_mcp_server raising KeyboardInterrupt).

Last, resident memory above the idle server, as the operating system sees it (VmRSS), on 1, 2 and 8
processors (`taskset -c`; the server sizes its workers and pool from its affinity): after the
decoder cache is filled by 64 large decode_syndrome requests of eight families (eight each, their
decoders told apart by n_qubits; goal: the cache's share, half the decode memory limit, plus a
quarter), after clear_decoder_cache (goal: a quarter of the share), and, with the cache filled again,
the peak while eight heavy requests are kept in flight for 20 s, each sent again when answered:
two each of a sparse-blossom decode of the hub chain past its budget, a batch on the wheel (a ring
with a hub check) stopped at its reservation, an exact-matching decode of a random 3-regular graph
of 40,000 checks with 10,000 defects, and one of the complete bipartite graph K(60, 5000) with
3,000 defects (goal: the limit plus a quarter, plus the share). `mcp_overload.py resident` runs this
section alone.

Then what requests and answers hold (`mcp_overload.py requests [ROW ...]` runs this section alone,
or the rows named: uf8 sb8 wide8 refused8 alone heavy churn readtime pings): resident memory above
the server once it has answered a ping, sampled every 0.1 s, on 8 processors unless said: eight
batch_decode requests of 1,000,000 rows of a chain of 4 checks (8 MB lines, 40 MB answers) written
at once through unionfind, and through sparseblossom; eight of 100 rows with n_qubits 100,000 (10^7
correction values each); eight of the 8 MB lines with decoder_type hybrid, refused after reading
(goals: the limit and a quarter, and 200 MB for the refused ones); one million-row batch alone on 2
processors (goal 200 MB); the decoder cache filled by the 64 decoders of the resident section, then
four heavy batches and four heavy single decodes kept in flight for 40 s (goal: the limit and a
quarter plus the share); decoders churning through the cache beside large decodes and batches, 8
in flight for 30 s, drained, then clear_decoder_cache (5 s later; goal: a quarter of the share);
the time to read and convert an 8 MB line (a million-row batch refused after reading, best of 5);
and how long pings written every 0.1 s wait behind eight 40 MB answers being written."""

import json
import os
import queue
import random
import re
import subprocess
import sys
import threading
import time

SERVER = "import tarvex_decoder_v3 as t; t.run_mcp_server()"
GOAL_PEAK_MB = 2048


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def chain(n):
    """A chain of n qubits: n - 1 checks of two neighbours."""
    return [[q, q + 1] for q in range(n - 1)]


def planar(d):
    """The planar surface code's checks of one type: d rows of d - 1 checks, d² + (d - 1)² qubits."""
    cols, stride = d - 1, 2 * d - 1
    checks = []
    for r in range(d):
        for k in range(cols):
            check = [(r - 1) * stride + d + k] if r > 0 else []
            check += [r * stride + k, r * stride + k + 1]
            if r + 1 < d:
                check.append(r * stride + d + k)
            checks.append(check)
    return checks


def decode_request(i, checks, tool, extra, rng):
    arguments = {"check_to_qubits": checks, "syndrome": [rng.randint(0, 1) for _ in checks], **extra}
    return json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                       "params": {"name": tool, "arguments": arguments}}) + "\n"


def run(name, groups):
    """groups: (count, checks, tool, extra arguments). Returns one table row."""
    rng = random.Random(1)
    lines = []
    for count, checks, tool, extra in groups:
        lines += [decode_request(len(lines) + k, checks, tool, extra, rng) for k in range(count)]
    proc = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    peak = [0]
    done = threading.Event()

    def watch():  # the resident size as it goes, beside the kernel's high-water mark
        while not done.is_set():
            peak[0] = max(peak[0], status_kib(proc.pid, "VmRSS:"))
            time.sleep(0.02)

    threading.Thread(target=watch, daemon=True).start()
    start = time.monotonic()
    proc.stdin.write("".join(lines).encode())
    proc.stdin.flush()
    replies = [json.loads(proc.stdout.readline()) for _ in lines]
    answered = time.monotonic() - start
    t0 = time.monotonic()
    proc.stdin.write(b'{"jsonrpc":"2.0","id":"ping","method":"ping"}\n')
    proc.stdin.flush()
    pong = json.loads(proc.stdout.readline())
    ping_ms = (time.monotonic() - t0) * 1e3
    hwm_kib = status_kib(proc.pid, "VmHWM:")
    t0 = time.monotonic()
    proc.stdin.close()
    rest = proc.stdout.read()
    code = proc.wait()
    exit_s = time.monotonic() - t0
    done.set()
    kinds = {"decoded": 0, "busy": 0, "too large": 0, "past budget": 0, "other": 0}
    for r in replies:
        message = r.get("error", {}).get("message", "")
        if "result" in r:
            kinds["decoded"] += 1
        elif message.startswith("Server is busy"):
            kinds["busy"] += 1
        elif "request too large" in message:
            kinds["too large"] += 1
        elif message.startswith("Decode exceeded the tier timeout budget"):
            kinds["past budget"] += 1
        else:
            kinds["other"] += 1
    once = sorted(r["id"] for r in replies) == list(range(len(lines)))
    peak_mb = max(hwm_kib, peak[0]) / 1024
    ok = once and pong.get("result") == {} and code == 0 and rest == b"" and peak_mb < GOAL_PEAK_MB
    kind_text = ", ".join(f"{v} {k}" for k, v in kinds.items() if v)
    return (f"| {name} | {len(lines)} | {kind_text} | {'yes' if once else '**no**'} | {answered:.1f} | "
            f"{ping_ms:.1f} | {peak_mb:.0f} (< {GOAL_PEAK_MB}){'' if peak_mb < GOAL_PEAK_MB else ' **OVER**'} | "
            f"{code} after {exit_s:.1f} s |"), ok


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_after_answer(pid, wait_s):
    """Processor seconds the server spends after an answer, until it has been idle for a second (at
    most wait_s), and whether it was still busy then."""
    last = start = cpu_seconds(pid)
    t_answer = idle_since = time.monotonic()
    while time.monotonic() - idle_since < 1.0 and time.monotonic() - t_answer < wait_s:
        time.sleep(0.05)
        now = cpu_seconds(pid)
        if now > last + 0.02:
            idle_since, last = time.monotonic(), now
    return last - start, time.monotonic() - t_answer >= wait_s


def star(n):
    """Qubit 0 in each of n checks [0, i + 1]: a matching graph of every pair of checks."""
    return [[0, i + 1] for i in range(n)]


def hub_chain(n):
    """A chain of n checks and one check of all its qubits: every qubit in three checks."""
    return [[q, q + 1] for q in range(n)] + [list(range(n + 1))]


def torus(L):
    """Vertex checks of an L x L torus: qubit 2v the edge to the right, 2v + 1 the edge down."""
    return [[2 * (r * L + c), 2 * (r * L + c) + 1, 2 * (r * L + (c - 1) % L), 2 * (((r - 1) % L) * L + c) + 1]
            for r in range(L) for c in range(L)]


def lit(n, k, rng):
    s = [0] * n
    for c in rng.sample(range(n), k):
        s[c] = 1
    return s


def run_in_turn(name, make, limit_mb):
    """Requests sent one after another. Returns one table row and whether the goal holds."""
    rng = random.Random(1)
    proc = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    peak = [0]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], status_kib(proc.pid, "VmRSS:"))
            time.sleep(0.02)

    threading.Thread(target=watch, daemon=True).start()
    answers, times = [], []
    for i, (tool, arguments) in enumerate(make(rng)):
        line = json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                           "params": {"name": tool, "arguments": arguments}}) + "\n"
        t0 = time.monotonic()
        proc.stdin.write(line.encode())
        proc.stdin.flush()
        reply = json.loads(proc.stdout.readline())
        times.append(time.monotonic() - t0)
        message = reply.get("error", {}).get("message", "")
        stopped = re.search(r"stopped at (\d+) MB: more memory than its (\d+) MB reservation", message)
        if stopped:
            reached, reserved = map(int, stopped.groups())
        answers.append("decoded" if "result" in reply else "too large" if "request too large" in message else
                       "past budget" if message.startswith("Decode exceeded the tier timeout budget") else
                       "stopped at cap" if "stopped after" in message else
                       f"stopped at {reached} MB (reserved {reserved})" if stopped else
                       "busy" if "busy" in message else message)
    after, _ = cpu_after_answer(proc.pid, 120)
    hwm_kib = status_kib(proc.pid, "VmHWM:")
    proc.stdin.close()
    proc.stdout.read()
    code = proc.wait()
    done.set()
    peak_mb = max(hwm_kib, peak[0]) / 1024
    kinds = ", ".join(f"{answers.count(k)} {k}" for k in dict.fromkeys(answers))
    ok = code == 0 and peak_mb < 1.25 * limit_mb and after < 1.0
    return (f"| {name} | {kinds} | {min(times):.2f} – {max(times):.2f} | {after:.2f} | "
            f"{peak_mb:.0f} (< {1.25 * limit_mb:.0f}){'' if peak_mb < 1.25 * limit_mb else ' **OVER**'} |"), ok


def chain_with_long_check(n):
    """Check i is [i, i + 1, n + 1 + i] for i < n, and one check holds the qubits n + 1 .. 2n: every
    qubit in one or two checks."""
    return [[i, i + 1, n + 1 + i] for i in range(n)] + [list(range(n + 1, 2 * n + 1))]


def ring_with_long_check(n):
    """Check i is [i, i + 1 mod n, n + i], and one check holds the qubits n .. 2n - 1."""
    return [[i, (i + 1) % n, n + i] for i in range(n)] + [list(range(n, 2 * n))]


def separate_chains(chains, checks_each):
    """`chains` chains of `checks_each` checks, each with a boundary qubit at both ends."""
    out = []
    for c in range(chains):
        base = c * (checks_each + 1)
        out += [[base + i, base + i + 1] for i in range(checks_each)]
    return out


def batch_of(checks, rows, defects, rng):
    return [("batch_decode_blossom", {"check_to_qubits": checks, "batch_size": rows,
                                      "syndromes_flat": sum((lit(len(checks), defects, rng) for _ in range(rows)), [])})]


def hub(n):
    """One check of the qubits 0 .. n - 1 and a check of each qubit alone: every qubit in two checks."""
    return [list(range(n))] + [[q] for q in range(n)]


def repeated_pair(n):
    """Checks [0, 1] repeated n times: both qubits in every check."""
    return [[0, 1]] * n


# One decode per family on a code of extreme degree, the slowest found among those the server
# admits: belief propagation on a qubit in every check (each message sums all but one of 200,000
# others), the matching decoders on a check with a neighbour in every other, union-find on a check
# of every qubit. Each: the family, how many requests are sent at once, the code, its checks and
# syndrome.
STOPPED_DECODES = [
    ("unionfind", 1, "hub of 300,000 qubits, 30,000 defects", lambda rng: (hub(300000), lit(300001, 30000, rng))),
    ("fastunionfind", 1, "hub of 300,000 qubits, 30,000 defects", lambda rng: (hub(300000), lit(300001, 30000, rng))),
    ("lookuptable", 1, "hub of 300,000 qubits, 30,000 defects", lambda rng: (hub(300000), lit(300001, 30000, rng))),
    ("slidingwindow", 1, "hub of 300,000 qubits, 30,000 defects", lambda rng: (hub(300000), lit(300001, 30000, rng))),
    ("streaming", 1, "hub of 300,000 qubits, 30,000 defects", lambda rng: (hub(300000), lit(300001, 30000, rng))),
    ("blossom", 1, "hub chain of 20,000 checks, 2,000 defects", lambda rng: (hub_chain(20000), lit(20001, 2000, rng))),
    ("sparseblossom", 1, "hub chain of 50,000 checks, 1,000 defects",
     lambda rng: (hub_chain(50000), lit(50001, 1000, rng))),
    ("cascade", 1, "hub chain of 20,000 checks, 2,000 defects", lambda rng: (hub_chain(20000), lit(20001, 2000, rng))),
    ("hybrid", 1, "hub chain of 10,000 checks, 1,000 defects", lambda rng: (hub_chain(10000), lit(10001, 1000, rng))),
    ("bposd", 1, "checks [0, 1] x 200,000, zero syndrome", lambda rng: (repeated_pair(200000), [0] * 200000)),
    ("beliefmatching", 1, "checks [0, 1] x 200,000, zero syndrome", lambda rng: (repeated_pair(200000), [0] * 200000)),
    ("auto", 1, "checks [0, 1] x 200,000, zero syndrome", lambda rng: (repeated_pair(200000), [0] * 200000)),
    ("bposd", 16, "checks [0, 1] x 420,000, zero syndrome",
     lambda rng: (repeated_pair(420000), [0] * 420000)),
]


def stopped_decode_rows(families=(), wait_s=60):
    """One server per family, one decode_syndrome of its code (or `count` at once): the answers, the
    processor time the server spends after them (until it has been idle for a second; at most
    wait_s) and the time it takes to exit once its input ends (killed after wait_s). Goals: at most
    1 s of processor time after the answer, exit within 5 s."""
    rows, all_ok = [], True
    for family, count, code, make in STOPPED_DECODES:
        if families and family not in families:
            continue
        checks, syndrome = make(random.Random(1))
        lines = "".join(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                    "params": {"name": "decode_syndrome",
                                               "arguments": {"check_to_qubits": checks, "syndrome": syndrome,
                                                             "decoder_type": family}}}) + "\n"
                        for i in range(count))
        proc = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        t0 = time.monotonic()
        proc.stdin.write(lines.encode())
        proc.stdin.flush()
        answers = []
        for _ in range(count):
            message = json.loads(proc.stdout.readline()).get("error", {"message": "decoded"})["message"]
            stopped = re.search(r"stopped at (\d+) MB: more memory than its (\d+) MB reservation", message)
            answers.append("past budget" if message.startswith("Decode exceeded the tier timeout budget") else
                           f"stopped at {stopped[1]} MB (reserved {stopped[2]})" if stopped else message[:60])
        answer_s = time.monotonic() - t0
        answer = ", ".join(f"{answers.count(a)} {a}" if count > 1 else a for a in dict.fromkeys(answers))
        after, burning = cpu_after_answer(proc.pid, wait_s)
        t0 = time.monotonic()
        proc.stdin.close()
        try:
            status = proc.wait(timeout=wait_s)
            exit_text = f"{status} after {time.monotonic() - t0:.1f} s"
            exited = status == 0 and time.monotonic() - t0 < 5
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            exit_text, exited = f"killed after {wait_s} s", False
        ok = after <= 1.0 and not burning and exited
        all_ok = all_ok and ok
        at_once = f", {count} requests at once" if count > 1 else ""
        rows.append(f"| {family} | {code}{at_once} | {answer} after {answer_s:.1f} s | "
                    f"{after:.2f}{'+ (still burning)' if burning else ''} | {exit_text} | "
                    f"{'held' if ok else '**missed**'} |")
    return rows, all_ok


class OneProcessor:
    """A server pinned to one processor (one worker), its answers read on a thread of their own."""

    def __init__(self):
        cpu = min(os.sched_getaffinity(0))
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        self.replies = queue.Queue()

        def read():
            for line in self.proc.stdout:
                self.replies.put((time.monotonic(), json.loads(line)))

        threading.Thread(target=read, daemon=True).start()

    def send(self, lines):
        self.proc.stdin.write(b"".join(lines))
        self.proc.stdin.flush()

    def close(self):
        self.proc.kill()
        self.proc.wait()


def line(id_, method, params=None):
    msg = {"jsonrpc": "2.0", "method": method}
    if id_ is not None:
        msg["id"] = id_
    if params is not None:
        msg["params"] = params
    return (json.dumps(msg) + "\n").encode()


def one_processor_rows():
    """The ping behind the benchmark and the notifications behind a full queue, on one processor."""
    tiny = {"name": "decode_syndrome", "arguments": {"check_to_qubits": [[0, 1], [1, 2]], "syndrome": [1, 0]}}
    server = OneProcessor()
    try:
        server.send([line(1, "tools/call", {"name": "run_ler_benchmark", "arguments": {}})])
        time.sleep(1.0)  # the server is up and its worker in the benchmark
        start = time.monotonic()
        server.send([line("ping 1", "ping"), line(2, "tools/call", tiny), line("ping 2", "ping")])
        seen = {}
        while len(seen) < 4:
            at, reply = server.replies.get(timeout=900)
            seen[reply["id"]] = at - start
    finally:
        server.close()
    rows = [f"| run_ler_benchmark, then (1 s later) ping, tiny decode_syndrome, ping | pings after "
            f"{seen['ping 1'] * 1e3:.1f} and {seen['ping 2'] * 1e3:.1f} ms; the decode after {seen[2]:.1f} s, the "
            f"benchmark after {seen[1] + 1:.1f} s |"]
    ok = max(seen["ping 1"], seen["ping 2"]) < 0.1
    nulls = busy = 0
    for burst in range(8):
        server = OneProcessor()
        try:
            server.send([line(100 * burst + i, "tools/call", tiny) for i in range(80)]
                        + [line(None, "notifications/initialized")] * 5 + [line(None, "tools/call", tiny)] * 5
                        + [line("end", "ping")])
            # Every request with an id is answered; then a moment for any answer to a notification.
            ids = set()
            while len(ids) < 81:
                _, reply = server.replies.get(timeout=120)
                if reply.get("id") is None:
                    nulls += 1
                else:
                    ids.add(reply["id"])
                busy += "busy" in reply.get("error", {}).get("message", "")
            time.sleep(0.5)
            while not server.replies.empty():
                nulls += server.replies.get()[1].get("id") is None
        finally:
            server.close()
    rows.append(f"| 8 bursts of 80 decode_syndrome, 5 notifications/initialized, 5 tool calls without id | "
                f"{nulls} answers with a null id, {busy} refused as busy |")
    return rows, ok and nulls == 0


def million_row_rows():
    """batch_decode of 1,000,000 rows of a chain of 4 checks, one defect per row, for every family
    batch_decode takes, one request after another on one server: each must decode (its reservation
    covers its corrections and its answer as well as its decodes)."""
    families = ["unionfind", "fastunionfind", "blossom", "sparseblossom", "bposd", "beliefmatching", "cascade",
                "lookuptable"]
    rows = 1000000
    flat = [0] * (4 * rows)
    for r in range(rows):
        flat[4 * r + r % 4] = 1
    flat_text = json.dumps(flat, separators=(",", ":"))
    del flat
    proc = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out, all_ok = [], True
    try:
        for i, family in enumerate(families):
            line = ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"batch_decode","arguments":'
                    '{"check_to_qubits":[[0,1],[1,2],[2,3],[3,4]],"batch_size":%d,"decoder_type":"%s",'
                    '"syndromes_flat":%s}}}\n') % (i, rows, family, flat_text)
            t0 = time.monotonic()
            proc.stdin.write(line.encode())
            proc.stdin.flush()
            reply = json.loads(proc.stdout.readline())
            seconds = time.monotonic() - t0
            result = reply.get("result")
            if result is not None:
                data = result.get("structuredContent") or json.loads(result["content"][0]["text"])
                decoded = len(data["corrections_flat"]) == 5 * rows and data["faithful"]
                outcome = "decoded, faithful" if decoded else "decoded, **wrong**"
            else:
                decoded = False
                message = reply.get("error", {}).get("message", "")
                stopped = re.search(r"stopped at (\d+) MB: more memory than its (\d+) MB reservation", message)
                outcome = (f"**stopped at {stopped.group(1)} MB of {stopped.group(2)} MB**" if stopped
                           else f"**{message}**")
            all_ok = all_ok and decoded
            out.append(f"| {family} | {outcome} | {seconds:.1f} | {'held' if decoded else '**missed**'} |")
        hwm_mb = status_kib(proc.pid, "VmHWM:") / 1024
    finally:
        proc.stdin.close()
        proc.stdout.read()
        proc.wait()
    out.append(f"| (server peak RSS over the eight) | {hwm_mb:.0f} MB | | |")
    return out, all_ok


def print_table(head, make_rows):
    """Prints a table of the rows that make_rows() returns with whether its goals hold; returns that."""
    print("\n| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    rows, ok = make_rows()
    for row in rows:
        print(row, flush=True)
    return ok


def print_stopped_decodes(families=()):
    return print_table(["family", "code of extreme degree (decode_syndrome)", "answer",
                        "processor s after the answer (goal <= 1)", "exit after end of input (goal < 5 s)", "goal"],
                       lambda: stopped_decode_rows(families))


INTERRUPTIBLE = """import sys
import tarvex_decoder_v3 as t
try:
    t.run_mcp_server()
except KeyboardInterrupt:
    sys.stderr.write("KeyboardInterrupt\\n")
    sys.exit(130)
"""


def over_long_row():
    """A 13 MB decode_syndrome with id 1: its answer must carry id 1."""
    syndrome = [0, 1] * 3_300_000
    msg = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
           "params": {"name": "decode_syndrome", "arguments": {"check_to_qubits": [[0, 1]], "syndrome": syndrome}}}
    data = (json.dumps(msg, separators=(",", ":")) + "\n").encode()
    proc = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out, _ = proc.communicate(data, timeout=120)
    reply = json.loads(out.decode().splitlines()[0])
    ok = reply["id"] == 1
    return (f"| an over-long line answered with its id | a {len(data) / 1e6:.1f} MB decode_syndrome with id 1 | "
            f"id {json.dumps(reply['id'])}, code {reply['error']['code']} | {'held' if ok else '**missed**'} |"), ok


def health_row():
    """A ping written after 100 get_backend_health calls, best of five."""
    proc = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    times = []
    try:
        proc.stdin.write(line("up", "ping"))
        proc.stdin.flush()
        proc.stdout.readline()
        for k in range(5):
            start = time.monotonic()
            proc.stdin.write(b"".join(line(100 * k + i, "tools/call", {"name": "get_backend_health", "arguments": {}})
                                      for i in range(100)) + line(f"ping {k}", "ping"))
            proc.stdin.flush()
            while json.loads(proc.stdout.readline())["id"] != f"ping {k}":
                pass
            times.append(time.monotonic() - start)
    finally:
        proc.stdin.close()
        proc.stdout.read()
        proc.wait()
    ok = min(times) < 0.1
    return (f"| a ping behind 100 health calls answered within 100 ms | best of 5 | "
            f"{min(times) * 1e3:.1f} ms (worst {max(times) * 1e3:.1f}) | {'held' if ok else '**missed**'} |"), ok


def stop_row():
    """On one processor: run_ler_benchmark and 8 small benchmarks behind it, then SIGINT 1 s later;
    the time until the process has exited (given up on at 120 s)."""
    import signal
    cpu = min(os.sched_getaffinity(0))

    def as_from_a_terminal():
        # SIGINT at its default, as in a terminal (a shell's background job has it ignored).
        os.sched_setaffinity(0, {cpu})
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTIBLE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=as_from_a_terminal)
    small = {"name": "benchmark_decoder", "arguments": {"check_to_qubits": [[0, 1], [1, 2]], "n_samples": 1000}}
    proc.stdin.write(line("up", "ping"))
    proc.stdin.flush()
    proc.stdout.readline()
    proc.stdin.write(line(1, "tools/call", {"name": "run_ler_benchmark", "arguments": {}})
                     + b"".join(line(i, "tools/call", small) for i in range(2, 10)))
    proc.stdin.flush()
    time.sleep(1.0)
    start = time.monotonic()
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=120)
        elapsed = time.monotonic() - start
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        elapsed = None
    answers = len(proc.stdout.read().splitlines())
    err = proc.stderr.read().decode().strip()
    ok = elapsed is not None and elapsed < 5
    name = "SIGINT ends the server within 5 s"
    took = f"{elapsed:.2f} s" if elapsed is not None else "still running at 120 s"
    ended = f"exit {proc.returncode}" + (f", {err}" if err else "")
    return (f"| {name} | run_ler_benchmark and 8 waiting requests, one processor | {took} ({ended}; {answers} of 9 "
            f"answered) | {'held' if ok else '**missed**'} |"), ok


def liveness_rows():
    rows, all_ok = [], True
    makers = [over_long_row, health_row]
    if hasattr(os, "sched_setaffinity"):
        makers.append(stop_row)
    for make in makers:
        row, ok = make()
        rows.append(row)
        all_ok = all_ok and ok
    return rows, all_ok


def print_liveness():
    return print_table(["target", "case", "outcome", "held or missed"], liveness_rows)


def regular3(n, seed):
    """A random 3-regular graph of n checks (n even), its edges the qubits: every qubit in two checks."""
    rng = random.Random(seed)
    while True:
        stubs = [v for v in range(n) for _ in range(3)]
        rng.shuffle(stubs)
        edges = {(min(a, b), max(a, b)) for a, b in zip(stubs[::2], stubs[1::2]) if a != b}
        if len(edges) == 3 * n // 2:
            break
    checks = [[] for _ in range(n)]
    for q, (a, b) in enumerate(sorted(edges)):
        checks[a].append(q)
        checks[b].append(q)
    return checks


def complete_bipartite(a, b):
    """Checks 0 .. a - 1 and a .. a + b - 1, a qubit for each pair of one of each."""
    checks = [[] for _ in range(a + b)]
    for i in range(a):
        for j in range(b):
            checks[i].append(i * b + j)
            checks[a + j].append(i * b + j)
    return checks


# The decoder cache filled by eight families, eight decoders each (told apart by n_qubits): chains
# sized so that the 64 decoders hold more than the cache's share together.
FILL_FAMILIES = [("unionfind", 96000), ("fastunionfind", 96000), ("blossom", 64000), ("sparseblossom", 48000),
                 ("cascade", 64000), ("hybrid", 8000), ("auto", 48000), ("bposd", 4800)]


def fill_requests(rng):
    out = []
    for family, n in FILL_FAMILIES:
        checks = chain(n + 1)
        for k in range(8):
            out.append(("decode_syndrome", {"check_to_qubits": checks, "syndrome": lit(n, 10, rng),
                                            "decoder_type": family, "n_qubits": n + 1 + k}))
    return out


def heavy_requests(rng):
    """Two each of four requests whose decodes hold hundreds of MB or run past their budget."""
    hub, wheel = hub_chain(50000), ring_with_long_check(10000)
    reg, bip = regular3(40000, 1), complete_bipartite(60, 5000)
    kinds = [("decode_syndrome", {"check_to_qubits": hub, "decoder_type": "sparseblossom",
                                  "syndrome": lit(50001, 1000, rng)}),
             ("batch_decode_blossom", {"check_to_qubits": wheel, "batch_size": 1,
                                       "syndromes_flat": lit(10001, 5000, rng)}),
             ("decode_syndrome_blossom", {"check_to_qubits": reg, "syndrome": lit(40000, 10000, rng)}),
             ("decode_syndrome_blossom", {"check_to_qubits": bip, "syndrome": lit(5060, 3000, rng)})]
    return [kinds[i % 4] for i in range(8)]


def server_on(cpus):
    """A server on the first `cpus` processors of this process's affinity (taskset -c), on pipes."""
    allowed = sorted(os.sched_getaffinity(0))[:cpus]
    return subprocess.Popen(["taskset", "-c", ",".join(map(str, allowed)), sys.executable, "-c", SERVER],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)


class RssServer:
    """A server on the first `cpus` processors of this process's affinity (taskset -c), answers read
    on a thread of their own, its resident size sampled every 20 ms."""

    def __init__(self, cpus):
        self.proc = server_on(cpus)
        self.replies = queue.Queue()
        self.peak = 0
        self.peak_lock = threading.Lock()
        self.next_id = 0
        self.done = threading.Event()

        def read():
            for reply in self.proc.stdout:
                self.replies.put(json.loads(reply))

        def watch():
            while not self.done.is_set():
                with self.peak_lock:
                    self.peak = max(self.peak, self.rss_kib())
                time.sleep(0.02)

        threading.Thread(target=read, daemon=True).start()
        threading.Thread(target=watch, daemon=True).start()

    def reset_peak(self):
        with self.peak_lock:
            self.peak = 0

    def rss_kib(self):
        try:
            return status_kib(self.proc.pid, "VmRSS:")
        except OSError:
            return 0

    def send(self, tool, arguments):
        """Sends one tool call; returns its id."""
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                                           "params": {"name": tool, "arguments": arguments}}) + "\n").encode())
        self.proc.stdin.flush()
        return self.next_id

    def reply(self):
        return self.replies.get(timeout=300)

    def run_windowed(self, requests, window):
        """Sends the requests with at most `window` unanswered; returns the answers."""
        answers, sent = [], 0
        while len(answers) < len(requests):
            while sent < len(requests) and sent - len(answers) < window:
                self.send(*requests[sent])
                sent += 1
            answers.append(self.reply())
        return answers

    def close(self):
        self.done.set()
        self.proc.stdin.close()
        self.proc.wait(timeout=120)


def resident_rows(cpus, limit_mb):
    """Fill, clear, fill and heavy decodes in flight on `cpus` processors. Returns a table row and
    whether the three goals hold."""
    rng = random.Random(1)
    fill = fill_requests(rng)
    heavy = heavy_requests(rng)
    share = limit_mb / 2
    server = RssServer(cpus)
    try:
        server.send("get_server_env", {})
        server.reply()
        time.sleep(1.0)
        idle = server.rss_kib() / 1024
        t0 = time.monotonic()
        answers = server.run_windowed(fill, cpus)
        fill_s = time.monotonic() - t0
        decoded = sum("result" in a for a in answers)
        time.sleep(0.5)
        after_fill = server.rss_kib() / 1024 - idle
        server.send("clear_decoder_cache", {})
        cleared = json.loads(server.reply()["result"]["content"][0]["text"])["entries_cleared"]
        time.sleep(0.5)
        after_clear = server.rss_kib() / 1024 - idle
        server.run_windowed(fill, cpus)
        server.reset_peak()
        # Eight heavy requests kept in flight: each answered one is sent again, for 20 s.
        kind_of = {server.send(*request): i for i, request in enumerate(heavy)}
        kinds = {}
        end = time.monotonic() + 20
        in_flight = len(heavy)
        while in_flight:
            a = server.reply()
            message = a.get("error", {}).get("message", "")
            kind = ("decoded" if "result" in a else "busy" if message.startswith("Server is busy") else
                    "past budget" if message.startswith("Decode exceeded") else
                    "stopped at its reservation" if "reservation" in message else message[:60])
            kinds[kind] = kinds.get(kind, 0) + 1
            if time.monotonic() < end:
                i = kind_of.pop(a["id"])
                kind_of[server.send(*heavy[i])] = i
            else:
                in_flight -= 1
        heavy_peak = server.peak / 1024 - idle
    finally:
        server.close()
    goals = (1.25 * share, 0.25 * share, 1.25 * limit_mb + share)
    held = [after_fill <= goals[0], after_clear <= goals[1], heavy_peak <= goals[2]]

    def mark(value, goal, ok):
        return f"+{value:.0f} (≤ {goal:.0f}){'' if ok else ' **missed**'}"

    kind_text = ", ".join(f"{v} {k}" for k, v in kinds.items())
    row = (f"| {cpus} | {idle:.0f} | {decoded} of 64 decoded in {fill_s:.1f} s | {mark(after_fill, goals[0], held[0])} | "
           f"{cleared} | {mark(after_clear, goals[1], held[1])} | {kind_text} | "
           f"{mark(heavy_peak, goals[2], held[2])} |")
    return row, all(held)


def resident_section():
    machine = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    limit_mb = min(1 << 30, machine // 4) / (1 << 20)
    print(f"\nResident memory above the idle server (MB; limit {limit_mb:.0f} MB, the cache's share {limit_mb / 2:.0f})\n")
    print("| processors | idle RSS, MB | fill | after the fill | entries cleared | after clearing "
          "| heavy requests in flight, 20 s: answers | peak with a full cache and heavy decodes |")
    print("|---|---|---|---|---|---|---|---|")
    ok = True
    for cpus in (1, 2, 8):
        if cpus > len(os.sched_getaffinity(0)):
            continue
        row, held = resident_rows(cpus, limit_mb)
        print(row, flush=True)
        ok = ok and held
    return ok


# What requests and answers hold ---------------------------------------------------------------
# Large requests and answers: the server's resident memory (VmRSS, sampled every 0.1 s) above what it holds
# after its first ping, the decode memory limit 1 GiB.

CHAIN4 = [[0, 1], [1, 2], [2, 3], [3, 4]]


def chain4_rows_text(rows):
    """syndromes_flat of `rows` rows of CHAIN4, one defect a row, as compact JSON text."""
    return ",".join(("1,0,0,0", "0,1,0,0", "0,0,1,0", "0,0,0,1")[r % 4] for r in range(rows)).join("[]")


def batch_line(id_, rows, family=None, n_qubits=None, flat_text=None):
    """A batch_decode line of `rows` rows of CHAIN4 (one defect a row), written as a client writes it."""
    extra = (f',"decoder_type":"{family}"' if family else "") + (f',"n_qubits":{n_qubits}' if n_qubits else "")
    return ('{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"batch_decode","arguments":'
            '{"check_to_qubits":[[0,1],[1,2],[2,3],[3,4]],"batch_size":%d%s,"syndromes_flat":%s}}}\n'
            % (json.dumps(id_), rows, extra, flat_text or chain4_rows_text(rows))).encode()


class MemoryServer:
    """A server on the first `cpus` processors (taskset -c), its answers read on a thread of their own
    (only their heads are looked at, so that a 40 MB answer costs the client little), its resident size
    sampled every 0.1 s once idle() has been taken."""

    def __init__(self, cpus):
        self.proc = server_on(cpus)
        self.replies = queue.Queue()
        self.peak = 0
        self.done = threading.Event()

        def read():
            for text in self.proc.stdout:
                head = text[:200].decode("utf-8", "replace")
                id_text = head[len('{"jsonrpc":"2.0","id":'):].split(",", 1)[0]
                message = ""
                if '"error":' in head:
                    message = json.loads(text)["error"]["message"]
                self.replies.put((time.monotonic(), json.loads(id_text), '"result":' in head, message, text))

        threading.Thread(target=read, daemon=True).start()

    def rss_mb(self):
        try:
            return status_kib(self.proc.pid, "VmRSS:") / 1024
        except OSError:
            return 0

    def idle(self):
        """Pings, waits for the answer and half a second; the resident size then, and the sampling starts."""
        self.write(b'{"jsonrpc":"2.0","id":"up","method":"ping"}\n')
        self.reply()
        time.sleep(0.5)
        idle = self.rss_mb()

        def watch():
            while not self.done.is_set():
                self.peak = max(self.peak, self.rss_mb())
                time.sleep(0.1)

        threading.Thread(target=watch, daemon=True).start()
        return idle

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def reply(self, timeout=600):
        return self.replies.get(timeout=timeout)

    def close(self):
        self.done.set()
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait(timeout=300)


def answer_kind(ok, message):
    return ("decoded" if ok else "busy" if message.startswith("Server is busy") else
            "refused" if message.startswith("batch_decode is not supported") else
            "stopped at its reservation" if "reservation" in message else
            "past budget" if message.startswith("Decode exceeded") else message[:50])


def kinds_text(kinds):
    return ", ".join(f"{v} {k}" for k, v in kinds.items())


def burst_row(name, cpus, lines, goal_mb, extra_goal=None):
    """The lines written at once; the peak above idle until every answer has come."""
    server = MemoryServer(cpus)
    try:
        idle = server.idle()
        t0 = time.monotonic()
        server.write(b"".join(lines))
        kinds = {}
        for _ in lines:
            _, _, ok, message, _ = server.reply()
            kind = answer_kind(ok, message)
            kinds[kind] = kinds.get(kind, 0) + 1
        seconds = time.monotonic() - t0
        time.sleep(0.2)
        peak = server.peak - idle
    finally:
        server.close()
    goals = [goal_mb] + ([extra_goal] if extra_goal else [])
    held = all(peak <= g for g in goals)
    goal_text = " and ".join(f"≤ {g:,.0f}" for g in goals)
    return (f"| {name} | {cpus} | {kinds_text(kinds)} in {seconds:.1f} s | +{peak:,.0f} | {goal_text} | "
            f"{'held' if held else '**missed**'} |"), held


def in_flight(server, requests, seconds):
    """Keeps `requests` (lines) in flight for `seconds`, each answered one sent again; the answers."""
    kind_of, kinds, next_id = {}, {}, 1000
    for line in requests:
        next_id += 1
        kind_of[next_id] = line
        server.write(line(next_id))
    end = time.monotonic() + seconds
    while kind_of:
        _, id_, ok, message, _ = server.reply()
        kind = answer_kind(ok, message)
        kinds[kind] = kinds.get(kind, 0) + 1
        line = kind_of.pop(id_)
        if time.monotonic() < end:
            next_id += 1
            kind_of[next_id] = line
            server.write(line(next_id))
    return kinds


def tool_line(tool, arguments):
    text = json.dumps({"name": tool, "arguments": arguments}, separators=(",", ":"))
    return lambda id_: ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":%s}\n' % (id_, text)).encode()


def cache_and_heavy_row(cpus, limit_mb, seconds=40):
    """The cache filled with 64 large decoders, then heavy batches and single decodes kept in flight."""
    rng = random.Random(1)
    fill = [tool_line(*r) for r in fill_requests(rng)]
    million = chain4_rows_text(1000000)
    heavy = [lambda i: batch_line(i, 1000000, "unionfind", flat_text=million),
             lambda i: batch_line(i, 100, n_qubits=100000),
             lambda i: batch_line(i, 1000000, "sparseblossom", flat_text=million),
             lambda i: batch_line(i, 100, "unionfind", n_qubits=100000)]
    heavy += [tool_line(*r) for r in heavy_requests(rng)[:4]]
    server = MemoryServer(cpus)
    try:
        idle = server.idle()
        for k in range(0, len(fill), cpus):
            for j, line in enumerate(fill[k:k + cpus]):
                server.write(line(k + j))
            for _ in fill[k:k + cpus]:
                server.reply()
        kinds = in_flight(server, heavy, seconds)
        peak = server.peak - idle
    finally:
        server.close()
    goal = 1.25 * limit_mb + limit_mb / 2
    held = peak <= goal
    return (f"| the cache filled with 64 large decoders, then 4 heavy batches and 4 heavy single decodes kept "
            f"in flight for {seconds} s | {cpus} | {kinds_text(kinds)} | +{peak:,.0f} | ≤ {goal:,.0f} | "
            f"{'held' if held else '**missed**'} |"), held


def churn_row(cpus, limit_mb, seconds=30):
    """Large decoders churning through the cache (decode_syndrome of new decoders of the fill's families,
    each built and cached, older ones leaving) beside large single decodes and batches, 8 in flight,
    drained, then clear_decoder_cache: the resident memory 5 s after the clear."""
    rng = random.Random(2)
    counter = [0]

    def churn(i):
        family, n = FILL_FAMILIES[counter[0] % len(FILL_FAMILIES)]
        counter[0] += 1
        return tool_line("decode_syndrome", {"check_to_qubits": chain(n + 1), "syndrome": lit(n, 10, rng),
                                             "decoder_type": family, "n_qubits": n + 1 + counter[0]})(i)

    million = chain4_rows_text(1000000)
    requests = [churn] * 2 + [tool_line(*r) for r in heavy_requests(rng)[:4]]
    requests += [lambda i: batch_line(i, 1000000, "unionfind", flat_text=million),
                 lambda i: batch_line(i, 100, n_qubits=100000)]
    server = MemoryServer(cpus)
    try:
        idle = server.idle()
        kinds = in_flight(server, requests, seconds)
        server.write(tool_line("clear_decoder_cache", {})(1))
        server.reply()
        time.sleep(5)
        after = server.rss_mb() - idle
    finally:
        server.close()
    goal = limit_mb / 8
    held = after <= goal
    return (f"| large decoders churning through the cache beside large decodes and batches, 8 in flight for "
            f"{seconds} s, drained, clear_decoder_cache; 5 s later | {cpus} | {kinds_text(kinds)} | +{after:,.0f} | "
            f"≤ {goal:,.0f} | {'held' if held else '**missed**'} |"), held


def read_time_row(tries=5):
    """The time to read and convert an 8 MB request line: a million-row batch refused after its
    syndromes are read (decoder_type hybrid), alone, best of `tries`."""
    line = batch_line(1, 1000000, "hybrid")
    server = MemoryServer(8)
    times = []
    try:
        server.idle()
        for _ in range(tries):
            t0 = time.monotonic()
            server.write(line)
            at, _, _, message, _ = server.reply()
            times.append(at - t0)
            assert message.startswith("batch_decode is not supported"), message
    finally:
        server.close()
    return (f"| the time to read and convert an 8 MB request line (a million-row batch refused after reading) | 8 | "
            f"best {min(times) * 1e3:.0f} ms, worst {max(times) * 1e3:.0f} ms of {tries} | | | |"), True


def ping_behind_answers_row():
    """Eight million-row batches written at once, then a ping every 0.1 s until their answers are read:
    the longest a ping waited (behind answer lines being written)."""
    million = chain4_rows_text(1000000)
    server = MemoryServer(8)
    waits = []
    try:
        server.idle()
        server.write(b"".join(batch_line(i, 1000000, "unionfind", flat_text=million) for i in range(8)))
        answered, sent = 0, {}
        k = 0
        while answered < 8:
            k += 1
            sent[f"p{k}"] = time.monotonic()
            server.write(b'{"jsonrpc":"2.0","id":"p%d","method":"ping"}\n' % k)
            deadline = time.monotonic() + 0.1
            while True:
                try:
                    at, id_, ok, _, _ = server.replies.get(timeout=max(0.0, deadline - time.monotonic()))
                except queue.Empty:
                    break
                if isinstance(id_, str):
                    waits.append(at - sent.pop(id_))
                else:
                    answered += 1
        while sent:
            at, id_, _, _, _ = server.reply()
            if isinstance(id_, str):
                waits.append(at - sent.pop(id_))
    finally:
        server.close()
    return (f"| pings every 0.1 s behind eight 40 MB answers being written | 8 | {len(waits)} pings: longest wait "
            f"{max(waits) * 1e3:,.0f} ms, median {sorted(waits)[len(waits) // 2] * 1e3:.0f} ms | | | |"), True


def requests_section(names=()):
    machine = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    limit_mb = min(1 << 30, machine // 4) / (1 << 20)
    million = chain4_rows_text(1000000)
    rows = [
        ("uf8", lambda: burst_row("8 × batch_decode of 1,000,000 rows of a 4-check chain, unionfind (8 MB lines), "
                                  "at once", 8,
                                  [batch_line(i, 1000000, "unionfind", flat_text=million) for i in range(8)],
                                  1.25 * limit_mb)),
        ("sb8", lambda: burst_row("the same through sparseblossom", 8,
                                  [batch_line(i, 1000000, "sparseblossom", flat_text=million) for i in range(8)],
                                  1.25 * limit_mb)),
        ("wide8", lambda: burst_row("8 × batch_decode of 100 rows with n_qubits 100,000 (10^7 correction values "
                                    "each), at once", 8, [batch_line(i, 100, n_qubits=100000) for i in range(8)],
                                    1.25 * limit_mb)),
        ("refused8", lambda: burst_row("8 of the 8 MB lines with decoder_type hybrid (refused after reading), at once",
                                       8, [batch_line(i, 1000000, "hybrid", flat_text=million) for i in range(8)],
                                       1.25 * limit_mb, 200)),
        ("alone", lambda: burst_row("one 1,000,000-row batch alone (unionfind)", 2,
                                    [batch_line(1, 1000000, "unionfind", flat_text=million)], 200)),
        ("heavy", lambda: cache_and_heavy_row(8, limit_mb)),
        ("churn", lambda: churn_row(8, limit_mb)),
        ("readtime", read_time_row),
        ("pings", ping_behind_answers_row),
    ]
    print(f"\nWhat requests and answers hold: resident memory above the idle server (MB; limit {limit_mb:.0f} MB)\n")
    print("| requests | processors | answers | peak above idle, MB | goal | held or missed |")
    print("|---|---|---|---|---|---|")
    ok = True
    for key, make in rows:
        if names and key not in names:
            continue
        row, held = make()
        print(row, flush=True)
        ok = ok and held
    return ok


def main():
    if sys.argv[1:] == ["liveness"]:  # this section alone
        return 0 if print_liveness() else 1
    load = os.getloadavg()
    print(f"load average at start: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}, {os.cpu_count()} processors\n")
    if sys.argv[1:2] == ["stopped"]:  # the stopped decodes alone (of the families named after it)
        return 0 if print_stopped_decodes(sys.argv[2:]) else 1
    if sys.argv[1:] == ["resident"]:
        return 0 if resident_section() else 1
    if sys.argv[1:2] == ["requests"]:  # what requests and answers hold (the rows named after it)
        return 0 if requests_section(sys.argv[2:]) else 1
    print("| scenario | requests | answers | each id once | all answered, s | ping after, ms | peak RSS, MB (goal) "
          "| exit code after end of input |")
    print("|---|---|---|---|---|---|---|---|")
    all_ok = True
    for name, groups in [
        ("24 matching decodes, 10,000-qubit chain, ~5,000 defects; then 18 of 20,000 qubits",
         [(24, chain(10000), "decode_syndrome_blossom", {}), (18, chain(20000), "decode_syndrome_blossom", {})]),
        ("4 matching decodes, planar code d = 170, ~14,400 defects, past their 5 s budget",
         [(4, planar(170), "decode_syndrome_blossom", {})]),
        ("10 BP-OSD decodes, 30,000-qubit chain, past their 10 s budget",
         [(10, chain(30000), "decode_syndrome", {"decoder_type": "bposd"})]),
    ]:
        row, ok = run(name, groups)
        print(row, flush=True)
        all_ok = all_ok and ok
    machine = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    limit_mb = min(1 << 30, machine // 4) / (1 << 20)
    print("\n| high-degree code, requests in turn | answers | answer times, s | processor s after the last answer "
          "| peak RSS, MB (goal) |")
    print("|---|---|---|---|---|")
    for name, make in [
        ("star of 8,000 checks, 60 defects (decode_syndrome_blossom)",
         lambda rng: [("decode_syndrome_blossom", {"check_to_qubits": star(8000), "syndrome": lit(8000, 60, rng)})]),
        ("8 Blossom decoders of the 3,000-check star in the cache (decode_syndrome)",
         lambda rng: [("decode_syndrome", {"check_to_qubits": star(3000), "n_qubits": 3001 + i,
                                           "decoder_type": "blossom", "syndrome": lit(3000, 60, rng)})
                      for i in range(8)]),
        ("2 rows of 4,000 defects, 50,000-check hub chain (batch_decode_blossom)",
         lambda rng: [("batch_decode_blossom", {"check_to_qubits": hub_chain(50000), "batch_size": 2,
                                                "syndromes_flat": lit(50001, 4000, rng) + lit(50001, 4000, rng)})]),
        ("benchmark, 50 samples, 3,000-check star (benchmark_decoder)",
         lambda rng: [("benchmark_decoder", {"check_to_qubits": star(3000), "n_samples": 50})]),
        ("sparse blossom, hub chain, 4,000 defects (decode_syndrome)",
         lambda rng: [("decode_syndrome", {"check_to_qubits": hub_chain(50000), "decoder_type": "sparseblossom",
                                           "syndrome": lit(50001, 4000, rng)})]),
        ("sparse blossom, hub chain, 400 then 1,000 defects (decode_syndrome)",
         lambda rng: [("decode_syndrome", {"check_to_qubits": hub_chain(50000), "decoder_type": "sparseblossom",
                                           "syndrome": lit(50001, k, rng)}) for k in (400, 1000)]),
        ("sparse blossom, two chains of 10,000 checks, 5,000 then 2,000 defects in both (decode_syndrome)",
         lambda rng: [("decode_syndrome", {"check_to_qubits": chain(10001) + [[q, q + 1] for q in range(10002, 20002)],
                                           "decoder_type": "sparseblossom", "syndrome": lit(20000, k, rng)})
                      for k in (5000, 2000)]),
        ("torus L = 400, one check lit: no correction exists (decode_syndrome_blossom)",
         lambda rng: [("decode_syndrome_blossom", {"check_to_qubits": torus(400), "syndrome": [1] + [0] * 159999})]),
        ("chain N = 6,000 with a long check, 4 rows of 3,000 defects (batch_decode_blossom)",
         lambda rng: batch_of(chain_with_long_check(6000), 4, 3000, rng)),
        ("chain N = 50,000 with a long check, 2 rows of 4,000 defects (batch_decode_blossom)",
         lambda rng: batch_of(chain_with_long_check(50000), 2, 4000, rng)),
        ("chain N = 7,000 with a long check, 2 rows of 3,500 defects (batch_decode_blossom)",
         lambda rng: batch_of(chain_with_long_check(7000), 2, 3500, rng)),
        ("ring N = 10,000 with a long check, 1 row of 5,000 defects (batch_decode_blossom)",
         lambda rng: batch_of(ring_with_long_check(10000), 1, 5000, rng)),
        ("1,000 chains of 10 checks, 1 row of 5,000 defects (batch_decode_blossom)",
         lambda rng: batch_of(separate_chains(1000, 10), 1, 5000, rng)),
        ("5,000 chains of 2 checks, 1 row of 5,000 defects (batch_decode_blossom)",
         lambda rng: batch_of(separate_chains(5000, 2), 1, 5000, rng)),
    ]:
        row, ok = run_in_turn(name, make, limit_mb)
        print(row, flush=True)
        all_ok = all_ok and ok
    all_ok = print_stopped_decodes() and all_ok
    all_ok = print_table(["batch_decode, 1,000,000 rows of a 4-check chain, one defect each", "answer", "s",
                          "target: decodes"], million_row_rows) and all_ok
    if hasattr(os, "sched_setaffinity"):
        all_ok = print_table(["on one processor", "outcome"], one_processor_rows) and all_ok
    all_ok = print_liveness() and all_ok
    all_ok = resident_section() and all_ok
    all_ok = requests_section() and all_ok
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
