"""A small data-processing job to look at under the profiler.

It loads synthetic records, builds an index, aggregates them with some CPU
work, and keeps a few tens of MiB alive at its peak, while a helper thread
polls (sleeping) in the background. Runs for a few seconds.
"""
import hashlib
import random
import threading
import time


def load_records(count):
    rng = random.Random(42)
    return [(i, rng.randrange(1000), rng.random()) for i in range(count)]


def build_index(records):
    index = {}
    for record_id, key, _ in records:
        index.setdefault(key, []).append(record_id)
    return index


def serialize(records):
    # One large buffer, like a file read into memory.
    buffer = bytearray(48 * 1024 * 1024)
    for offset, (record_id, key, value) in enumerate(records[:100_000]):
        buffer[offset * 8:(offset * 8) + 8] = (record_id ^ key).to_bytes(8, "little")
    return buffer


def checksum(buffer, rounds):
    digest = b""
    for _ in range(rounds):
        digest = hashlib.sha256(bytes(buffer[:4 * 1024 * 1024]) + digest).digest()
    return digest.hex()


def aggregate(records, index):
    totals = {}
    for key, ids in index.items():
        totals[key] = sum(records[i][2] for i in ids)
    return sorted(totals.items(), key=lambda item: -item[1])[:5]


def monitor(stop, interval):
    while not stop.is_set():
        time.sleep(interval)


def main():
    stop = threading.Event()
    helper = threading.Thread(target=monitor, args=(stop, 0.1), name="monitor")
    helper.start()
    try:
        records = load_records(400_000)
        index = build_index(records)
        buffer = serialize(records)
        print("checksum:", checksum(buffer, 40))
        print("top keys:", aggregate(records, index))
        del buffer
    finally:
        stop.set()
        helper.join()


if __name__ == "__main__":
    main()
