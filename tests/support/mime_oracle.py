# Reads one RFC 5322 message with Python's own email package and prints what a test checks
# as JSON: the top headers as parsed, and every part with its type, disposition, file name
# and decoded content. A second opinion on what our MIME builder wrote.
import email, email.policy, json, sys

raw = open(sys.argv[1], "rb").read()
message = email.message_from_bytes(raw, policy=email.policy.default)
headers = {}
for name in ("From", "To", "Cc", "Bcc", "Subject", "Message-ID", "In-Reply-To", "References", "Date",
             "MIME-Version"):
    value = message.get(name)
    if value is not None:
        headers[name] = str(value)
parts = []
for part in message.walk():
    entry = {"type": part.get_content_type(), "multipart": part.is_multipart()}
    if not part.is_multipart():
        entry["disposition"] = part.get_content_disposition()
        entry["filename"] = part.get_filename()
        entry["charset"] = part.get_content_charset()
        payload = part.get_payload(decode=True) or b""
        entry["content"] = payload.decode("utf-8", "surrogateescape")
    parts.append(entry)
defects = [type(d).__name__ for d in message.defects]
bare_lf = any(raw[i:i + 1] == b"\n" and (i == 0 or raw[i - 1:i] != b"\r") for i in range(len(raw)))
print(json.dumps({"headers": headers, "parts": parts, "defects": defects, "bare_lf": bare_lf}))
