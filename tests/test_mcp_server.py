"""The tool server end to end: through the official MCP Python SDK's stdio client, and over
plain pipes for what the SDK hides (key order, unanswered notifications, the line limit, load)."""

import json
import os
import subprocess
import sys

import anyio
import pytest

import tarvex_decoder_v3 as t

SERVER_CODE = "import tarvex_decoder_v3 as t; t.run_mcp_server()"

TOOL_NAMES = [
    "decode_syndrome", "batch_decode", "decode_hyperedge", "decode_syndrome_blossom", "batch_decode_blossom",
    "decode_syndrome_cascade", "benchmark_decoder", "run_ler_benchmark", "get_decoder_info",
    "get_backend_health", "clear_decoder_cache", "get_server_env", "recommend_decoder",
]


def test_run_mcp_server_is_a_plain_function():
    assert t.run_mcp_server.__text_signature__ == "()"
    assert "run_mcp_server" in t.__all__


# The SDK's client -----------------------------------------------------------------------------

def test_sdk_client_initialises_lists_tools_and_sees_argument_errors():
    from mcp import ClientSession, McpError
    from mcp.client.stdio import StdioServerParameters, stdio_client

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

                errors = {}
                for name, arguments in [
                    ("no_such_tool", {}),
                    ("decode_syndrome", {"check_to_qubits": "x", "syndrome": [1]}),
                    ("decode_syndrome", {"check_to_qubits": [[0, 1]], "syndrome": [1, 0]}),
                    ("batch_decode", {"check_to_qubits": [[0]], "syndromes_flat": [0], "batch_size": 0}),
                    ("decode_hyperedge", {"check_to_qubits": [[0]], "syndrome": [1], "decoder_type": "nope"}),
                ]:
                    try:
                        await session.call_tool(name, arguments)
                        errors[name + str(len(errors))] = None
                    except McpError as e:
                        errors[name + str(len(errors))] = (e.error.code, e.error.message)
                seen["errors"] = errors

                result = await session.call_tool("recommend_decoder", {"code_family": "qLDPC"})
                seen["recommend"] = json.loads(result.content[0].text)
                info = await session.call_tool("get_decoder_info", {})
                seen["info"] = json.loads(info.content[0].text)

    anyio.run(session_run)
    assert seen["protocol"] == "2024-11-05"
    assert seen["server"] == ("tarvex-decoder-v3", "1.0.0")
    assert seen["tools_capability"]
    assert seen["tools"] == TOOL_NAMES
    assert seen["batch_required"] == ["check_to_qubits", "syndromes_flat", "batch_size"]
    assert list(seen["errors"].values()) == [
        (-32601, "Unknown tool: no_such_tool"),
        (-32602, "decode_syndrome: missing check_to_qubits"),
        (-32602, "Invalid params: syndrome length 2 != n_checks 1"),
        (-32602, "batch_decode: batch_size must be in 1..=1000000"),
        (-32602, "Invalid params: Unknown decoder_type 'nope'. Valid: [\"unionfind\", \"fastunionfind\", "
                 "\"blossom\", \"sparseblossom\", \"bposd\", \"cascade\", \"hybrid\", \"lookuptable\", "
                 "\"slidingwindow\", \"streaming\", \"auto\", \"batchdecoder\", \"cpubatchdecoder\", "
                 "\"cudabatchdecoder\", \"openclbatchdecoder\", \"neuralpredecoder\", \"gnnpredecoder\", "
                 "\"beliefmatching\"]"),
    ]
    assert seen["recommend"]["recommended_decoder"] == "BPOSD"
    assert seen["info"]["version"] == "1.0.0"


# Plain pipes ----------------------------------------------------------------------------------

def run_server(data, timeout=120):
    """The server's whole output for the whole input `data` (bytes), as a list of lines."""
    out = subprocess.run([sys.executable, "-c", SERVER_CODE], input=data, capture_output=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    assert out.stderr == b""
    assert out.stdout.endswith(b"\n") or out.stdout == b""
    return out.stdout.decode("utf-8").splitlines()


def request(id_, method, params=None):
    msg = {"jsonrpc": "2.0", "method": method}
    if id_ is not None:
        msg["id"] = id_
    if params is not None:
        msg["params"] = params
    return (json.dumps(msg) + "\n").encode()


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


def test_invalid_utf8_is_replaced_and_blank_lines_are_dropped():
    lines = run_server(b'{"jsonrpc":"2.0","id":3,"method":"x\xff\xfey"}\n \t\r\n\n')
    assert lines == ['{"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: x\ufffd\ufffdy"}}']


def test_the_server_returns_none_and_can_run_again():
    out = subprocess.run([sys.executable, "-c", "import tarvex_decoder_v3 as t; "
                          "print(t.run_mcp_server(), t.run_mcp_server())"],
                         input=b"", capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"None None\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_pipelined_load_is_answered_exactly_once_with_flat_memory():
    proc = subprocess.Popen([sys.executable, "-c", SERVER_CODE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    window = min(2, os.cpu_count() or 1)  # never more in flight than the queue bound
    kinds = [
        lambda i: request(i, "ping"),
        lambda i: request(i, "tools/list"),
        lambda i: request(i, "tools/call", {"name": "decode_syndrome",
                                            "arguments": {"check_to_qubits": [[0, 1]], "syndrome": [1, 3]}}),
        lambda i: request(i, "tools/call", {"name": "missing_tool"}),
        lambda i: request(i, "tools/call", {"name": "recommend_decoder", "arguments": {"distance": i}}),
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
        before = rss_kib(proc.pid)
        run(3000, 12000)
        after = rss_kib(proc.pid)
    finally:
        proc.stdin.close()
        rest = proc.stdout.read()
        proc.wait(timeout=60)
    assert rest == b""
    assert proc.returncode == 0
    assert sorted(answered) == list(range(15000))
    assert answered[2]["error"]["code"] == -32602
    assert answered[3]["error"] == {"code": -32601, "message": "Unknown tool: missing_tool"}
    assert after - before < 16 * 1024, (before, after)
