#!/usr/bin/env python3
"""Reads a testbed from a live XML-RPC server with Python's standard client,
as a reference for xmlrpc_testbed_bench, and prints the median time of one
call in seconds.

Usage: xmlrpc_python_read.py PORT TOKEN RUNS
"""
import statistics
import sys
import time
import xmlrpc.client


def main():
    port, token, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    times = []
    for _ in range(runs):
        proxy = xmlrpc.client.ServerProxy(f"http://bench:{token}@127.0.0.1:{port}", allow_none=True)
        start = time.perf_counter()
        testbed = proxy.testbed_config()
        times.append(time.perf_counter() - start)
        if not isinstance(testbed, dict) or not testbed:
            sys.exit("no testbed came back")
        del testbed  # freed outside the timed part, as the C++ readers are
    print(statistics.median(times), flush=True)


if __name__ == "__main__":
    main()
