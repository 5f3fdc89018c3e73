#!/usr/bin/env python3
"""Writes the exchange fuzzer's seed corpus (fuzz/corpus/seed-*): valid answers of each kind,
each failure answer, HS_ERROR with payload and the header rejections. The record format is
described in fuzz_input.h. Run it again after changing that format; crash regressions found
by the fuzzer live beside the seeds as regression-* and are not rewritten."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# op values (fuzz_input.h): the method, then flags.
BPA_LIST, BPA_LIST_VK, FSP_LIST, HS_QUERY, PASS_THRU, PASS_THRU_VK = range(6)
DATA_EXPECTED = SAME_MINORS = 0x08
DCA = 0x10
# fix bits
MARK, MAJOR, MINOR, FAILURE, PORT, CAGE, CORRELATOR, LENGTH = (1 << i for i in range(8))
VALID = MARK | MAJOR | MINOR | PORT | CAGE | CORRELATOR | LENGTH
FAILED = VALID | FAILURE


def record(op, fix, payload=b"", header=None, piece=0, args=(0, 0, 0), request_length=0):
    head = bytearray(header if header is not None else bytes(30))
    answer = bytes(head) + payload
    size = struct.pack("<I", len(answer))[:3]
    return struct.pack("<BBBBBBH", op, fix, piece, *args, request_length) + size + answer


def pattern(n, start=0):
    return bytes((start + 3 * i) & 0xFF for i in range(n))


def header_with(**fields):
    h = bytearray(30)
    for offset, value in fields.get("at", {}).items():
        h[offset] = value
    return h


def rc(code):
    return struct.pack("<I", code)


QUERY_ARGS = (29, 30, 31)  # version request, response, failure
PASS_ARGS = (3, 0x34, 0x12)  # cage 3, virtual port 0x1234
VK_ARGS = (7, 5, 0)  # cage 7 (not sent), virtual port 5

METHODS = {
    "bpa-list": (BPA_LIST, (0, 0, 0), 0),
    "bpa-list-vk": (BPA_LIST_VK, (2, 1, 0), 0),
    "fsp-list": (FSP_LIST, (2, 1, 0), 0),
    "hs-query": (HS_QUERY, QUERY_ARGS, 3),
    "pass-thru-data": (PASS_THRU | DATA_EXPECTED, PASS_ARGS, 2),
    "pass-thru-no-data": (PASS_THRU, PASS_ARGS, 2),
    "pass-thru-vk-dca": (PASS_THRU_VK | DCA, VK_ARGS, 4),
    "pass-thru-vk-fsp": (PASS_THRU_VK, VK_ARGS, 4),
}


def valid_payload(name):
    if name.startswith("pass-thru-vk"):
        return pattern(24) + b"\x00\x00\xc1\xc2\xc3"
    if name.startswith("pass-thru"):
        return b"\x05\x00\xaa\xbb"
    return pattern(64)


def seeds():
    for name, (op, args, length) in METHODS.items():
        yield f"valid-{name}", record(op, VALID, valid_payload(name), args=args,
                                      request_length=length)
        for code in (1004, 1005, 0, 0xF0000001):
            yield f"failure-{name}-{code}", record(op, FAILED, rc(code), args=args,
                                                   request_length=length)
        yield f"hs-error-{name}", record(op, VALID & ~MAJOR, pattern(8),
                                         header=header_with(at={4: 0xB0}), args=args,
                                         request_length=length)
    q = dict(args=QUERY_ARGS)
    yield "empty-answer", record(HS_QUERY, VALID, **q)
    yield "same-minors-failure", record(HS_QUERY | SAME_MINORS, FAILED, rc(1010), **q)
    yield "pass-thru-status-255", record(PASS_THRU, VALID, b"\xff\x00\x01", args=PASS_ARGS)
    yield "pass-thru-two-bytes", record(PASS_THRU | DATA_EXPECTED, VALID, b"\x00\x00",
                                        args=PASS_ARGS)
    yield "pass-thru-short", record(PASS_THRU, VALID, b"\x07", args=PASS_ARGS)
    yield "pass-thru-vk-short", record(PASS_THRU_VK | DCA, VALID, pattern(25), args=VK_ARGS)
    yield "pass-thru-empty", record(PASS_THRU, VALID, args=PASS_ARGS)
    yield "wrong-major", record(HS_QUERY, VALID & ~MAJOR, b"\x01\x02\x03",
                                header=header_with(at={4: 0x20}), **q)
    yield "no-mark", record(HS_QUERY, VALID & ~MARK, pattern(5), **q)
    yield "wrong-port", record(HS_QUERY, VALID & ~PORT, pattern(5),
                               header=header_with(at={8: 5}), **q)
    yield "wrong-cage", record(PASS_THRU, VALID & ~CAGE, pattern(5),
                               header=header_with(at={12: 9}), args=PASS_ARGS)
    yield "wrong-correlator", record(HS_QUERY, VALID & ~CORRELATOR, pattern(5),
                                     header=header_with(at=dict(enumerate(b"HwSComm:9:", 14))),
                                     **q)
    yield "wrong-minor", record(HS_QUERY, VALID & ~MINOR, pattern(5),
                                header=header_with(at={5: 0x40}), **q)
    yield "failure-length-6", record(HS_QUERY, FAILED, pattern(6), **q)
    # The header announces 100 bytes and 10 arrive: the server closes, the read ends 1205.
    yield "short-payload", record(HS_QUERY, VALID & ~LENGTH, pattern(10),
                                  header=header_with(at={6: 100}), **q)
    yield "header-only-part", record(HS_QUERY, 0, b"", header=b"\xab\xab\xab", **q)
    yield "byte-by-byte", record(BPA_LIST, VALID, pattern(40), piece=1)
    yield "pieces-of-7", record(PASS_THRU_VK | DCA, VALID, pattern(60), piece=7, args=VK_ARGS)
    yield "payload-4096", record(FSP_LIST, VALID, pattern(4096), piece=200)
    yield "payload-65535", record(BPA_LIST_VK, VALID, pattern(65535))
    yield "request-65535", record(HS_QUERY, VALID, pattern(16), args=QUERY_ARGS,
                                  request_length=65535)
    yield "vk-request-longest", record(PASS_THRU_VK, VALID, pattern(30), args=VK_ARGS,
                                       request_length=65511)
    yield "three-valid", (record(BPA_LIST, VALID, pattern(10)) +
                          record(HS_QUERY, VALID, pattern(20), **q) +
                          record(PASS_THRU | DATA_EXPECTED, VALID, b"\x00\x00\x01",
                                 args=PASS_ARGS))
    # A rejected header leaves its payload unread ahead of the next exchange's answer.
    yield "rejected-then-valid", (record(HS_QUERY, VALID & ~PORT, pattern(8),
                                         header=header_with(at={8: 1}), **q) +
                                  record(HS_QUERY, VALID, pattern(12), **q))
    yield "failure-then-valid", (record(FSP_LIST, FAILED, rc(1013)) +
                                 record(FSP_LIST, VALID, pattern(9)))
    yield "error-then-valid", (record(BPA_LIST, VALID & ~MAJOR, pattern(4),
                                      header=header_with(at={4: 0xB0})) +
                               record(BPA_LIST, VALID, pattern(4)))


def main():
    os.makedirs(CORPUS, exist_ok=True)
    for name in os.listdir(CORPUS):
        if name.startswith("seed-"):
            os.remove(os.path.join(CORPUS, name))
    count = 0
    for name, data in seeds():
        with open(os.path.join(CORPUS, f"seed-{name}"), "wb") as out:
            out.write(data)
        count += 1
    print(f"wrote {count} seeds to {CORPUS}")


if __name__ == "__main__":
    main()
