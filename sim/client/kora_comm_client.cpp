// kora-comm-client: a client process of the board communication daemon, as
// any program on the controller would be one: it talks to the boards only
// through the daemon's mailboxes.
//
//   kora-comm-client listen TYPE[,TYPE...] [-n COUNT] [-t SECONDS]
//   kora-comm-client send TYPE BOARD HEXDATA
//
// listen registers for the data types (0..7), prints "listening to TYPES"
// once the registrations are sent, then one line per message received,
// "type T board B [LEN] BYTES", and ends after COUNT messages (default 1)
// or SECONDS without them (default 10), deregistering first. send queues
// one message (up to 8 bytes) or a multi-packet transfer for a board.
//
// Statuses: 0 done; 1 fewer than COUNT messages arrived in time; 2 bad
// arguments; 3 the daemon's mailboxes are not there or refused us.
#include "Abs.h"
#include "CommClient.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

constexpr int kShortStatus = 1;
constexpr int kUsageStatus = 2;
constexpr int kDaemonStatus = 3;
// A multi-packet transfer is bounded by its 16-bit total.
constexpr size_t kMaxData = 65535;

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }
// Set once the OS layer was asked for the daemon's mailboxes, so that only
// then is its registry let go at the end.
bool gAttached = false;

int usage() {
    fprintf(stderr,
            "usage: kora-comm-client listen TYPE[,TYPE...] [-n COUNT] [-t SECONDS]\n"
            "       kora-comm-client send TYPE BOARD HEXDATA\n");
    return kUsageStatus;
}

bool number(const char *text, long min, long max, long *out) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (!text[0] || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex bytes, optionally separated by dots; false on an odd digit count,
// a stray character or more than kMaxData bytes.
bool parseHex(const char *text, std::vector<uint8_t> *out) {
    int high = -1;
    for (const char *p = text; *p; ++p) {
        if (*p == '.' && high < 0) continue;
        int d = hexDigit(*p);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
        } else {
            if (out->size() >= kMaxData) return false;
            out->push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    return high < 0;
}

bool parseTypes(const char *text, std::vector<uint16_t> *types) {
    std::string list(text);
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long t = 0;
        if (!number(item.c_str(), 0, 7, &t)) return false;
        types->push_back(static_cast<uint16_t>(t));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !types->empty();
}

// 64-bit: a 32-bit long would overflow after some 25 days of uptime.
int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int connectDaemon() {
    gAttached = true;
    if (CommTask_Init() == 0) return 0;
    fprintf(stderr, "kora-comm-client: the daemon's mailboxes are not there (is KORAMAIN running?)\n");
    return kDaemonStatus;
}

void printMessage(uint16_t type, uint8_t board, const uint8_t *data, uint32_t length) {
    printf("type %u board %u [%u] ", type, board, length);
    for (uint32_t i = 0; i < length; ++i) printf("%s%02X", i ? " " : "", data[i]);
    printf("\n");
    fflush(stdout);
}

int listen(const std::vector<uint16_t> &types, long count, long seconds) {
    if (int rc = connectDaemon()) return rc;
    for (uint16_t t : types) {
        if (RegisterListener(t) != 0) {
            fprintf(stderr, "kora-comm-client: registration for data type %u refused\n", t);
            for (uint16_t u : types) DeregisterListener(u);
            return kDaemonStatus;
        }
    }
    printf("listening to");
    for (size_t i = 0; i < types.size(); ++i) printf("%s%u", i ? "," : " ", types[i]);
    printf("\n");
    fflush(stdout);

    std::vector<uint8_t> buffer(kMaxData);
    long received = 0;
    int64_t deadline = nowMs() + static_cast<int64_t>(seconds) * 1000;
    while (received < count && !gStop) {
        const int64_t left = deadline - nowMs();
        if (left <= 0) break;
        uint16_t type = 0;
        uint8_t board = 0;
        uint32_t length = static_cast<uint32_t>(buffer.size());
        int rc = Receive(&type, &board, buffer.data(), &length);
        if (rc == COMM_OK) {
            printMessage(type, board, buffer.data(), length);
            ++received;
            deadline = nowMs() + static_cast<int64_t>(seconds) * 1000;
        } else if (rc == COMM_NOTHING_PENDING) {
            WaitReceive(static_cast<uint32_t>(left < 100 ? left : 100));
        } else {
            fprintf(stderr, "kora-comm-client: Receive ended with %d\n", rc);
        }
    }
    for (uint16_t t : types) DeregisterListener(t);
    if (received < count) {
        fprintf(stderr, "kora-comm-client: %ld of %ld messages received\n", received, count);
        return kShortStatus;
    }
    return 0;
}

int send(long type, long board, const std::vector<uint8_t> &data) {
    if (int rc = connectDaemon()) return rc;
    int rc = SendData(static_cast<uint16_t>(type), static_cast<uint8_t>(board), data.data(),
                      static_cast<uint32_t>(data.size()));
    if (rc != COMM_OK) {
        fprintf(stderr, "kora-comm-client: SendData ended with %d\n", rc);
        return kDaemonStatus;
    }
    printf("sent type %ld board %ld [%zu]\n", type, board, data.size());
    return 0;
}

int run(int argc, char **argv) {
    if (argc < 2) return usage();
    if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        usage();
        return 0;
    }
    if (strcmp(argv[1], "listen") == 0) {
        std::vector<uint16_t> types;
        if (argc < 3 || !parseTypes(argv[2], &types)) {
            fprintf(stderr, "kora-comm-client: data types are 0 to 7, separated by commas\n");
            return usage();
        }
        long count = 1, seconds = 10;
        for (int i = 3; i < argc; i += 2) {
            if (i + 1 >= argc) return usage();
            if (strcmp(argv[i], "-n") == 0 && number(argv[i + 1], 1, 1000000, &count)) continue;
            if (strcmp(argv[i], "-t") == 0 && number(argv[i + 1], 1, 86400, &seconds)) continue;
            fprintf(stderr, "kora-comm-client: bad option %s %s\n", argv[i], argv[i + 1]);
            return usage();
        }
        return listen(types, count, seconds);
    }
    if (strcmp(argv[1], "send") == 0) {
        long type = 0, board = 0;
        std::vector<uint8_t> data;
        if (argc != 5) return usage();
        if (!number(argv[2], 0, 7, &type)) {
            fprintf(stderr, "kora-comm-client: data type %s is not 0 to 7\n", argv[2]);
            return kUsageStatus;
        }
        if (!number(argv[3], 0, 127, &board)) {
            fprintf(stderr, "kora-comm-client: board %s is not 0 to 127\n", argv[3]);
            return kUsageStatus;
        }
        if (!parseHex(argv[4], &data)) {
            fprintf(stderr, "kora-comm-client: %s is not hex bytes (at most %zu)\n", argv[4], kMaxData);
            return kUsageStatus;
        }
        return send(type, board, data);
    }
    fprintf(stderr, "kora-comm-client: unknown command %s\n", argv[1]);
    return usage();
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    int rc = run(argc, argv);
    if (gAttached) AbsSystemClose();
    return rc;
}
