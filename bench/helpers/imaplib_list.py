#!/usr/bin/env python3
"""The floor of a mail listing page: Python's imaplib, logged in once over STARTTLS, sends
EXAMINE, UID SEARCH ALL and then UID FETCH of the newest UIDs with the listing's own item
list, in `batches` commands of 50 (one command of `limit` UIDs when `batches` is 1), `count`
times. Prints the mean of one page in nanoseconds."""
import imaplib
import ssl
import sys
import time

host, port, user, password, cafile, folder, count, limit = sys.argv[1:9]
batches = int(sys.argv[9]) if len(sys.argv) > 9 else 1
count, limit = int(count), int(limit)
imap = imaplib.IMAP4(host, int(port))
imap.starttls(ssl.create_default_context(cafile=cafile))
imap.login(user, password)
items = "(UID FLAGS INTERNALDATE BODYSTRUCTURE BODY.PEEK[HEADER]<0.16384>)"


def page():
    status, _ = imap.select(folder, readonly=True)
    assert status == "OK"
    status, found = imap.uid("SEARCH", "ALL")
    assert status == "OK"
    uids = sorted({int(u) for u in found[0].split()}, reverse=True)
    sets = [uids[:limit]] if batches == 1 else [uids[i * 50:(i + 1) * 50] for i in range(batches)]
    for batch in sets:
        status, fetched = imap.uid("FETCH", ",".join(map(str, batch)), items)
        assert status == "OK" and len([f for f in fetched if isinstance(f, tuple)]) == len(batch)


for _ in range(20):
    page()
started = time.perf_counter_ns()
for _ in range(count):
    page()
print((time.perf_counter_ns() - started) / count)
imap.logout()
