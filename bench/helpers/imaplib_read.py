#!/usr/bin/env python3
"""The floor of reading one message: Python's imaplib, for each of `count` reads, connects,
upgrades with STARTTLS, logs in, opens the folder for writing (SELECT), fetches the whole
message with the read's own item, marks it seen and drops the connection, as one read of
"email_read" does. Prints the mean of one read in nanoseconds."""
import imaplib
import ssl
import sys
import time

host, port, user, password, cafile, folder, uid, size, count = sys.argv[1:10]
count = int(count)
context = ssl.create_default_context(cafile=cafile)
item = "(UID BODY.PEEK[]<0.%s>)" % size


def read():
    imap = imaplib.IMAP4(host, int(port))
    imap.starttls(context)
    imap.login(user, password)
    status, _ = imap.select(folder)
    assert status == "OK"
    status, fetched = imap.uid("FETCH", uid, item)
    assert status == "OK"
    raw = [f for f in fetched if isinstance(f, tuple)][0][1]
    assert len(raw) > 10 * 1024 * 1024 - 4096
    status, _ = imap.uid("STORE", uid, "+FLAGS.SILENT", "(\\Seen)")
    assert status == "OK"
    imap.shutdown()


for _ in range(3):
    read()
started = time.perf_counter_ns()
for _ in range(count):
    read()
print((time.perf_counter_ns() - started) / count)
