#!/usr/bin/env python3
"""A stand-in for the Copilot command-line agent in server mode.

Usage: fake_copilot_cli.py STATE_DIR --server --stdio --no-auto-update

Speaks JSON-RPC 2.0 with Content-Length framing on its standard streams. STATE_DIR holds
scenario.json (what to answer) and receives log.jsonl (the command line, then every
message received, one JSON object per line).

scenario.json keys: protocolVersion (4; null: none reported), silent (false: true never
answers the handshake), signedIn (false),
login ("octocat"), statusLogin (the login a signed-out "auth.getStatus" still reports;
none), models (["gpt-4.1"]), modelsMode ("ok" | "error").

Device-code sign-in: userCode ("ABCD-1234"), verificationUri (GitHub's device page),
expiresIn (900), consentRequired (false: the completing "account.authenticate.advance"
first asks for plaintext consent), completeMode ("ok" | "never" | "error" | "failed"),
completedAccount (the account the completion reports). users and accounts replace the
answers of "account.getAllUsers" and "account.list" (one entry each for the login).

Sessions (model requests), one script per session created, counted across processes in
STATE_DIR/sessions: rounds, a list whose entry N is what session N answers (the last entry
serves every later session). An entry holds:
  events: what follows "session.sendMessages", in order; each is an event object
    ({type, data[, agentId]}) sent as a "session.event" notification, or a step:
    {"die": true} ends the process, {"sleep": S} waits S seconds, {"ask": true} sends
    the client a "permission.request" (the older protocol) and logs its answer,
    {"askEvent": true} announces a "permission.requested" event (the newer protocol) and
    holds back every later step until the client answers it with
    "session.permissions.handlePendingPermissionRequest" (at most 5 s, then the process
    ends, as an agent waiting for ever would hold the turn).
  switchedModel: the modelId "session.model.switchTo" answers (the requested one).
  policy: what "session.managedSettings.get" answers ({"failClosed": false,
    "managedKeys": []}).
  fail: a method name answered with an error.
  die: a method name at which the process ends without answering.
The first line of log.jsonl also holds the working directory and the environment.
"""
import json
import os
import sys
import threading
import time


def main():
    state = sys.argv[1]
    with open(os.path.join(state, "scenario.json")) as f:
        scenario = json.load(f)
    log = open(os.path.join(state, "log.jsonl"), "a", buffering=1)
    log.write(json.dumps({"argv": sys.argv[2:], "pid": os.getpid(), "cwd": os.getcwd(), "cwdEntries": os.listdir("."),
                          "env": dict(os.environ)}) + "\n")
    out = sys.stdout.buffer
    inp = sys.stdin.buffer
    write_lock = threading.Lock()
    cancelled = threading.Event()

    def send(message):
        body = json.dumps(message).encode()
        with write_lock:
            out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
            out.flush()

    next_id = [1000]
    session = {}

    def round_script():
        rounds = scenario.get("rounds") or [{}]
        return rounds[min(session["index"], len(rounds) - 1)]

    def notify_event(event):
        send({"jsonrpc": "2.0", "method": "session.event",
              "params": {"sessionId": session["id"], "event": event}})

    def run_events():
        for step in round_script().get("events", []):
            if step.get("die"):
                os._exit(3)
            if "sleep" in step:
                time.sleep(step["sleep"])
                continue
            if step.get("ask"):
                next_id[0] += 1
                send({"jsonrpc": "2.0", "id": next_id[0], "method": "permission.request",
                      "params": {"sessionId": session["id"], "permissionRequest": {"kind": "shell"}}})
                continue
            if step.get("askEvent"):
                answered.clear()
                notify_event({"type": "permission.requested",
                              "data": {"requestId": "perm-1", "permissionRequest": {"kind": "shell"}}})
                if not answered.wait(5):
                    os._exit(5)
                continue
            notify_event(step)

    answered = threading.Event()

    def reply(mid, result=None, error=None):
        message = {"jsonrpc": "2.0", "id": mid}
        if error is not None:
            message["error"] = {"code": -32000, "message": error}
        else:
            message["result"] = result
        send(message)

    login = scenario.get("login", "octocat")
    completed_account = scenario.get("completedAccount", {
        "accountId": "acct-1", "login": login, "host": "https://github.com", "supportsInference": True})
    flow = {"advanced": 0}

    def complete(mid, params):
        mode = scenario.get("completeMode", "ok")
        if scenario.get("consentRequired") and not params.get("allowPlaintext"):
            reply(mid, {"kind": "plaintext-consent-required"})
            return
        if mode == "never":
            cancelled.wait()
            return
        if mode == "error":
            reply(mid, error="device code expired")
            return
        if mode == "failed":
            reply(mid, {"kind": "failed"})
            return
        reply(mid, {"kind": "completed", "account": completed_account})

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
        if method is None:
            continue  # an answer to a request of ours, already logged
        if session and method == round_script().get("die"):
            os._exit(4)
        if session and method == round_script().get("fail"):
            reply(mid, error="refused")
            continue
        if method == "ping" and scenario.get("silent"):
            continue
        if method == "ping":
            version = scenario.get("protocolVersion", 4)
            reply(mid, {"message": "pong"} if version is None else {"protocolVersion": version})
        elif method == "auth.getStatus":
            signed = bool(scenario.get("signedIn"))
            reply(mid, {"isAuthenticated": signed, "authType": "user", "host": "https://github.com",
                        "login": scenario.get("login", "octocat") if signed else scenario.get("statusLogin"),
                        "statusMessage": None})
        elif method == "session.create":
            counter = os.path.join(state, "sessions")
            index = int(open(counter).read()) if os.path.exists(counter) else 0
            open(counter, "w").write(str(index + 1))
            session["id"] = "session-%d" % (index + 1)
            session["index"] = index
            if method == round_script().get("die"):
                os._exit(4)
            if method == round_script().get("fail"):
                reply(mid, error="refused")
                continue
            reply(mid, {"sessionId": session["id"], "workspacePath": None})
        elif method == "session.model.switchTo":
            params = message.get("params", {})
            reply(mid, {"modelId": round_script().get("switchedModel", params.get("modelId"))})
        elif method == "session.managedSettings.get":
            reply(mid, round_script().get("policy", {"failClosed": False, "managedKeys": []}))
        elif method == "session.sendMessages":
            reply(mid, {})
            threading.Thread(target=run_events, daemon=True).start()
        elif method == "session.permissions.handlePendingPermissionRequest":
            reply(mid, {"success": True})
            answered.set()
        elif method in ("session.account.setActive", "session.history.importConversation",
                        "session.abort", "session.delete"):
            reply(mid, {})
        elif method == "account.authenticate.begin":
            reply(mid, {"flowId": "flow-1"})
        elif method == "account.authenticate.advance":
            flow["advanced"] += 1
            if flow["advanced"] == 1:
                reply(mid, {"kind": "device-code",
                            "verificationUri": scenario.get("verificationUri", "https://github.com/login/device"),
                            "userCode": scenario.get("userCode", "ABCD-1234"),
                            "expiresIn": scenario.get("expiresIn", 900)})
            else:
                threading.Thread(target=complete, args=(mid, message.get("params", {})), daemon=True).start()
        elif method == "account.getAllUsers":
            reply(mid, scenario.get("users", [{"authInfo": {"login": login, "host": "https://github.com",
                                                            "envVar": None}, "selectionId": "sel-1"}]))
        elif method == "account.list":
            reply(mid, scenario.get("accounts", [{"accountId": "acct-1", "login": login,
                                                  "supportsInference": True}]))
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
