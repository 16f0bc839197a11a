// The phy's receive translation fed with arbitrary bytes. Input: one mode
// byte, one byte of spare room, then the received bytes.
//   mode bit 0 clear: the bytes are one received frame, translated in place
//     in a buffer of exactly their size plus the spare room (with a sender
//     when bit 1 is set). An accepted frame must fit that buffer and, for
//     the plain header lengths, build back into the very same frame.
//   mode bit 0 set: the bytes are what a TCP peer sends before closing; the
//     phy's framed receive and translation read them off a stream socket
//     until the path gives up.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "DataCrossBar/ZENTPhy.h"

namespace {

uint32_t bigAt(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void translateOnce(const uint8_t *data, size_t size, int32_t spare, bool withSender)
{
    std::vector<uint8_t> buffer(data, data + size);
    buffer.resize(size + (size_t)spare);
    struct sockaddr_in sender;
    memset(&sender, 0, sizeof sender);
    sender.sin_family = AF_INET;
    sender.sin_addr.s_addr = htonl(0x7F000001);
    sender.sin_port = htons(4000);
    int32_t room = (int32_t)buffer.size();
    int r = translateZENTPhyFrame(buffer.data(), room, (int32_t)size, 9,
                                  withSender ? &sender : nullptr);
    if (r < 0)
        return;
    if (r > room || getZENTLocalMessageHeaderLength(buffer.data(), r) < 0)
        __builtin_trap();
    uint32_t headerLength = bigAt(data + 4);
    uint32_t cls = bigAt(data + 8);
    bool plain = ((cls == 1 || cls == 2) && headerLength == 16) ||
                 ((cls == 0 || cls == 3) && headerLength == 32);
    if (!plain)
        return;
    std::vector<uint8_t> frame(ZENT_LOCAL_MESSAGE_MAX);
    int f = buildZENTPhyFrame(buffer.data(), r, frame.data(), (int32_t)frame.size());
    if (f != (int)size || memcmp(frame.data(), data, size) != 0)
        __builtin_trap();
}

ZENTPhy *sharedPhy()
{
    static ZENTPhy *phy = [] {
        ZENTPhy *p = (ZENTPhy *)calloc(1, sizeof(ZENTPhy));
        if (p != nullptr && initZENTPhy(p) != 0) {
            free(p);
            p = nullptr;
        }
        return p;
    }();
    return phy;
}

void receiveStream(const uint8_t *data, size_t size, int32_t room)
{
    ZENTPhy *phy = sharedPhy();
    if (phy == nullptr)
        return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t done = 0;
    while (done < size) {
        ssize_t w = send(sv[0], data + done, size - done, MSG_NOSIGNAL);
        if (w <= 0)
            break;
        done += (size_t)w;
    }
    shutdown(sv[0], SHUT_WR);

    int32_t slot = addCommunicationPath(phy, -1, nullptr);
    CommunicationPathParams params = {COMM_PATH_TYPE_TCP, COMM_PATH_TASK_TCP_CLIENT, 0};
    if (slot < 0 || initCommunicationPath(phy, slot, &params) != 0) {
        if (slot >= 0)
            delCommunicationPath(phy, slot);
        close(sv[0]);
        close(sv[1]);
        return;
    }
    CommunicationPath *p = getCommunicationPath(phy, slot);
    __atomic_store_n(&p->ipInfo.socket, sv[1], __ATOMIC_RELEASE);
    setCommunicationPathState(p, COMM_PATH_STATE_OPEN);
    // Exactly room bytes, so that anything written past them is caught.
    std::vector<uint8_t> buffer((size_t)room);
    for (int i = 0; i < 2000; i++) {
        CommPathTxRxArg msg = {nullptr, buffer.data(), room};
        int r = recvFromCommunicationPath(phy, slot, &msg);
        if (r > room)
            __builtin_trap();
        int32_t st = getCommunicationPathState(p);
        if (st != COMM_PATH_STATE_OPEN && st != COMM_PATH_STATE_TRANSFERRING)
            break;
        if (r == 0)
            break;
    }
    delCommunicationPath(phy, slot); // closes sv[1]
    close(sv[0]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    uint8_t mode = data[0];
    int32_t spare = data[1];
    if ((mode & 1) == 0) {
        if (size - 2 <= ZENT_LOCAL_MESSAGE_MAX)
            translateOnce(data + 2, size - 2, spare, (mode & 2) != 0);
    } else {
        // Room from 16 up to a full receive buffer.
        int32_t room = 16 + (int32_t)(((uint32_t)spare * 41) % (ZENT_LOCAL_MESSAGE_MAX - 15));
        receiveStream(data + 2, size - 2, room);
    }
    return 0;
}
