// The UDP link of the comm task: one socket, one peer, record datagrams.
#include "EthernetLink.h"

#include "CommVerbose.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// Receive side: the records of the last well-formed datagram (receive
// thread only).
CommMessage gRxRecords[ETH_MAX_RECORDS];
uint32_t gRxCount = 0;
uint32_t gRxOffset = 0;

// Send side: the records of the pending datagram (router thread only).
CommMessage gTxRecords[ETH_MAX_RECORDS];
uint32_t gTxCount = 0;
uint32_t gTxSequence = 0;

// The peer and the last sequence number received: written by the receive
// thread, read by the router thread.
std::mutex gPeerMutex;
struct sockaddr_in gPeer;
bool gHavePeer = false;
uint32_t gRxSequence = 0;
// The only sender taken (host byte order), 0 for any: set before the
// receive thread starts, read by it.
std::atomic<uint32_t> gPeerFilter{0};

uint32_t getLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t getLe16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void putLe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void putLe16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Sends one datagram to the peer; a datagram socket takes all or nothing,
// but a short count is retried with the rest like any other write.
int sendToPeer(int socket, const uint8_t *bytes, uint32_t length) {
    struct sockaddr_in to;
    {
        std::lock_guard<std::mutex> guard(gPeerMutex);
        if (!gHavePeer) return -1;
        to = gPeer;
    }
    uint32_t done = 0;
    while (done < length || length == 0) {
        ssize_t n = sendto(socket, bytes + done, length - done, MSG_DONTWAIT,
                           reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<uint32_t>(n);
        if (length == 0) break;
    }
    return static_cast<int>(done);
}

}  // namespace

int ethernetParseDatagram(const uint8_t *bytes, uint32_t length, CommMessage *records,
                          uint32_t maxRecords, uint32_t *sequence) {
    if (!bytes || length < ETH_HEADER_SIZE) return -1;
    uint32_t count = getLe32(bytes) & 0xFFFFu;
    if (count > maxRecords || length != ETH_HEADER_SIZE + ETH_RECORD_SIZE * count) return -1;
    // A record claiming more than its 8 data bytes is not a board message;
    // the whole datagram is refused with it.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *r = bytes + ETH_HEADER_SIZE + ETH_RECORD_SIZE * i;
        if (getLe16(r + 2) > COMM_MAX_DATA) return -1;
    }
    for (uint32_t i = 0; i < count && records; ++i) {
        const uint8_t *r = bytes + ETH_HEADER_SIZE + ETH_RECORD_SIZE * i;
        records[i].identifier = getLe16(r);
        records[i].length = getLe16(r + 2);
        memcpy(records[i].data, r + 4, COMM_MAX_DATA);
    }
    if (sequence) *sequence = getLe32(bytes + 4);
    return static_cast<int>(count);
}

int ethernetEncodeDatagram(const CommMessage *records, uint32_t count, uint32_t sequence,
                           uint8_t *out, uint32_t outSize) {
    if (!out || (count && !records) || count > ETH_MAX_RECORDS) return -1;
    uint32_t length = ETH_HEADER_SIZE + ETH_RECORD_SIZE * count;
    if (length > outSize) return -1;
    putLe32(out, count);
    putLe32(out + 4, sequence);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t *r = out + ETH_HEADER_SIZE + ETH_RECORD_SIZE * i;
        putLe16(r, records[i].identifier);
        putLe16(r + 2, records[i].length);
        memcpy(r + 4, records[i].data, COMM_MAX_DATA);
    }
    return static_cast<int>(length);
}

int ethernet_init(const char *deviceName, uint16_t port, int broadcast) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        verbPrintf("Cannot create socket.\n");
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char name[32];
    memset(name, 0, sizeof name);
    if (deviceName) strncpy(name, deviceName, 16);
    int rc;
    if (broadcast) {
        int on = 1;
        rc = setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    } else {
        rc = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name,
                        static_cast<socklen_t>(strlen(name) + 1));
    }
    if (rc != 0) {
        verbPrintf("Cannot create socket option.\n");
        close(fd);
        verbPrintf("cannot bind socket!\n");
        return -1;
    }
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
        verbPrintf("cannot bind socket!\n");
        close(fd);
        return -1;
    }
    verbPrintf("ETH0 socket binded to port : %d\n\r", port);
    return fd;
}

int ethernet_Receive(int socket) {
    uint8_t buffer[ETH_BUFFER_SIZE];
    struct sockaddr_in from;
    socklen_t fromLength = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t n;
    do {
        // MSG_TRUNC gives the datagram's real length, so one longer than the
        // buffer is seen as such and refused, never read as far as it claims.
        n = recvfrom(socket, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                     reinterpret_cast<struct sockaddr *>(&from), &fromLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    const uint32_t only = gPeerFilter.load(std::memory_order_relaxed);
    if (only != 0 && (from.sin_family != AF_INET || ntohl(from.sin_addr.s_addr) != only)) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        verbPrintf("UDP link: datagram from %s dropped: not the configured peer\n", text);
        return -1;
    }
    if (n == 0) {
        verbPrintf("\nClient disconnected.\n");
        gRxCount = gRxOffset = 0;
        return 0;
    }
    CommMessage records[ETH_MAX_RECORDS];
    uint32_t sequence = 0;
    int count = -1;
    if (static_cast<size_t>(n) <= sizeof buffer && from.sin_family == AF_INET &&
        fromLength >= sizeof from)
        count = ethernetParseDatagram(buffer, static_cast<uint32_t>(n), records, ETH_MAX_RECORDS,
                                      &sequence);
    if (count < 0) {
        verbPrintf("#ERROR with recfrm, msg truncated.\n");
        return -1;
    }
    memcpy(gRxRecords, records, sizeof(CommMessage) * static_cast<size_t>(count));
    gRxCount = static_cast<uint32_t>(count);
    gRxOffset = 0;
    if (count > 0) {
        // Only the sender of a well-formed datagram carrying board messages
        // becomes the peer.
        std::lock_guard<std::mutex> guard(gPeerMutex);
        gPeer = from;
        gHavePeer = true;
        gRxSequence = sequence;
    }
    return static_cast<int>(n);
}

int ethernet_ReceiveData(int, CommMessage *message) {
    if (!message || gRxOffset >= gRxCount) return 0;
    *message = gRxRecords[gRxOffset++];
    return 1;
}

int ethernet_SendData(int, const CommMessage *message) {
    if (!message || gTxCount >= ETH_MAX_RECORDS) return -1;
    gTxRecords[gTxCount++] = *message;
    return ETH_RECORD_SIZE;
}

int ethernet_Send(int socket) {
    if (gTxCount == 0) return 0;
    uint8_t datagram[ETH_BUFFER_SIZE];
    int length = ethernetEncodeDatagram(gTxRecords, gTxCount, ++gTxSequence, datagram, sizeof datagram);
    gTxCount = 0;
    if (length < 0) return -1;
    return sendToPeer(socket, datagram, static_cast<uint32_t>(length));
}

int ethernet_SendDataExt(int socket, const void *data, uint32_t length) {
    if (!data && length) return -1;
    return sendToPeer(socket, static_cast<const uint8_t *>(data), length);
}

int ethernetGetPeer(struct sockaddr_in *peer) {
    std::lock_guard<std::mutex> guard(gPeerMutex);
    if (peer && gHavePeer) *peer = gPeer;
    return gHavePeer ? 1 : 0;
}

uint32_t ethernetLastSequence(void) {
    std::lock_guard<std::mutex> guard(gPeerMutex);
    return gRxSequence;
}

void ethernetSetPeerFilter(uint32_t address) { gPeerFilter.store(address, std::memory_order_relaxed); }

void ethernetReset(void) {
    std::lock_guard<std::mutex> guard(gPeerMutex);
    gHavePeer = false;
    memset(&gPeer, 0, sizeof gPeer);
    gRxSequence = 0;
    gRxCount = gRxOffset = 0;
    gTxCount = 0;
    gTxSequence = 0;
}
