// Writes the exchange fuzzer's seed corpus (fuzz/corpus/seed-*): valid answers of each kind,
// each failure answer, HS_ERROR with payload and the header rejections, in the record format
// of fuzz_input.h. Run it again after changing that format; crash regressions found by the
// fuzzer live beside the seeds as regression-* and are not rewritten.
//   hws_fuzz_make_seeds CORPUS_DIR          rewrites the seeds
//   hws_fuzz_make_seeds --check CORPUS_DIR  exit 1 unless the seeds there are these
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "hwskit/header.h"

namespace {

using hwskit::Bytes;
using hwskit::Header;
using Seed = std::pair<std::string, Bytes>;

using hwsfuzz::fix_cage;
using hwsfuzz::fix_correlator;
using hwsfuzz::fix_failure;
using hwsfuzz::fix_length;
using hwsfuzz::fix_major;
using hwsfuzz::fix_mark;
using hwsfuzz::fix_minor;
using hwsfuzz::fix_port;

// op values: the method, then flags.
constexpr unsigned char op(hwsfuzz::Method method) {
    // describe() takes the method from bits 0-2 modulo 6, so the enumerator's value, 0 to 5,
    // serves directly as the op byte. Reordering hwsfuzz::Method therefore changes the bytes of
    // the seeds.
    return static_cast<unsigned char>(method);
}
const unsigned char BPA_LIST = op(hwsfuzz::Method::bpa_list);
const unsigned char BPA_LIST_VK = op(hwsfuzz::Method::bpa_list_vk);
const unsigned char FSP_LIST = op(hwsfuzz::Method::fsp_list);
const unsigned char HS_QUERY_CALL = op(hwsfuzz::Method::hs_query);
const unsigned char PASS_THRU = op(hwsfuzz::Method::pass_thru);
const unsigned char PASS_THRU_VK = op(hwsfuzz::Method::pass_thru_vk);
// DATA_EXPECTED and SAME_MINORS are the same bit 3 under two names: describe() picks the data
// codes with it for the older pass-through, and gives hs_query one minor for success and failure.
const unsigned char DATA_EXPECTED = 0x08, SAME_MINORS = 0x08, DCA = 0x10;
// Each fix bit but fix_failure, 0xF7; FAILED adds that one and is 0xFF.
const unsigned char VALID =
    fix_mark | fix_major | fix_minor | fix_port | fix_cage | fix_correlator | fix_length;
const unsigned char FAILED = VALID | fix_failure;

// The fix bits but `fix`.
constexpr unsigned char validBut(unsigned char fix) {
    // validBut(fix_port) is 0xF7 & ~0x10 = 0xE7: the port stays as the seed's header has it, and
    // the other fields are still set right.
    return static_cast<unsigned char>(VALID & ~fix);
}

struct Args {
    unsigned char a0 = 0, a1 = 0, a2 = 0;
};
const Args QUERY_ARGS{29, 30, 31};    // version request, response, failure
const Args PASS_ARGS{3, 0x34, 0x12};  // cage 3, virtual port 0x1234
const Args VK_ARGS{7, 5, 0};          // cage 7 (not sent), virtual port 5
const Args NO_ARGS{};

// A header of zeros but for what `edit` sets: the seeds leave to the fix bits what is right.
template <class Edit>
Bytes headerWith(Edit edit) {
    Header header;
    // The mark is cleared too, so that a seed without fix_mark, such as no-mark, really goes out
    // without one.
    header.bop = 0;
    edit(header);
    return hwskit::encodeHeader(header);
}
const Bytes ZERO_HEADER = headerWith([](Header&) {});

// Encodes one record as parseInput() reads it back: eight single bytes, a 3-byte length, then
// header and payload as the answer. `header` may be shorter than 30 bytes, which is how
// header-only-part gets an answer of three bytes. `piece` 0 sends the answer in one write.
Bytes record(unsigned char op, unsigned char fix, const Bytes& payload = {}, Args args = NO_ARGS,
             unsigned short request_length = 0, const Bytes& header = ZERO_HEADER,
             unsigned char piece = 0) {
    Bytes answer = header;
    answer.insert(answer.end(), payload.begin(), payload.end());
    Bytes out{op,
              fix,
              piece,
              args.a0,
              args.a1,
              args.a2,
              static_cast<unsigned char>(request_length),
              static_cast<unsigned char>(request_length >> 8)};
    unsigned char size[4];
    hwskit::putLe32(size, static_cast<uint32_t>(answer.size()));
    // Only the low three of the four bytes go out, so an answer must stay below 16 MiB. The
    // payload of 65535 makes an answer of 65565 bytes, written 1d 00 01; two bytes could not hold
    // it.
    out.insert(out.end(), size, size + 3);
    out.insert(out.end(), answer.begin(), answer.end());
    return out;
}

Bytes pattern(size_t n) {
    Bytes out(n);
    // Values wrap at 256 (index 86 gives 258, stored as 2). As 3 is odd, the sequence repeats only
    // after 256 bytes, so shifted or lost bytes show.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(3 * i);
    return out;
}

// The payload of a failure answer: the code in four little-endian bytes, 1004 as ec 03 00 00. With
// fix_length the header then announces the length 4 that the header check wants of a failure.
Bytes rc(uint32_t code) {
    Bytes out(4);
    hwskit::putLe32(out.data(), code);
    return out;
}

// Joins payload parts and also whole records: parseInput() reads records back to back with no
// separator, so two records appended are an input of two calls.
Bytes operator+(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// One row of the table in seeds(); `op` already holds the method with its flags, unlike the enum
// hwsfuzz::Method.
struct Method {
    const char* name;
    unsigned char op;
    Args args;
    unsigned short request_length;
    Bytes valid_payload;
};

// Builds the whole corpus in memory, the same on each run, so that check() can compare files byte
// for byte with what write() would produce. Names must be unique, since each becomes a file name:
// of two equal ones the later would overwrite the earlier, and check() would report a difference.
std::vector<Seed> seeds() {
    const Bytes older_data{0x05, 0x00, 0xaa, 0xbb};
    // The 24 pattern bytes stand where the newer pass-through has its header and two more bytes
    // follow, so c1 lands at offset 26, the data_offset that describe() gives. In older_data the
    // data starts at offset 2, with aa.
    const Bytes newer_data = pattern(24) + Bytes{0x00, 0x00, 0xc1, 0xc2, 0xc3};
    const Method methods[] = {
        {"bpa-list", BPA_LIST, NO_ARGS, 0, pattern(64)},
        {"bpa-list-vk", BPA_LIST_VK, {2, 1, 0}, 0, pattern(64)},
        {"fsp-list", FSP_LIST, {2, 1, 0}, 0, pattern(64)},
        {"hs-query", HS_QUERY_CALL, QUERY_ARGS, 3, pattern(64)},
        {"pass-thru-data", PASS_THRU | DATA_EXPECTED, PASS_ARGS, 2, older_data},
        {"pass-thru-no-data", PASS_THRU, PASS_ARGS, 2, older_data},
        {"pass-thru-vk-dca", PASS_THRU_VK | DCA, VK_ARGS, 4, newer_data},
        {"pass-thru-vk-fsp", PASS_THRU_VK, VK_ARGS, 4, newer_data},
    };
    const Bytes error_header = headerWith([](Header& h) { h.major = HS_ERROR; });
    std::vector<Seed> out;
    // Each row yields six seeds: one valid answer, four failures and one HS_ERROR.
    for (const Method& m : methods) {
        const std::string name = m.name;
        out.push_back(
            {"valid-" + name, record(m.op, VALID, m.valid_payload, m.args, m.request_length)});
        // Besides two ordinary codes, 0 tries a failure that carries a zero code, and 0xF0000001
        // one too large for a signed 32-bit integer; its seed name ends in 4026531841.
        for (uint32_t code : {1004u, 1005u, 0u, 0xF0000001u})
            out.push_back({"failure-" + name + "-" + std::to_string(code),
                           record(m.op, FAILED, rc(code), m.args, m.request_length)});
        // fix_major is left out, or the server would overwrite HS_ERROR with the request's major.
        out.push_back({"hs-error-" + name, record(m.op, validBut(fix_major), pattern(8), m.args,
                                                  m.request_length, error_header)});
    }
    const unsigned char Q = HS_QUERY_CALL;
    // Single cases at the edges. A wrong-* seed drops one fix bit and puts a bad value in that
    // field, so the other header fields still match: wrong-cage answers 9 where PASS_ARGS sent 3.
    // pass-thru-vk-short has 25 bytes and ends before the data offset 26. vk-request-longest uses
    // 65511, the cap in describe(). pieces-of-7 sends 30 + 60 bytes as twelve pieces of 7 and one
    // of 6.
    out.insert(
        out.end(),
        {
            {"empty-answer", record(Q, VALID, {}, QUERY_ARGS)},
            {"same-minors-failure", record(Q | SAME_MINORS, FAILED, rc(1010), QUERY_ARGS)},
            {"pass-thru-status-255", record(PASS_THRU, VALID, {0xff, 0x00, 0x01}, PASS_ARGS)},
            {"pass-thru-two-bytes",
             record(PASS_THRU | DATA_EXPECTED, VALID, {0x00, 0x00}, PASS_ARGS)},
            {"pass-thru-short", record(PASS_THRU, VALID, {0x07}, PASS_ARGS)},
            {"pass-thru-vk-short", record(PASS_THRU_VK | DCA, VALID, pattern(25), VK_ARGS)},
            {"pass-thru-empty", record(PASS_THRU, VALID, {}, PASS_ARGS)},
            {"wrong-major", record(Q, validBut(fix_major), {0x01, 0x02, 0x03}, QUERY_ARGS, 0,
                                   headerWith([](Header& h) { h.major = HS_REGISTER; }))},
            {"no-mark", record(Q, validBut(fix_mark), pattern(5), QUERY_ARGS)},
            {"wrong-port", record(Q, validBut(fix_port), pattern(5), QUERY_ARGS, 0,
                                  headerWith([](Header& h) { h.vport = 5; }))},
            {"wrong-cage", record(PASS_THRU, validBut(fix_cage), pattern(5), PASS_ARGS, 0,
                                  headerWith([](Header& h) { h.cage = 9; }))},
            {"wrong-correlator",
             record(Q, validBut(fix_correlator), pattern(5), QUERY_ARGS, 0,
                    headerWith([](Header& h) { std::memcpy(h.corr, "HwSComm:9:", 10); }))},
            {"wrong-minor", record(Q, validBut(fix_minor), pattern(5), QUERY_ARGS, 0,
                                   headerWith([](Header& h) { h.minor = 0x40; }))},
            {"failure-length-6", record(Q, FAILED, pattern(6), QUERY_ARGS)},
            // The header announces 100 bytes and 10 arrive: the server closes, the read
            // ends 1205.
            {"short-payload", record(Q, validBut(fix_length), pattern(10), QUERY_ARGS, 0,
                                     headerWith([](Header& h) { h.length = 100; }))},
            {"header-only-part", record(Q, 0, {}, QUERY_ARGS, 0, {0xab, 0xab, 0xab})},
            {"byte-by-byte", record(BPA_LIST, VALID, pattern(40), NO_ARGS, 0, ZERO_HEADER, 1)},
            {"pieces-of-7",
             record(PASS_THRU_VK | DCA, VALID, pattern(60), VK_ARGS, 0, ZERO_HEADER, 7)},
            {"payload-4096", record(FSP_LIST, VALID, pattern(4096), NO_ARGS, 0, ZERO_HEADER, 200)},
            {"payload-65535", record(BPA_LIST_VK, VALID, pattern(65535))},
            {"request-65535", record(Q, VALID, pattern(16), QUERY_ARGS, 65535)},
            {"vk-request-longest", record(PASS_THRU_VK, VALID, pattern(30), VK_ARGS, 65511)},
            {"three-valid",
             record(BPA_LIST, VALID, pattern(10)) + record(Q, VALID, pattern(20), QUERY_ARGS) +
                 record(PASS_THRU | DATA_EXPECTED, VALID, {0x00, 0x00, 0x01}, PASS_ARGS)},
            // A rejected header leaves its payload unread ahead of the next exchange's answer.
            {"rejected-then-valid", record(Q, validBut(fix_port), pattern(8), QUERY_ARGS, 0,
                                           headerWith([](Header& h) { h.vport = 1; })) +
                                        record(Q, VALID, pattern(12), QUERY_ARGS)},
            {"failure-then-valid",
             record(FSP_LIST, FAILED, rc(1013)) + record(FSP_LIST, VALID, pattern(9))},
            {"error-then-valid",
             record(BPA_LIST, validBut(fix_major), pattern(4), NO_ARGS, 0, error_header) +
                 record(BPA_LIST, VALID, pattern(4))},
        });
    return out;
}

// The names of the seed files in `dir`.
std::set<std::string> seedFiles(const std::string& dir) {
    std::set<std::string> names;
    // A directory that cannot be opened gives an empty set: check() then reports each seed as
    // differing, and write() has nothing to remove.
    if (DIR* listing = opendir(dir.c_str())) {
        while (dirent* entry = readdir(listing))
            if (std::strncmp(entry->d_name, "seed-", 5) == 0)
                names.insert(entry->d_name);
        closedir(listing);
    }
    return names;
}

bool fileHolds(const std::string& path, const Bytes& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // The extra parentheses round the first argument keep this from being parsed as a function
    // declaration.
    const Bytes held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return held == bytes;
}

int check(const std::string& dir) {
    // Starts with all the seed files present and strikes out each expected name; what remains
    // belongs to no seed. Files named regression-* never enter the set.
    std::set<std::string> stale = seedFiles(dir);
    int differ = 0;
    for (const Seed& seed : seeds()) {
        const std::string file = "seed-" + seed.first;
        stale.erase(file);
        // A missing or unreadable file counts as differing. The loop goes on, so one run lists all
        // the differences.
        if (!fileHolds(dir + "/" + file, seed.second)) {
            fprintf(stderr, "hws fuzz seeds: %s/%s is not the seed\n", dir.c_str(), file.c_str());
            ++differ;
        }
    }
    for (const std::string& file : stale)
        fprintf(stderr, "hws fuzz seeds: %s/%s is no seed\n", dir.c_str(), file.c_str());
    return differ == 0 && stale.empty() ? 0 : 1;
}

int write(const std::string& dir) {
    // The result is ignored because the directory usually exists already; if it could not be made,
    // opening the first file fails below. Only the last path component is created.
    mkdir(dir.c_str(), 0777);
    // Old seeds go first, so one that was renamed or dropped does not stay behind and fail a later
    // check.
    for (const std::string& file : seedFiles(dir)) std::remove((dir + "/" + file).c_str());
    const std::vector<Seed> all = seeds();
    for (const Seed& seed : all) {
        const std::string path = dir + "/seed-" + seed.first;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.second.data()),
                  static_cast<std::streamsize>(seed.second.size()));
        // Closing flushes the buffer, so a full disk may show only here; the stream is tested
        // after it, which also catches a failed open or write. A failure returns at once and
        // leaves the corpus incomplete, with the old seeds already removed.
        out.close();
        if (!out) {
            fprintf(stderr, "hws fuzz seeds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    printf("wrote %zu seeds to %s\n", all.size(), dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0)
        return check(argv[2]);
    // A lone word starting with '-' goes to the usage message, so --check without a directory does
    // not create one of that name. Exit status 2 keeps wrong usage apart from the 1 of a failed
    // check or write.
    if (argc == 2 && argv[1][0] != '-')
        return write(argv[1]);
    fprintf(stderr, "usage: hws_fuzz_make_seeds [--check] CORPUS_DIR\n");
    return 2;
}
