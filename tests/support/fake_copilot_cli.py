#!/usr/bin/env python3
"""A stand-in for the Copilot command-line agent in server mode.

Usage: fake_copilot_cli.py STATE_DIR --server --stdio --no-auto-update

Speaks JSON-RPC 2.0 with Content-Length framing on its standard streams. STATE_DIR holds
scenario.json (what to answer) and receives log.jsonl (the command line, then every
message received, one JSON object per line).

scenario.json keys: protocolVersion (2), signedIn (false), canUseModels (true),
login ("octocat"), userCode ("ABCD-1234"), models (["gpt-4.1"]), completeMode
("ok" | "never" | "error"), modelsMode ("ok" | "error").
"""
import json
import os
import sys
import threading


def main():
    state = sys.argv[1]
    with open(os.path.join(state, "scenario.json")) as f:
        scenario = json.load(f)
    log = open(os.path.join(state, "log.jsonl"), "a", buffering=1)
    log.write(json.dumps({"argv": sys.argv[2:]}) + "\n")
    out = sys.stdout.buffer
    inp = sys.stdin.buffer
    write_lock = threading.Lock()
    cancelled = threading.Event()

    def send(message):
        body = json.dumps(message).encode()
        with write_lock:
            out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
            out.flush()

    def reply(mid, result=None, error=None):
        message = {"jsonrpc": "2.0", "id": mid}
        if error is not None:
            message["error"] = {"code": -32000, "message": error}
        else:
            message["result"] = result
        send(message)

    account = {"id": "acct-1", "host": "https://github.com", "login": scenario.get("login", "octocat")}

    def complete(mid):
        mode = scenario.get("completeMode", "ok")
        if mode == "never":
            cancelled.wait()
            return
        if mode == "error":
            reply(mid, error="device code expired")
            return
        reply(mid, {"account": account})

    while True:
        length = None
        while True:
            line = inp.readline()
            if not line:
                return
            line = line.strip()
            if not line:
                break
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        message = json.loads(inp.read(length))
        log.write(json.dumps(message) + "\n")
        method = message.get("method")
        mid = message.get("id")
        if method == "ping":
            reply(mid, {"protocolVersion": scenario.get("protocolVersion", 2)})
        elif method == "account.getStatus":
            if scenario.get("signedIn"):
                reply(mid, {"account": account, "canUseModels": scenario.get("canUseModels", True)})
            else:
                reply(mid, {"account": None, "canUseModels": False})
        elif method == "account.authenticate":
            reply(mid, {"userCode": scenario.get("userCode", "ABCD-1234"),
                        "verificationUri": "https://github.com/login/device"})
        elif method == "account.authenticate.complete":
            threading.Thread(target=complete, args=(mid,), daemon=True).start()
        elif method == "account.authenticate.cancel":
            cancelled.set()
            if mid is not None:
                reply(mid, {})
        elif method == "models.list":
            if scenario.get("modelsMode", "ok") == "error":
                reply(mid, error="not entitled")
            else:
                reply(mid, {"models": [{"id": m} for m in scenario.get("models", ["gpt-4.1"])]})
        elif mid is not None:
            reply(mid, error="unknown method")


if __name__ == "__main__":
    main()
