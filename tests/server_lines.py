"""What the tests that drive the tool server over plain pipes share: the code that runs it, request
lines, large batch lines of a chain of 4 checks, and the server's memory as the system sees it."""
import json
import os

SERVER_CODE = "import tarvex_decoder_v3 as t; t.run_mcp_server()"


def request(id_, method, params=None):
    msg = {"jsonrpc": "2.0", "method": method}
    if id_ is not None:
        msg["id"] = id_
    if params is not None:
        msg["params"] = params
    return (json.dumps(msg) + "\n").encode()


CHAIN4_ROWS = ("1,0,0,0", "0,1,0,0", "0,0,1,0", "0,0,0,1")


def chain_rows_text(rows):
    """syndromes_flat of `rows` rows of a chain of 4 checks, one defect a row (8 MB of JSON for a million)."""
    return "[" + ",".join(CHAIN4_ROWS[r % 4] for r in range(rows)) + "]"


def batch_call(id_, rows, flat_text, decoder_type=None, n_qubits=None):
    extra = (f',"decoder_type":"{decoder_type}"' if decoder_type else "") + \
        (f',"n_qubits":{n_qubits}' if n_qubits else "")
    return ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"batch_decode","arguments":'
            '{"check_to_qubits":[[0,1],[1,2],[2,3],[3,4]],"batch_size":%d%s,"syndromes_flat":%s}}}\n'
            % (id_, rows, extra, flat_text)).encode()


def proc_status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    raise AssertionError(f"no {key}")


def decode_limit():
    """The decode memory limit of this machine: a quarter of its memory, at most 1 GiB."""
    return min(1 << 30, os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 4)
