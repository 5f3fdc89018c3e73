"""Client.pipeline from Python for the bench: batches of COUNT version queries at DEPTH on
127.0.0.1:PORT for SECONDS (after one batch to warm up), each answer checked to have SIZE
bytes. Prints the exchanges per second and the calling thread's CPU time per exchange in
microseconds.
    python3 python_pipeline.py PORT DEPTH COUNT SIZE SECONDS"""
import sys
import time

import hwsclient


def main():
    port, depth, count, size = (int(arg) for arg in sys.argv[1:5])
    seconds = float(sys.argv[5])
    client = hwsclient.Client("127.0.0.1", port, timeout=10)
    requests = [hwsclient.Request.query(0x10, 0x11, 0x12)] * count
    exchanges = 0
    client.pipeline(requests, depth)
    wall, cpu = time.perf_counter(), time.thread_time()
    while time.perf_counter() - wall < seconds:
        replies = client.pipeline(requests, depth)
        if any(len(reply) != size for reply in replies):
            print("an exchange failed")
            return 1
        exchanges += count
    wall, cpu = time.perf_counter() - wall, time.thread_time() - cpu
    print(f"{exchanges / wall:.0f} {cpu / exchanges * 1e6:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
