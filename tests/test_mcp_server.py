"""The tool server end to end: through the official MCP Python SDK's stdio client, and over
plain pipes for what the SDK hides (key order, unanswered notifications, the line limit, load)."""

import json
import os
import subprocess
import sys
import time

import anyio
import pytest

import tarvex_decoder_v3 as t

from server_lines import SERVER_CODE, batch_call, chain_rows_text, decode_limit, proc_status_kib, request

TOOL_NAMES = [
    "decode_syndrome", "batch_decode", "decode_hyperedge", "decode_syndrome_blossom", "batch_decode_blossom",
    "decode_syndrome_cascade", "benchmark_decoder", "run_ler_benchmark", "get_decoder_info",
    "get_backend_health", "clear_decoder_cache", "get_server_env", "recommend_decoder",
]


def test_run_mcp_server_is_a_plain_function():
    assert t.run_mcp_server.__text_signature__ == "()"
    assert "run_mcp_server" in t.__all__


# The SDK's client -----------------------------------------------------------------------------

CODE = [[0, 1], [1, 2]]
# The params of a small decode of CODE, which a worker answers.
SMALL_DECODE = {"name": "decode_syndrome", "arguments": {"check_to_qubits": CODE, "syndrome": [1, 0]}}
HYPER = [[0, 1], [0, 2], [0, 3]]
LER_CODE = "import tarvex_decoder_v3 as t; print(t.LERBenchmark().run_all(), end='')"

# One successful call of every tool, in catalogue order.
CALLS = [
    ("decode_syndrome", {"check_to_qubits": CODE, "syndrome": [1, 0]}),
    ("batch_decode", {"check_to_qubits": CODE, "syndromes_flat": [1, 0, 0, 1], "batch_size": 2}),
    ("decode_hyperedge", {"check_to_qubits": HYPER, "syndrome": [1, 1, 0]}),
    ("decode_syndrome_blossom", {"check_to_qubits": CODE, "syndrome": [0, 1]}),
    ("batch_decode_blossom", {"check_to_qubits": CODE, "syndromes_flat": [1, 1], "batch_size": 1}),
    ("decode_syndrome_cascade", {"check_to_qubits": CODE, "syndrome": [1, 1], "max_accept_weight": 3}),
    ("benchmark_decoder", {"check_to_qubits": CODE, "n_samples": 50, "seed": 3, "decoder_type": " SparseBlossom"}),
    ("run_ler_benchmark", {"ignored": True}),
    ("get_decoder_info", {}),
    ("get_backend_health", {}),
    ("clear_decoder_cache", {}),
    ("get_server_env", {}),
    ("recommend_decoder", {"code_family": "qLDPC", "priority": "latency", "distance": 9}),
]

UF_REFUSAL = ("Invalid params: UnionFind does not support hyperedge / qLDPC codes (qubits participating in >2 "
              "checks). Use Blossom, BeliefMatching, or BPOSD instead.")

# Errors, each with the code the SDK must see.
ERRORS = [
    ("no_such_tool", {}, -32601, "Unknown tool: no_such_tool"),
    ("Decode_syndrome", {}, -32601, "Unknown tool: Decode_syndrome"),
    ("decode_syndrome", {"check_to_qubits": "x", "syndrome": [1]}, -32602, "decode_syndrome: missing check_to_qubits"),
    ("decode_syndrome", {"check_to_qubits": [[0, 1], [1, -1]], "syndrome": [1, 0]}, -32602,
     "decode_syndrome: invalid check_to_qubits: check 1 entry 1 is -1, not a qubit index from 0 to 4294967295"),
    ("decode_syndrome", {"check_to_qubits": [[0, 1]], "syndrome": [1, 0]}, -32602,
     "Invalid params: syndrome length 2 != n_checks 1"),
    ("decode_syndrome", {"check_to_qubits": HYPER, "syndrome": [1, 0, 0]}, -32602, UF_REFUSAL),
    ("batch_decode", {"check_to_qubits": [[0]], "syndromes_flat": [0], "batch_size": 0}, -32602,
     "batch_decode: batch_size must be in 1..=1000000"),
    ("batch_decode", {"check_to_qubits": [[0]], "syndromes_flat": [0], "batch_size": 1, "decoder_type": "HYBRID"},
     -32602, "batch_decode is not supported for decoder_type 'hybrid'. Supported batch decoder types are: "
             "unionfind, fastunionfind, blossom, sparseblossom, bposd, beliefmatching, cascade, lookuptable."),
    ("decode_hyperedge", {"check_to_qubits": [[0]], "syndrome": [1], "bp_method": "fast"}, -32602,
     "Invalid params: Unknown bp_method 'fast'. Valid: [\"exact\", \"min_sum\"]"),
    ("decode_syndrome_blossom", {"check_to_qubits": [], "syndrome": []}, -32602, "check_to_qubits must be non-empty"),
    ("benchmark_decoder", {"check_to_qubits": [[0]], "n_samples": 1000001}, -32602,
     "benchmark_decoder: n_samples too large (1000001 > 1000000)"),
    ("decode_syndrome_cascade", {"check_to_qubits": [[0, 5000000]], "syndrome": [1]}, -32602,
     "decode_syndrome_cascade: inferred n_qubits too large (5000001 > 1000000)"),
]


def test_sdk_client_calls_every_tool_and_sees_every_error_with_its_code():
    from mcp import ClientSession, McpError
    from mcp.client.stdio import StdioServerParameters, stdio_client

    # The same benchmark through the Python class, in a process of its own meanwhile.
    ler_class = subprocess.Popen([sys.executable, "-c", LER_CODE], stdout=subprocess.PIPE)
    params = StdioServerParameters(command=sys.executable, args=["-c", SERVER_CODE], env=dict(os.environ))
    seen = {}

    async def session_run():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                init = await session.initialize()
                seen["protocol"] = init.protocolVersion
                seen["server"] = (init.serverInfo.name, init.serverInfo.version)
                seen["tools_capability"] = init.capabilities.tools is not None
                await session.send_ping()
                listed = await session.list_tools()
                seen["tools"] = [tool.name for tool in listed.tools]
                seen["batch_required"] = listed.tools[1].inputSchema["required"]

                results = {}
                for name, arguments in CALLS:
                    result = await session.call_tool(name, arguments)
                    assert not result.isError, (name, result)
                    assert [c.type for c in result.content] == ["text"]
                    results[name] = result.content[0].text
                    if name == "decode_syndrome":  # the same request again, served from the cache
                        again = await session.call_tool(name, arguments)
                        results["decode_syndrome again"] = again.content[0].text
                seen["results"] = results

                errors = []
                for name, arguments, _, _ in ERRORS:
                    try:
                        await session.call_tool(name, arguments)
                        errors.append(None)
                    except McpError as e:
                        errors.append((e.error.code, e.error.message))
                seen["errors"] = errors

    try:
        anyio.run(session_run)
        class_text, _ = ler_class.communicate(timeout=600)
    finally:
        if ler_class.poll() is None:
            ler_class.kill()
            ler_class.wait()
    assert seen["protocol"] == "2024-11-05"
    assert seen["server"] == ("tarvex-decoder-v3", "1.0.0")
    assert seen["tools_capability"]
    assert seen["tools"] == TOOL_NAMES
    assert seen["batch_required"] == ["check_to_qubits", "syndromes_flat", "batch_size"]
    assert seen["errors"] == [(code, message) for _, _, code, message in ERRORS]

    text = seen["results"]
    r = {name: json.loads(value) for name, value in text.items()}
    assert text["decode_syndrome"].startswith('{\n  "backend_tier": 4,\n  "cache_hit": false,\n  "correction": [\n')
    assert r["decode_syndrome"]["correction"] == [1, 0, 0] and r["decode_syndrome"]["decoder_used"] == "UnionFind"
    assert r["decode_syndrome again"]["cache_hit"] is True
    assert r["batch_decode"]["corrections_flat"] == [1, 0, 0, 0, 0, 1]
    assert r["batch_decode"]["n_defects_total"] == 2 and r["batch_decode"]["faithful"] is True
    assert r["decode_hyperedge"]["decoder_used"] == "BPOSD" and r["decode_hyperedge"]["faithful"] is True
    assert r["decode_syndrome_blossom"]["correction"] == [0, 0, 1]
    assert r["batch_decode_blossom"]["corrections_flat"] == [0, 1, 0]
    assert r["decode_syndrome_cascade"]["prefilter_hits"] + r["decode_syndrome_cascade"]["escalations"] == 1
    assert r["benchmark_decoder"]["decoder_type"] == "SparseBlossom" and r["benchmark_decoder"]["n_samples"] == 50
    assert r["get_decoder_info"]["version"] == "1.0.0"
    assert r["get_backend_health"]["status"] == "healthy" and len(r["get_backend_health"]["tiers"]) == 7
    assert r["clear_decoder_cache"]["cleared"] is True
    assert r["clear_decoder_cache"]["entries_cleared"] >= 2  # at least the union-find and BP-OSD decoders
    assert r["get_server_env"]["PACKAGE_VERSION"] == "1.0.0"
    assert r["recommend_decoder"] == {"recommended_decoder": "BPOSD", "code_family": "qLDPC", "distance": 9,
                                      "priority": "latency",
                                      "reason": "Hyperedge/qLDPC code requires matrix-based BP-OSD"}

    # The logical-error-rate benchmark: nine records, the same numbers from the tool and from the
    # class (two runs draw the same errors), members sorted in the tool's text, in field order
    # in the class's.
    assert ler_class.returncode == 0
    from_class = json.loads(class_text)
    assert r["run_ler_benchmark"] == from_class
    assert len(from_class) == 9
    assert list(from_class[0]) == ["name", "distance", "phys_error", "shots", "tarvex_ler", "blossom_ler",
                                   "tarvex_errors", "blossom_errors", "noise_model"]
    assert list(r["run_ler_benchmark"][0]) == sorted(from_class[0])
    assert from_class[3]["name"] == "Empty syndrome (d=5)"
    assert from_class[3]["tarvex_errors"] == from_class[3]["blossom_errors"] == 0
    for rec in from_class:
        assert rec["noise_model"] == "code_capacity"
        assert rec["blossom_ler"] == rec["blossom_errors"] / rec["shots"]


def calls_in_turn(calls):
    """The results of `calls` ((tool, arguments) pairs) made by the SDK's client of a fresh server,
    each call made once the one before it has been answered."""
    from mcp import ClientSession
    from mcp.client.stdio import StdioServerParameters, stdio_client

    params = StdioServerParameters(command=sys.executable, args=["-c", SERVER_CODE], env=dict(os.environ))
    results = []

    async def session_run():
        with anyio.fail_after(300):
            async with stdio_client(params) as (read, write):
                async with ClientSession(read, write) as session:
                    await session.initialize()
                    for name, arguments in calls:
                        result = await session.call_tool(name, arguments)
                        assert not result.isError, (name, result)
                        results.append(json.loads(result.content[0].text))

    anyio.run(session_run)
    return results


# BP-OSD (decode_hyperedge's decoder) corrects [0, 1, 1, 0] on a chain of five qubits by one flip
# at the default noise rate and by four at 0.9; union-find builds the same decoder at any rate.
CHAIN_5 = [[0, 1], [1, 2], [2, 3], [3, 4]]
AT_DEFAULT_RATE = ("decode_hyperedge", {"check_to_qubits": CHAIN_5, "syndrome": [0, 1, 1, 0]})
AT_RATE_0_9 = ("decode_hyperedge", {"check_to_qubits": CHAIN_5, "syndrome": [0, 1, 1, 0], "noise_rate": 0.9})
ONE_FLIP, FOUR_FLIPS = [0, 0, 1, 0, 0], [1, 1, 0, 1, 1]


def union_find_at(rate):
    return ("decode_syndrome", {"check_to_qubits": CHAIN_5, "syndrome": [0, 1, 1, 0], "decoder_type": "unionfind",
                                "noise_rate": rate})


def test_each_request_is_decoded_at_its_own_noise_rate_whichever_came_first():
    default_first = calls_in_turn([AT_DEFAULT_RATE, AT_RATE_0_9, AT_DEFAULT_RATE, AT_RATE_0_9,
                                   union_find_at(0.01), union_find_at(0.9)])
    high_first = calls_in_turn([AT_RATE_0_9, AT_DEFAULT_RATE])
    answers = [(r["correction"], r["cache_hit"]) for r in default_first + high_first]
    assert answers == [
        (ONE_FLIP, False), (FOUR_FLIPS, False), (ONE_FLIP, True), (FOUR_FLIPS, True),  # each rate its own decoder
        (ONE_FLIP, False), (ONE_FLIP, True),  # the rate is no part of a union-find decoder
        (FOUR_FLIPS, False), (ONE_FLIP, False),  # the other order
    ]


# Plain pipes ----------------------------------------------------------------------------------

def run_server(data, timeout=120):
    """The server's whole output for the whole input `data` (bytes), as a list of lines."""
    out = subprocess.run([sys.executable, "-c", SERVER_CODE], input=data, capture_output=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    assert out.stderr == b""
    assert out.stdout.endswith(b"\n") or out.stdout == b""
    return out.stdout.decode("utf-8").splitlines()


def test_response_lines_keep_their_head_order_and_sorted_members():
    lines = run_server(request(1, "initialize", {"protocolVersion": "2024-11-05"})
                       + request(None, "notifications/initialized")
                       + request(2, "notifications/initialized")
                       + request(None, "ping")
                       + b'{"jsonrpc":"2.0","id":null,"method":"tools/list"}\n'
                       + request({"z": 1, "a": [2.5, -1]}, "ping"))
    assert sorted(lines) == sorted([
        '{"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",'
        '"serverInfo":{"name":"tarvex-decoder-v3","version":"1.0.0"}}}',
        '{"jsonrpc":"2.0","id":{"a":[2.5,-1],"z":1},"result":{}}',
    ])


def test_tool_list_and_results_are_written_sorted_and_indented():
    lines = run_server(request(1, "tools/list") + request(
        2, "tools/call", {"name": "get_server_env", "arguments": {}}))
    by_id = {json.loads(line)["id"]: line for line in lines}
    listed = by_id[1]
    assert listed.startswith('{"jsonrpc":"2.0","id":1,"result":{"tools":[{"description":')
    assert '"inputSchema":{"properties":{},"type":"object"},"name":"run_ler_benchmark"}' in listed
    text = json.loads(by_id[2])["result"]["content"][0]["text"]
    assert text.startswith('{\n  "PACKAGE_VERSION": "1.0.0",\n  "TARVEX_BLOSSOM_K_MULT": ')


def test_over_long_line_is_answered_once_and_the_next_line_is_read():
    limit = 10485760
    head = b'{"jsonrpc":"2.0","id":1,"method":"ping","pad":"'
    exact = head + b"x" * (limit - len(head) - 3) + b'"}\n'
    assert len(exact) == limit
    lines = run_server(exact + b"y" * (2 * limit) + b"\n" + request(2, "ping"))
    assert sorted(lines) == sorted([
        '{"jsonrpc":"2.0","id":1,"result":{}}',
        '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,'
        '"message":"Request exceeds max_content_length (10485760 bytes)"}}',
        '{"jsonrpc":"2.0","id":2,"result":{}}',
    ])


def test_over_long_lines_are_answered_with_their_id():
    # A line over the limit is never kept whole, yet its answer carries its id, wherever the id
    # stands among the request's members and however it is written; only a line whose id cannot
    # be read is answered with a null id, and a notification is not answered at all.
    syndrome = [0, 1] * 3_300_000  # some 13 MB
    def decode(id_first, id_):
        arguments = {"check_to_qubits": [[0, 1]], "syndrome": syndrome}
        params = {"name": "decode_syndrome", "arguments": arguments}
        msg = {"id": id_, "jsonrpc": "2.0", "method": "tools/call", "params": params} if id_first else \
            {"jsonrpc": "2.0", "method": "tools/call", "params": params, "id": id_}
        return (json.dumps(msg, separators=(",", ":")) + "\n").encode()
    over = ',"error":{"code":-32600,"message":"Request exceeds max_content_length (10485760 bytes)"}}'
    lines = run_server(decode(True, 1) + decode(False, {"z": [1.5], "a": "late"})
                       + decode(True, None).replace(b'"id":null,', b"")
                       + b'{"jsonrpc":"2.0","id":' + b"7" * 5000 + b',"pad":"' + b"x" * 10485760 + b'"}\n'
                       + request("end", "ping"))
    assert sorted(lines) == sorted([
        '{"jsonrpc":"2.0","id":1' + over,
        '{"jsonrpc":"2.0","id":{"a":"late","z":[1.5]}' + over,
        '{"jsonrpc":"2.0","id":null' + over,
        '{"jsonrpc":"2.0","id":"end","result":{}}',
    ])


def test_invalid_utf8_is_replaced_and_blank_lines_are_dropped():
    lines = run_server(b'{"jsonrpc":"2.0","id":3,"method":"x\xff\xfey"}\n \t\r\n\n')
    assert lines == ['{"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: x\ufffd\ufffdy"}}']


def test_a_pipelined_flood_gets_one_answer_per_id_written_as_sent():
    # Sent at once, far beyond the queue bound: each request is answered, or refused with its
    # own id, so that the client knows which ones to send again.
    ids = [str(i) for i in range(300)] + ["18446744073709551616", "-1.50", "1E40"]
    lines = run_server(b"".join(b'{"jsonrpc":"2.0","id":%s,"method":"ping"}\n' % i.encode() for i in ids))
    heads = sorted(line[len('{"jsonrpc":"2.0","id":'):].split(",", 1)[0] for line in lines)
    assert heads == sorted(ids)
    busy = ',"error":{"code":-32603,"message":"Server is busy; request queue is full"}}'
    for line in lines:
        assert line.endswith(',"result":{}}') or line.endswith(busy), line


def test_numbers_beyond_the_double_range_are_read_as_written():
    # The id comes back as it was written, and an argument gets its own invalid-argument error.
    call = b'"method":"tools/call","params":{"name":"decode_syndrome","arguments":'
    lines = run_server(b'{"jsonrpc":"2.0","id":1e400,"method":"ping"}\n'
                       b'{"jsonrpc":"2.0","id":-1E+999,' + call + b'{"check_to_qubits":[[0,1]],"syndrome":[1e400]}}}\n'
                       b'{"jsonrpc":"2.0","id":[2e308],' + call + b'{"check_to_qubits":[[0,1e400]],"syndrome":[1]}}}\n'
                       b'{"jsonrpc":"2.0","id":7,' + call + b'{"check_to_qubits":[[0,1]],"syndrome":[1],'
                       b'"n_qubits":1e400,"unused":[1e400]}}}\n')
    by_id = {line.split(",", 2)[1]: line for line in lines}
    assert sorted(by_id) == sorted(['"id":1e400', '"id":-1E+999', '"id":[2e308]', '"id":7'])
    assert by_id['"id":1e400'] == '{"jsonrpc":"2.0","id":1e400,"result":{}}'
    assert by_id['"id":-1E+999'] == ('{"jsonrpc":"2.0","id":-1E+999,"error":{"code":-32602,'
                                     '"message":"decode_syndrome: missing or invalid syndrome"}}')
    assert by_id['"id":[2e308]'] == (
        '{"jsonrpc":"2.0","id":[2e308],"error":{"code":-32602,"message":"decode_syndrome: invalid check_to_qubits: '
        'check 0 entry 1 is 1e400, not a qubit index from 0 to 4294967295"}}')
    # An n_qubits that is no integer is treated as absent, and members no tool reads are ignored.
    assert json.loads(json.loads(by_id['"id":7'])["result"]["content"][0]["text"])["correction"] == [1, 0]


# The three requests of the README's tool-server section.
README_REQUESTS = [
    b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}\n',
    b'{"jsonrpc":"2.0","id":2,"method":"tools/list"}\n',
    b'{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"decode_syndrome","arguments":'
    b'{"check_to_qubits":[[0,1],[1,2],[2,3],[3,4]],"syndrome":[0,1,1,0]}}}\n',
]


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs processor affinity")
def test_a_burst_on_one_processor_is_served_without_refusals():
    # One worker on a one-processor server: a client that writes its requests before it reads an
    # answer must still be served, not told the server is busy.
    cpu = min(os.sched_getaffinity(0))
    data = b"".join(README_REQUESTS) + b"".join(request(100 + i, "ping") for i in range(16))
    out = subprocess.run([sys.executable, "-c", SERVER_CODE], input=data, capture_output=True, timeout=120,
                         preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    assert out.returncode == 0 and out.stderr == b"", out.stderr
    replies = {}
    for line in out.stdout.decode().splitlines():
        reply = json.loads(line)
        assert "result" in reply, reply
        replies[reply["id"]] = reply["result"]
    assert sorted(replies) == [1, 2, 3] + list(range(100, 116))
    assert replies[1]["protocolVersion"] == "2024-11-05"
    assert json.loads(replies[3]["content"][0]["text"])["correction"] == [0, 0, 1, 0, 0]


def test_the_server_returns_none_and_can_run_again():
    out = subprocess.run([sys.executable, "-c", "import tarvex_decoder_v3 as t; "
                          "print(t.run_mcp_server(), t.run_mcp_server())"],
                         input=b"", capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"None None\n"


def test_a_pipelined_load_of_large_decodes_keeps_memory_bounded():
    # 24 matching decodes of a 10,000-qubit chain with about 5,000 defects, then 18 of a chain twice
    # as long, all sent at once (these once took the server past 18 GB): each is answered once,
    # decoded, refused as busy while others hold the memory, or refused as too large on a machine
    # of little memory, and the server's peak memory stays far below 2 GB. Some are decoded.
    import random
    rng = random.Random(7)
    lines = []
    for i, n in enumerate([10000] * 24 + [20000] * 18):
        checks = [[q, q + 1] for q in range(n - 1)]
        arguments = {"check_to_qubits": checks, "syndrome": [rng.randint(0, 1) for _ in checks]}
        lines.append(request(i, "tools/call", {"name": "decode_syndrome_blossom", "arguments": arguments}))
    proc = subprocess.Popen([sys.executable, "-c", SERVER_CODE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        proc.stdin.write(b"".join(lines))
        proc.stdin.flush()
        replies = [json.loads(proc.stdout.readline()) for _ in lines]
        proc.stdin.write(request("ping", "ping"))
        proc.stdin.flush()
        pong = json.loads(proc.stdout.readline())
        peak_kib = proc_status_kib(proc.pid, "VmHWM:")
    finally:
        proc.stdin.close()
        rest = proc.stdout.read()
        proc.wait(timeout=120)
    assert rest == b"" and proc.returncode == 0
    assert pong == {"jsonrpc": "2.0", "id": "ping", "result": {}}
    assert sorted(r["id"] for r in replies) == list(range(len(lines)))
    machine = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    for r in replies:
        if "error" in r and r["error"]["code"] == -32603:
            assert r["error"]["message"].startswith("Server is busy; "), r
        elif "error" in r and r["error"]["message"].startswith("Decode exceeded the tier timeout budget of 5s"):
            pass  # a decode slowed down by a loaded machine
        elif "error" in r:
            # Too large for this machine's limit (a quarter of its memory, at most 1 GiB) only on a
            # machine of little memory: the smaller chains' decodes need about 200 MB by estimate,
            # the larger ones' about 530 MB.
            assert r["error"]["message"].startswith("decode_syndrome_blossom: request too large ("), r
            assert machine < (4 << 30 if r["id"] >= 24 else 2 << 30), r
    assert any("result" in r for r in replies) or machine < 1 << 30
    assert peak_kib < 2 * 1024 * 1024, peak_kib


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_high_degree_graphs_are_answered_or_refused_within_the_memory_limit():
    # Codes where a qubit or a check has a very high degree: qubit 0 in every check of a star
    # makes a matching graph of every pair of checks, and a check sharing a qubit with every check
    # of a chain puts every qubit in three checks, so that decodes end in the elimination of the
    # whole code. Their estimates once missed both: the 8,000-check star took the server to
    # 1.5 GB, eight cached decoders of a 3,000-check star to 1.9 GB, and the batch and the
    # benchmark ran for minutes. Each is now answered or refused at once, within the limit that
    # decodes may hold (a quarter of the memory, at most 1 GiB) and a quarter more.
    import random
    rng = random.Random(3)
    limit = decode_limit()

    def star(n):
        return [[0, i + 1] for i in range(n)]

    def lit(n, k):
        s = [0] * n
        for c in rng.sample(range(n), k):
            s[c] = 1
        return s

    hub = [[q, q + 1] for q in range(50000)] + [list(range(50001))]
    calls = [("decode_syndrome_blossom", {"check_to_qubits": star(8000), "syndrome": lit(8000, 60)}, "too large")]
    calls += [("decode_syndrome", {"check_to_qubits": star(3000), "n_qubits": 3001 + i, "decoder_type": "blossom",
                                   "syndrome": lit(3000, 60)}, "decoded") for i in range(8)]
    calls += [("batch_decode_blossom", {"check_to_qubits": hub, "syndromes_flat": lit(50001, 4000) + lit(50001, 4000),
                                        "batch_size": 2}, "too large"),
              ("benchmark_decoder", {"check_to_qubits": star(3000), "n_samples": 50}, "too large")]
    proc = subprocess.Popen([sys.executable, "-c", SERVER_CODE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        for i, (tool, arguments, outcome) in enumerate(calls):
            proc.stdin.write(request(i, "tools/call", {"name": tool, "arguments": arguments}))
            proc.stdin.flush()
            reply = json.loads(proc.stdout.readline())
            if outcome == "decoded" and limit >= 512 << 20:
                assert json.loads(reply["result"]["content"][0]["text"])["faithful"], reply
            else:
                too_large = "request too large (about " if tool == "benchmark_decoder" else \
                    "request too large (its decode needs about "
                assert reply["error"]["message"].startswith(f"{tool}: {too_large}"), reply
            assert proc_status_kib(proc.pid, "VmHWM:") * 1024 < 1.25 * limit, (tool, i)
    finally:
        proc.stdin.close()
        proc.stdout.read()
        proc.wait(timeout=60)


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_pipelined_load_is_answered_exactly_once_with_flat_memory():
    proc = subprocess.Popen([sys.executable, "-c", SERVER_CODE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    window = min(2, os.cpu_count() or 1)  # never more in flight than the queue bound
    surface = [[0, 1, 5, 6], [2, 3, 7, 8], [6, 7, 11, 12], [8, 9, 13, 14], [10, 11, 15, 16], [12, 13, 17, 18],
               [16, 17, 21, 22], [18, 19, 23, 24], [1, 2], [3, 4], [21, 22], [23, 24]]
    syndrome = [1, 0, 1] + [0] * 9

    def call(i, name, arguments):
        return request(i, "tools/call", {"name": name, "arguments": arguments})

    kinds = [
        lambda i: request(i, "ping"),
        lambda i: request(i, "tools/list"),
        lambda i: call(i, "decode_syndrome", {"check_to_qubits": surface, "syndrome": syndrome}),
        lambda i: call(i, "decode_syndrome", {"check_to_qubits": [[0, 1]], "syndrome": [1, 3]}),
        lambda i: request(i, "tools/call", {"name": "missing_tool"}),
        lambda i: call(i, "recommend_decoder", {"distance": i}),
        lambda i: call(i, "decode_hyperedge", {"check_to_qubits": surface, "syndrome": syndrome}),
        lambda i: call(i, "decode_syndrome_blossom", {"check_to_qubits": surface, "syndrome": syndrome}),
        lambda i: call(i, "decode_syndrome_cascade", {"check_to_qubits": surface, "syndrome": syndrome}),
        lambda i: call(i, "batch_decode", {"check_to_qubits": surface, "syndromes_flat": syndrome * 4,
                                           "batch_size": 4, "decoder_type": "unionfind"}),
        lambda i: call(i, "batch_decode_blossom", {"check_to_qubits": surface, "syndromes_flat": syndrome * 2,
                                                   "batch_size": 2}),
        lambda i: call(i, "benchmark_decoder", {"check_to_qubits": surface, "n_samples": 3, "seed": i}),
        lambda i: call(i, "decode_syndrome", {"check_to_qubits": surface, "syndrome": syndrome,
                                              "decoder_type": "sparseblossom"}),
        lambda i: call(i, "get_backend_health", {}),
        lambda i: call(i, "clear_decoder_cache" if i % 100 == 13 else "get_server_env", {}),
        lambda i: call(i, "decode_syndrome", {"check_to_qubits": surface, "syndrome": syndrome,
                                              "decoder_type": "lookuptable"}),
    ]
    answered = {}

    def run(first, count):
        sent = received = 0
        while received < count:
            while sent < count and sent - received < window:
                i = first + sent
                proc.stdin.write(kinds[i % len(kinds)](i))
                sent += 1
            proc.stdin.flush()
            reply = json.loads(proc.stdout.readline())
            assert reply["id"] not in answered, reply
            answered[reply["id"]] = reply
            received += 1

    try:
        run(0, 3000)
        before = proc_status_kib(proc.pid, "VmRSS:")
        run(3000, 12000)
        after = proc_status_kib(proc.pid, "VmRSS:")
    finally:
        proc.stdin.close()
        rest = proc.stdout.read()
        proc.wait(timeout=60)
    assert rest == b""
    assert proc.returncode == 0
    assert sorted(answered) == list(range(15000))
    for i, reply in answered.items():
        kind = i % len(kinds)
        if kind == 3:
            assert reply["error"]["code"] == -32602
        elif kind == 4:
            assert reply["error"] == {"code": -32601, "message": "Unknown tool: missing_tool"}
        else:
            assert "result" in reply, reply
        if kind in (2, 6, 7, 8, 12, 15):
            decoded = json.loads(reply["result"]["content"][0]["text"])
            assert decoded["correction"][6] == 1 and decoded["correction_weight"] == 1, decoded
    assert after - before < 16 * 1024, (before, after)


# One processor, one worker ----------------------------------------------------------------------

class PinnedServer:
    """A server pinned to one processor (so with one worker), its answers read by a thread of their
    own: next_reply() waits at most `timeout` seconds."""

    def __init__(self):
        import queue
        import threading
        cpu = min(os.sched_getaffinity(0))
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER_CODE], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        self.replies = queue.Queue()

        def read():
            for line in self.proc.stdout:
                self.replies.put(json.loads(line))

        threading.Thread(target=read, daemon=True).start()

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def next_reply(self, timeout):
        import queue
        try:
            return self.replies.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no answer within {timeout} s") from None

    def close(self):
        # The benchmark that holds the worker would run for a minute or more: the server is ended.
        self.proc.kill()
        self.proc.wait(timeout=60)


def ler_benchmark_call(id_):
    return request(id_, "tools/call", {"name": "run_ler_benchmark", "arguments": {}})


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs processor affinity")
def test_a_ping_is_answered_at_once_while_the_only_worker_runs_a_long_benchmark():
    # The reader answers pings itself: one behind the logical-error-rate benchmark (a minute or
    # more on one processor) once waited for all of it. The best of five pings is taken, so that a
    # moment of a loaded machine does not decide; each must come within 10 s at all.
    import time
    server = PinnedServer()
    try:
        server.send(ler_benchmark_call(1) + request(2, "tools/call", SMALL_DECODE))
        times = []
        for k in range(5):
            start = time.monotonic()
            server.send(request(f"ping {k}", "ping"))
            reply = server.next_reply(timeout=10)
            times.append(time.monotonic() - start)
            assert reply == {"jsonrpc": "2.0", "id": f"ping {k}", "result": {}}, reply  # not the decodes' answers
    finally:
        server.close()
    assert min(times) < 0.1, times


def replies_behind_a_full_queue(lines):
    """The only worker runs the benchmark and 64 small decodes (ids 100 to 163) fill the queue;
    then `lines` and a ping with id "end": the replies up to the ping's (the reader answers in
    order)."""
    import time
    server = PinnedServer()
    try:
        server.send(ler_benchmark_call(1))
        time.sleep(0.3)  # the worker takes the benchmark; should it not have, one more decode is refused
        server.send(b"".join(request(100 + i, "tools/call", SMALL_DECODE) for i in range(64)) + lines
                    + request("end", "ping"))
        replies = []
        while not replies or replies[-1].get("id") != "end":
            replies.append(server.next_reply(timeout=30))
    finally:
        server.close()
    return replies


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs processor affinity")
def test_notifications_behind_a_full_queue_get_no_answer():
    # The only worker runs the benchmark and 64 small decodes fill the queue; notifications then get
    # no answer, neither "notifications/initialized" (taken by the reader) nor a tool call without
    # an id (refused), while a decode with an id is refused with its id. The ping after them marks
    # the end: the reader answers in order.
    replies = replies_behind_a_full_queue(request(None, "notifications/initialized") * 5
                                          + request(None, "tools/call", SMALL_DECODE) * 5
                                          + request(999, "tools/call", SMALL_DECODE))
    busy = {"code": -32603, "message": "Server is busy; request queue is full"}
    refused = [r["id"] for r in replies[:-1]]
    assert all(r.get("error") == busy for r in replies[:-1]), replies
    assert refused in ([999], [163, 999]), refused


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs processor affinity")
def test_lines_that_are_no_request_get_their_parse_error_behind_a_full_queue():
    # The only worker runs the benchmark and 64 small decodes fill the queue: a line that is no
    # request, short or long, is still answered as a parse error, not as a busy refusal.
    replies = replies_behind_a_full_queue(request(999, "tools/call", SMALL_DECODE) + b'{"id":5,"oops\n'
                                          + b'{"id":6,"pad":"' + b"x" * 70000 + b'" oops}\n')
    errors = [r["error"] for r in replies if r["id"] is None]
    assert [e["code"] for e in errors] == [-32700, -32700], replies
    assert errors[0]["message"].startswith("Parse error: control character"), errors
    assert errors[1]["message"] == "Parse error: expected `,` or `}` at line 1 column 70018", errors


def test_a_ping_behind_100_health_calls_is_answered_at_once():
    # get_backend_health reuses a recent GPU probe (the warm-up's): a ping written after 100 of them
    # once waited for 100 probes of the CUDA libraries. The best of three tries is taken.
    import time
    proc = subprocess.Popen([sys.executable, "-c", SERVER_CODE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    health = request(None, "tools/call", {"name": "get_backend_health", "arguments": {}})
    try:
        proc.stdin.write(request("up", "ping"))
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["id"] == "up"
        times = []
        for k in range(3):
            start = time.monotonic()
            proc.stdin.write(b"".join(health.replace(b'"method"', b'"id":%d,"method"' % i) for i in range(100))
                             + request(f"ping {k}", "ping"))
            proc.stdin.flush()
            while json.loads(proc.stdout.readline())["id"] != f"ping {k}":
                pass
            times.append(time.monotonic() - start)
    finally:
        proc.stdin.close()
        proc.stdout.read()
        proc.wait(timeout=60)
    assert min(times) < 0.1, times


# Stopping ----------------------------------------------------------------------------------------

INTERRUPTIBLE_SERVER_CODE = """import sys
import tarvex_decoder_v3 as t
try:
    t.run_mcp_server()
except KeyboardInterrupt:
    sys.stderr.write("KeyboardInterrupt\\n")
    sys.exit(130)
sys.stderr.write("returned\\n")
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs processor affinity")
def test_sigint_stops_the_server_within_seconds_while_decodes_run():
    # The only worker runs the logical-error-rate benchmark (a minute or more on one processor) and
    # decodes wait behind it. On SIGINT (Ctrl-C) the server reads no more, stops what is under way
    # or waiting and run_mcp_server raises KeyboardInterrupt: every request is answered once, the
    # stopped ones -32603 with their id, and the process exits within 5 s.
    import signal
    import time
    cpu = min(os.sched_getaffinity(0))

    def as_from_a_terminal():
        # One processor, and SIGINT at its default as in a terminal: a shell that starts a command
        # in the background (the test script's runs) leaves it ignored, and Python then installs
        # no handler of its own.
        os.sched_setaffinity(0, {cpu})
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTIBLE_SERVER_CODE], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=as_from_a_terminal)
    decode = {"name": "benchmark_decoder", "arguments": {"check_to_qubits": CODE, "n_samples": 1000}}
    try:
        proc.stdin.write(request("up", "ping"))
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["id"] == "up"
        proc.stdin.write(ler_benchmark_call(1) + b"".join(request(i, "tools/call", decode) for i in range(2, 10)))
        proc.stdin.flush()
        time.sleep(1.0)  # the worker is in the benchmark
        start = time.monotonic()
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=10)  # the answers are few: the pipes hold them
        except subprocess.TimeoutExpired:
            pytest.fail("the server still runs 10 s after SIGINT")
        elapsed = time.monotonic() - start
        out, err = proc.stdout.read(), proc.stderr.read()
    finally:
        proc.kill()
        proc.wait()
    replies = {}
    for line in out.decode().splitlines():
        reply = json.loads(line)
        assert reply["id"] not in replies, reply
        replies[reply["id"]] = reply
    assert sorted(replies) == list(range(1, 10)), replies
    assert replies[1]["error"] == {"code": -32603, "message": "Server is shutting down; the request was stopped"}
    assert (proc.returncode, err) == (130, b"KeyboardInterrupt\n"), (proc.returncode, err)
    assert elapsed < 5, elapsed


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_a_decode_past_its_reservation_is_stopped_and_gives_its_memory_back():
    # A ring of 10,000 checks [i, i + 1 mod N, N + i] and a hub check [N, ..., 2N - 1], one row of
    # 5,000 defects: every qubit lies in one or two checks, so no elimination is expected, yet the
    # hub puts every defect within two steps of every other and the matching's problem grows far
    # past the estimate the batch was admitted with. It once ran to its 50 s cap with the server at
    # 1.6 GB. The memory its work areas take is counted as they grow, and the batch is stopped once
    # it passes its reservation: answered with its id, the memory it reached and its reservation,
    # the server within the limit that decodes may hold (a quarter of the memory, at most 1 GiB)
    # and a quarter more. Its reservation is given back: the same request again is stopped the
    # same way, not refused as busy.
    import random
    import re
    rng = random.Random(1)
    n = 10_000
    checks = [[i, (i + 1) % n, n + i] for i in range(n)] + [list(range(n, 2 * n))]
    syndrome = [0] * len(checks)
    for c in rng.sample(range(len(checks)), 5000):
        syndrome[c] = 1
    call = {"name": "batch_decode_blossom",
            "arguments": {"check_to_qubits": checks, "syndromes_flat": syndrome, "batch_size": 1}}
    limit = decode_limit()
    proc = subprocess.Popen([sys.executable, "-c", SERVER_CODE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        replies = []
        for i in (1, 2):
            proc.stdin.write(request(i, "tools/call", call))
            proc.stdin.flush()
            replies.append(json.loads(proc.stdout.readline()))
        proc.stdin.write(request("ping", "ping"))
        proc.stdin.flush()
        pong = json.loads(proc.stdout.readline())
        peak = proc_status_kib(proc.pid, "VmHWM:") * 1024
    finally:
        proc.stdin.close()
        proc.stdout.read()
        proc.wait(timeout=120)
    assert pong == {"jsonrpc": "2.0", "id": "ping", "result": {}}
    for i, reply in zip((1, 2), replies):
        assert reply["id"] == i and reply["error"]["code"] == -32602, reply
        stopped = re.fullmatch(r"batch_decode_blossom: stopped at (\d+) MB: more memory than its (\d+) MB "
                               r"reservation, the estimate it was admitted with \(decodes may hold (\d+) MB in all\)",
                               reply["error"]["message"])
        assert stopped, reply
        reached, reserved, may_hold = map(int, stopped.groups())
        assert reserved < reached and may_hold == limit >> 20, reply
    assert peak < 1.25 * limit, peak


def proc_cpu_seconds(pid):
    """Processor time (user and system) of the process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.skipif(not os.path.exists("/proc/self/stat"), reason="needs /proc")
def test_a_decode_past_its_budget_stops_burning_processor_time_at_its_answer():
    # Checks [0, 1] repeated 300,000 times: both qubits lie in every check, and each belief-
    # propagation message of a qubit sums all but one of its 300,000 incoming ones, some 10^11
    # additions an iteration. The decode is answered at its 10 s budget and told to stop; it once
    # ran on for minutes after its answer. It stops within a second: from then on the server burns
    # no processor time, and it ends within seconds when its input does.
    n = 300_000
    call = {"name": "decode_syndrome",
            "arguments": {"check_to_qubits": [[0, 1]] * n, "syndrome": [0] * n, "decoder_type": "bposd"}}
    proc = subprocess.Popen([sys.executable, "-c", SERVER_CODE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        proc.stdin.write(request(1, "tools/call", call))
        proc.stdin.flush()
        reply = json.loads(proc.stdout.readline())
        time.sleep(1.0)
        settled = proc_cpu_seconds(proc.pid)
        time.sleep(1.0)
        burnt = proc_cpu_seconds(proc.pid) - settled
        proc.stdin.close()
        closed = time.monotonic()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        exit_after = time.monotonic() - closed
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert reply["id"] == 1 and reply["error"]["message"] == "Decode exceeded the tier timeout budget of 10s", reply
    assert burnt < 0.3, burnt
    assert proc.returncode == 0
    assert exit_after < 5, exit_after

@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or not os.path.exists("/proc/self/status"),
                    reason="needs processor affinity and /proc")
def test_resident_memory_holds_the_cache_share_and_is_given_back():
    # What the system sees of the server (its VmRSS above idle), on two processors. The decoder
    # cache filled past its share (half the decode memory limit) by matching decoders and then
    # graph-network decoders, whose decodes grow buffers of their own that stay with them, holds
    # within the share and a quarter (once uncounted: 40 of them took the server some 1,600 MB
    # above idle, against a share of 512 MB). Cleared, the server gives that memory back (once it
    # kept what the matching decoders had held). Filled again,
    # with large decodes kept in flight beside it (a batch on a wheel, a ring with a hub check,
    # stopped at its reservation; exact matching on a complete bipartite graph), it holds within
    # the limit and a quarter, plus the share (once some 2,000 MB).
    import random
    import threading
    import time
    rng = random.Random(11)
    limit = decode_limit()
    share = limit // 2

    def lit(n, k):
        s = [0] * n
        for c in rng.sample(range(n), k):
            s[c] = 1
        return s

    fill = []
    for family, n, count in [("blossom", 64000, 8), ("sparseblossom", 48000, 8), ("hybrid", 8000, 40)]:
        chain = [[q, q + 1] for q in range(n)]
        fill += [{"name": "decode_syndrome", "arguments": {"check_to_qubits": chain, "syndrome": lit(n, 10),
                                                           "decoder_type": family, "n_qubits": n + 1 + k}}
                 for k in range(count)]
    wheel = [[i, (i + 1) % 10000, 10000 + i] for i in range(10000)] + [list(range(10000, 20000))]
    bipartite = [[i * 5000 + j for j in range(5000)] for i in range(60)] + \
        [[i * 5000 + j for i in range(60)] for j in range(5000)]
    heavy = [{"name": "batch_decode_blossom", "arguments": {"check_to_qubits": wheel, "batch_size": 1,
                                                            "syndromes_flat": lit(10001, 5000)}},
             {"name": "decode_syndrome_blossom", "arguments": {"check_to_qubits": bipartite,
                                                               "syndrome": lit(5060, 3000)}}] * 3
    cpus = sorted(os.sched_getaffinity(0))[:2]
    proc = subprocess.Popen([sys.executable, "-c", SERVER_CODE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    peak = [0]
    watching = threading.Event()

    def watch():
        while not watching.is_set():
            peak[0] = max(peak[0], proc_status_kib(proc.pid, "VmRSS:"))
            time.sleep(0.02)

    def call(id_, params):
        proc.stdin.write(request(id_, "tools/call", params))
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())

    def above_idle():
        time.sleep(0.3)
        return proc_status_kib(proc.pid, "VmRSS:") * 1024 - idle

    try:
        assert call(0, {"name": "get_server_env", "arguments": {}})["id"] == 0
        time.sleep(0.5)
        idle = proc_status_kib(proc.pid, "VmRSS:") * 1024
        for i, params in enumerate(fill):
            assert "result" in call(i + 1, params)
        after_fill = above_idle()
        cleared = call(100, {"name": "clear_decoder_cache", "arguments": {}})
        assert json.loads(cleared["result"]["content"][0]["text"])["entries_cleared"] >= 2
        after_clear = above_idle()
        for i, params in enumerate(fill):
            call(200 + i, params)
        threading.Thread(target=watch, daemon=True).start()
        # The large decodes kept in flight for a while: each answered one is sent again.
        proc.stdin.write(b"".join(request(300 + i, "tools/call", params) for i, params in enumerate(heavy)))
        proc.stdin.flush()
        end, in_flight, sent = time.monotonic() + 8, len(heavy), len(heavy)
        while in_flight:
            reply = json.loads(proc.stdout.readline())
            assert "error" in reply or "result" in reply, reply
            if time.monotonic() < end:
                proc.stdin.write(request(300 + sent, "tools/call", heavy[sent % len(heavy)]))
                proc.stdin.flush()
                sent += 1
            else:
                in_flight -= 1
        with_decodes = peak[0] * 1024 - idle
    finally:
        watching.set()
        proc.stdin.close()
        proc.stdout.read()
        proc.wait(timeout=120)
    mb = {"after the fill": after_fill >> 20, "after clearing": after_clear >> 20,
          "with decodes": with_decodes >> 20}
    assert after_fill <= 1.25 * share, mb
    assert after_clear <= 0.25 * share, mb
    assert with_decodes <= 1.25 * limit + share, mb

def test_a_million_rows_of_a_short_chain_decode_within_their_reservation():
    # A million rows of a chain of 4 checks, one defect each: 5 MB of corrections and an answer of
    # some 80 MB beside them, decoded by the families whose decodes take the least memory, so that
    # the answer is nearly all the batch holds. Each decodes (every family batch_decode takes does
    # so at the tool level, src/server/decode_admission_test.cc).
    rows = 1_000_000
    flat = [0] * (4 * rows)
    for r in range(rows):
        flat[4 * r + r % 4] = 1
    flat_text = json.dumps(flat, separators=(",", ":"))
    families = ["unionfind", "fastunionfind", "lookuptable"]
    data = b"".join(
        ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"batch_decode","arguments":'
         '{"check_to_qubits":[[0,1],[1,2],[2,3],[3,4]],"batch_size":%d,"decoder_type":"%s","syndromes_flat":%s}}}\n'
         % (i, rows, family, flat_text)).encode() for i, family in enumerate(families))
    replies = {}
    for text in run_server(data):
        reply = json.loads(text)
        replies[reply["id"]] = reply
    for i, family in enumerate(families):
        assert "result" in replies[i], (family, replies[i].get("error"))
        result = json.loads(replies[i]["result"]["content"][0]["text"])
        assert len(result["corrections_flat"]) == 5 * rows and result["faithful"], family
        assert result["n_defects_total"] == rows, family


# What requests and answers hold -----------------------------------------------------------------

class MeasuredServer:
    """A server (on `cpus` processors when given) whose resident memory above what it holds once it has
    answered a ping is sampled every 50 ms; its answers are read on a thread of their own, only their
    heads looked at (an answer of 40 MB costs the client little)."""

    def __init__(self, cpus=None):
        import queue
        import threading
        pin = None
        if cpus is not None:
            allowed = sorted(os.sched_getaffinity(0))[:cpus]
            pin = lambda: os.sched_setaffinity(0, allowed)  # noqa: E731
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER_CODE], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, preexec_fn=pin)
        self.replies = queue.Queue()
        self.peak = 0
        self.done = threading.Event()

        def read():
            for line in self.proc.stdout:
                head = line[:300].decode("utf-8", "replace")
                error = json.loads(line)["error"]["message"] if '"error":' in head else None
                self.replies.put((head[len('{"jsonrpc":"2.0","id":'):].split(",", 1)[0], error, line))

        threading.Thread(target=read, daemon=True).start()
        self.send(request(0, "ping"))
        self.reply()
        time.sleep(0.5)
        self.idle = self.rss()

        def watch():
            while not self.done.is_set():
                self.peak = max(self.peak, self.rss() - self.idle)
                time.sleep(0.05)

        threading.Thread(target=watch, daemon=True).start()

    def rss(self):
        try:
            return proc_status_kib(self.proc.pid, "VmRSS:") * 1024
        except (OSError, AssertionError):
            return 0

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def reply(self, timeout=300):
        return self.replies.get(timeout=timeout)

    def close(self):
        self.done.set()
        self.proc.stdin.close()
        self.proc.wait(timeout=120)


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_large_batches_at_once_hold_within_the_limit_and_a_quarter():
    # Eight batches of a million rows of a chain of 4 checks (an 8 MB line each), then eight of 100
    # rows with n_qubits 100,000 (10^7 correction values each), written at once. A line was read
    # into a tree of one node per value (some 230 MB for 8 MB) and a batch's answer into a tree and
    # text beside it, none of it counted: the first eight took the server some 2,100 MB above idle,
    # the second some 1,900, against a promise of the limit and a quarter (1,280 MB for 1 GiB).
    # Every batch is decoded or refused as busy.
    limit = decode_limit()
    million = chain_rows_text(1_000_000)
    server = MeasuredServer()
    peaks = []
    try:
        for lines in ([batch_call(i, 1_000_000, million, "unionfind") for i in range(8)],
                      [batch_call(i, 100, chain_rows_text(100), n_qubits=100_000) for i in range(8)]):
            server.peak = 0
            server.send(b"".join(lines))
            for _ in lines:
                _, error, _ = server.reply()
                assert error is None or error.startswith("Server is busy; "), error
            peaks.append(server.peak)
    finally:
        server.close()
    assert max(peaks) <= 1.25 * limit, [p >> 20 for p in peaks]


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or not os.path.exists("/proc/self/status"),
                    reason="needs processor affinity and /proc")
def test_refused_and_lone_batch_lines_hold_about_their_bytes():
    # Eight 8 MB batch lines written at once, refused after reading (batch_decode takes no
    # hybrid): once some 1,100 MB above idle, now about their bytes (at most 200 MB together). One
    # million-row batch alone on two processors: once some 310 MB, now at most 200 (its corrections,
    # 5 MB, and its answer, 40 MB, beside its line).
    million = chain_rows_text(1_000_000)
    server = MeasuredServer()
    try:
        server.send(b"".join(batch_call(i, 1_000_000, million, "hybrid") for i in range(8)))
        for _ in range(8):
            _, error, _ = server.reply()
            assert error.startswith("batch_decode is not supported for decoder_type 'hybrid'"), error
        refused = server.peak
    finally:
        server.close()
    server = MeasuredServer(cpus=2)
    try:
        server.send(batch_call(1, 1_000_000, million, "unionfind"))
        _, error, line = server.reply()
        assert error is None, error
        assert json.loads(json.loads(line)["result"]["content"][0]["text"])["n_defects_total"] == 1_000_000
        alone = server.peak
    finally:
        server.close()
    mb = {"eight refused": refused >> 20, "one alone": alone >> 20}
    assert refused <= 200 << 20 and alone <= 200 << 20, mb


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_a_full_cache_beside_heavy_batches_and_decodes_then_cleared_gives_its_memory_back():
    # The decoder cache filled past its share (half the limit) by large decoders, then heavy
    # batches and single decodes kept in flight for a while (each answered one sent again): within
    # the limit and a quarter plus the share (1,792 MB for 1 GiB; once some 2,400). Then drained and
    # cleared: 5 s later at most a quarter of the share (128 MB; once some 230 to 310: what large
    # requests, answers and decodes had freed stayed in the allocator's arenas of the threads that
    # made them).
    limit = decode_limit()
    share = limit // 2

    def lit(n, every):
        return [1 if c % every == every // 2 else 0 for c in range(n)]

    def call(params):
        text = json.dumps(params, separators=(",", ":"))
        return lambda id_: ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":%s}\n' % (id_, text)).encode()

    fill = [call({"name": "decode_syndrome", "arguments": {
        "check_to_qubits": [[q, q + 1] for q in range(n)], "syndrome": lit(n, n // 10), "decoder_type": family,
        "n_qubits": n + 1 + k}}) for family, n in [("blossom", 64000), ("sparseblossom", 48000), ("unionfind", 96000)]
        for k in range(8)]
    million = chain_rows_text(1_000_000)
    wide = chain_rows_text(100)
    wheel = [[i, (i + 1) % 10000, 10000 + i] for i in range(10000)] + [list(range(10000, 20000))]
    heavy = [lambda i: batch_call(i, 1_000_000, million, "unionfind"),
             lambda i: batch_call(i, 100, wide, n_qubits=100_000)] * 2
    heavy += [call({"name": "batch_decode_blossom", "arguments": {"check_to_qubits": wheel, "batch_size": 1,
                                                                  "syndromes_flat": lit(10001, 2)}}),
              call({"name": "decode_syndrome", "arguments": {
                  "check_to_qubits": [[q, q + 1] for q in range(50000)] + [list(range(50001))],
                  "syndrome": lit(50001, 50), "decoder_type": "sparseblossom"}})] * 2
    server = MeasuredServer()
    try:
        for i, line in enumerate(fill):
            server.send(line(i))
            _, error, _ = server.reply()
            assert error is None, error
        in_flight, next_id, end = {}, 100, time.monotonic() + 8
        for line in heavy:
            next_id += 1
            in_flight[str(next_id)] = line
            server.send(line(next_id))
        while in_flight:
            id_, error, _ = server.reply()
            line = in_flight.pop(id_)
            if time.monotonic() < end:
                next_id += 1
                in_flight[str(next_id)] = line
                server.send(line(next_id))
        with_decodes = server.peak
        server.send(request(1, "tools/call", {"name": "clear_decoder_cache", "arguments": {}}))
        server.reply()
        time.sleep(5)
        after_clear = server.rss() - server.idle
    finally:
        server.close()
    mb = {"with decodes": with_decodes >> 20, "5 s after clearing": after_clear >> 20}
    assert with_decodes <= 1.25 * limit + share and after_clear <= share // 4, mb
