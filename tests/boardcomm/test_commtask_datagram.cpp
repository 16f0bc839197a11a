// Record datagrams of the comm task's UDP link: which lengths and counts are
// taken, and the encoding the router sends.
#include "EthernetLink.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

std::vector<uint8_t> datagram(uint32_t count, uint32_t records, uint16_t recordLength = 2) {
    std::vector<uint8_t> d(ETH_HEADER_SIZE + ETH_RECORD_SIZE * records, 0);
    memcpy(d.data(), &count, 4);
    d[4] = 0x78;
    d[5] = 0x56;
    d[6] = 0x34;
    d[7] = 0x12;
    for (uint32_t i = 0; i < records; ++i) {
        uint8_t *r = d.data() + ETH_HEADER_SIZE + ETH_RECORD_SIZE * i;
        r[0] = static_cast<uint8_t>(0x06 + 2 * i);
        r[1] = 0x02;
        r[2] = static_cast<uint8_t>(recordLength);
        r[3] = static_cast<uint8_t>(recordLength >> 8);
        for (int b = 0; b < 8; ++b) r[4 + b] = static_cast<uint8_t>(i * 16 + b);
    }
    return d;
}

std::vector<uint8_t> shortened(std::vector<uint8_t> d) {
    d.pop_back();
    return d;
}

}  // namespace

TEST(CommDatagram, LengthMustMatchTheCount) {
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        int records;
    } cases[] = {
        {"two records", datagram(2, 2), 2},
        {"31 bytes", shortened(datagram(2, 2)), -1},
        {"32 bytes announcing three", datagram(3, 2), -1},
        {"only the low 16 bits of the count", datagram(0x10002, 2), 2},
        {"no records", datagram(0, 0), 0},
        {"shorter than the header", std::vector<uint8_t>(7, 0), -1},
        {"twenty records", datagram(20, 20), 20},
        {"21 records do not fit the buffer", datagram(21, 21), -1},
        {"a record announcing nine bytes", datagram(1, 1, 9), -1},
        {"a record announcing 65535 bytes", datagram(1, 1, 0xFFFF), -1},
        {"eight bytes is the most", datagram(1, 1, 8), 1},
    };
    for (const auto &c : cases) {
        CommMessage records[ETH_MAX_RECORDS];
        uint32_t sequence = 0;
        int n = ethernetParseDatagram(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), records,
                                      ETH_MAX_RECORDS, &sequence);
        EXPECT_EQ(n, c.records) << c.what;
        if (n > 0) {
            EXPECT_EQ(sequence, 0x12345678u) << c.what;
            EXPECT_EQ(records[n - 1].identifier, 0x0206 + 2 * (n - 1)) << c.what;
            EXPECT_EQ(records[n - 1].data[7], static_cast<uint8_t>((n - 1) * 16 + 7)) << c.what;
        }
    }
    EXPECT_EQ(ethernetParseDatagram(nullptr, 20, nullptr, 1, nullptr), -1);
}

TEST(CommDatagram, EncodesLittleEndianRecords) {
    CommMessage m;
    memset(&m, 0, sizeof m);
    m.identifier = 0x020B;
    m.length = 3;
    m.data[0] = 0xAA;
    uint8_t out[ETH_BUFFER_SIZE];
    ASSERT_EQ(ethernetEncodeDatagram(&m, 1, 0x01020304, out, sizeof out), 20);
    const uint8_t want[12] = {1, 0, 0, 0, 4, 3, 2, 1, 0x0B, 0x02, 3, 0};
    EXPECT_EQ(0, memcmp(out, want, sizeof want));
    EXPECT_EQ(out[12], 0xAA);
    EXPECT_EQ(ethernetEncodeDatagram(&m, 1, 1, out, 19), -1) << "no room";
    EXPECT_EQ(ethernetEncodeDatagram(&m, ETH_MAX_RECORDS + 1, 1, out, sizeof out), -1);
}
