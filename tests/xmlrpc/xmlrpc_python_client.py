"""Calls a tarvex XML-RPC server with Python's standard client and prints
what came back as one JSON document, for xmlrpc_test.cpp to compare.

Usage: xmlrpc_python_client.py PORT TOKEN
"""
import json
import sys
import xmlrpc.client


def main():
    port, token = sys.argv[1], sys.argv[2]
    proxy = xmlrpc.client.ServerProxy(f"http://tester:{token}@127.0.0.1:{port}", allow_none=True)
    out = {}
    out["methods"] = sorted(proxy.system.listMethods())
    out["echo"] = proxy.echo({"name": "r1", "ports": [1, None, 2.5, "eth0"], "up": True, "empty": {}})
    out["nothing"] = proxy.nothing()
    # Characters beyond the Basic Multilingual Plane, in a member name and in
    # a value, and the floats that are not finite, both ways.
    out["astral"] = proxy.echo({"notes-\U0001F680": "launch \U0001F680"})
    many = proxy.many(50000)  # streamed by the server, without a length
    out["many"] = [len(many), many[-1]]
    out["floats"] = [repr(x) for x in proxy.echo([float("nan"), float("inf"), float("-inf")])]
    out["big"] = proxy.big_int()
    out["decoded"] = proxy.describe(xmlrpc.client.DateTime("20240102T03:04:05"), xmlrpc.client.Binary(b"hi\x00"))
    try:
        getattr(proxy, "raise")("KeyError", "'missing'")
    except xmlrpc.client.Fault as fault:
        out["fault"] = [fault.faultCode, fault.faultString]
    wrong = xmlrpc.client.ServerProxy(f"http://tester:wrong-{token}@127.0.0.1:{port}", allow_none=True)
    try:
        wrong.echo(1)
    except xmlrpc.client.ProtocolError as error:
        out["wrong_token"] = error.errcode
    # Refused before its body was read, a large request still gets its answer
    # (the server drains the body instead of resetting the connection).
    try:
        wrong.echo("x" * (8 * 1024 * 1024))
    except xmlrpc.client.ProtocolError as error:
        out["wrong_token_large"] = error.errcode
    except OSError as error:
        out["wrong_token_large"] = type(error).__name__
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main()
