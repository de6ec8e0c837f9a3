#!/usr/bin/env python3
"""Writes a log file of about MB megabytes as Load Files reads it (a JSON list
of records), for the end-to-end benchmark's load stage.

  make_log_file.py PATH MB

Prints the number of records. The records are shaped like the stream's: short
texts that repeat, messages of varied length, some with non-ASCII text and
several lines.
"""
import json
import sys

path, megabytes = sys.argv[1], float(sys.argv[2])
levels = ["Info", "Debug", "Warn", "Error", "Notice"]
filler = "request handled in 12 ms; user=42 items=[1,2,3] path=/api/v1/items?page=2 "
target = int(megabytes * 1000 * 1000)
written = 0
records = 0
with open(path, "w", encoding="utf-8") as out:
    out.write("[")
    parts = []
    while written < target:
        i = records
        data = filler[: 20 + (i * 37) % len(filler)]
        if i % 7 == 0:
            data += "\n\tat <frame> & 주문 처리"
        if i % 50 == 0:
            data += "x" * 600
        record = {"level": levels[i % 5], "jobId": f"job-{i % 12}", "serviceName": "order-service",
                  "time": "2023-03-03 14:05:09", "functionName": "handle", "data": data}
        text = ("," if records else "") + json.dumps(record, ensure_ascii=False)
        parts.append(text)
        written += len(text.encode("utf-8"))
        records += 1
        if len(parts) >= 10000:
            out.write("".join(parts))
            parts = []
    out.write("".join(parts))
    out.write("]")
print(records)
