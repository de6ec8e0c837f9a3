#!/usr/bin/env python3
"""Writes a large log file as the program saves one: a compact JSON array of
records whose keys come in the saved order, ASCII text, about one record in
twenty of several lines.

  save_file.py OUT MEGABYTES [--jobs N] [--seed N]

prints the number of records written. Record i's data begins "record i "
(counted from 1), so a reader can tell which records arrived.
"""
import argparse
import random
import sys

LEVELS = ["Info", "Info", "Info", "Debug", "Debug", "Notice", "Warn", "Error"]
WORDS = ("request served cache miss upstream retry queue worker shard commit flush "
         "timeout latency bytes session token reply header index merge").split()


def write_save(path, megabytes, jobs=4, seed=1):
    """Writes about `megabytes` MB (10^6 bytes) to `path`; returns the count."""
    rng = random.Random(seed)
    target = int(megabytes * 1_000_000)
    # Record texts are drawn from a pool: the file is large, its making quick.
    pool = []
    for _ in range(997):
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 22)))
        if rng.random() < 0.05:
            words += ("\\n  at step " + str(rng.randint(1, 99))
                      + "\\n  at frame " + str(rng.randint(1, 9)))
        pool.append(words)
    names = [f"job-{chr(ord('a') + j)}" for j in range(jobs)]
    written = 0
    count = 0
    with open(path, "w", encoding="ascii", newline="") as out:
        out.write("[")
        written = 1
        chunk = []
        while written < target:
            count += 1
            job = names[count % jobs]
            second = count % 86400
            text = (f'{"," if count > 1 else ""}{{"level":"{LEVELS[count % len(LEVELS)]}",'
                    f'"jobId":"{job}","serviceName":"svc-{job}",'
                    f'"time":"2026-12-15 {second // 3600:02d}:{second // 60 % 60:02d}:'
                    f'{second % 60:02d}",'
                    f'"functionName":"handler{count % 13}",'
                    f'"data":"record {count} {pool[count % len(pool)]}"}}')
            chunk.append(text)
            written += len(text)
            if len(chunk) >= 10000:
                out.write("".join(chunk))
                chunk.clear()
        out.write("".join(chunk))
        out.write("]")
    return count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("megabytes", type=float)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    print(write_save(args.out, args.megabytes, args.jobs, args.seed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
