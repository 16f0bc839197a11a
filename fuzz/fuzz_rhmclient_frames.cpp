// Arbitrary frames from the engine through the service client agent's
// receive side as its incoming thread runs it: the data tunnel's take (a
// 10240-byte buffer), the phy header check, the protocol tree with the
// agent's actions, the data controller's reply and update handling, and
// then the incoming and outgoing passes that deliver and collect values.
//
// Input: any number of frames back to back, each prefixed by a 2-byte
// little-endian length (the raw path admits frames of at most 10218 bytes;
// longer ones are given too, to reach the taker's drop).
#include <cstdint>
#include <cstring>

#include "Firmware/FirmwareClientEngine/SERHMServiceClientAgent.h"

namespace {

int getValues(RHMClientInterface *, int n, const int32_t *ids, uint32_t *out)
{
    for (int i = 0; i < n; ++i)
        out[i] = uint32_t(ids[i]) * 2654435761u;
    return 0;
}
int setValues(RHMClientInterface *, int, const int32_t *, const uint32_t *) { return 0; }
int variableId(RHMClientInterface *, const char *name, int32_t *id)
{
    // Some names are known, some not.
    if (name[0] == '\0' || (name[0] & 1))
        return -1;
    *id = (unsigned char)name[0] % 480;
    return 1;
}
int integerFlag(RHMClientInterface *, const char *name, int32_t *flag)
{
    *flag = name[0] == 'I';
    return 0;
}
int setId(RHMClientInterface *, const char *, int32_t, int32_t) { return 0; }

RHMClientInterface gClient = {getValues, setValues, variableId, integerFlag, setId, setId};

int dropSend(void *, int, int, ProtocolMsgTxRxArg *msg) { return msg->length; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static SchedulerTimer timer = [] {
        SchedulerTimer t;
        std::memset(&t, 0, sizeof t);
        t.period = 12000;
        return t;
    }();
    SERHMServiceClientAgent *a = createSERHMServiceClientAgent();
    if (!a)
        return 0;
    CommunicationDataTunnelParams tp;
    std::memset(&tp, 0, sizeof tp);
    tp.mode = COMM_TUNNEL_MODE_BOTH;
    tp.blocking = COMM_TUNNEL_NONBLOCKING;
    bool ok = initCommunicationDataTunnel(&a->tunnel, &tp) == 0;
    ok = ok && initSERHMServiceClientProtocolAgent(&a->root, a) == 0;
    const RHMClientDataControllerConfig cc = {1, 1 << 16, 12000, &timer, &gClient, 0, a, dropSend,
                                              getSERHMServiceClientAgentSimProtocolAgent(a)};
    ok = ok && initRHMClientDataController(&a->controller, &cc) == 0;
    if (ok) {
        a->client = &gClient;
        a->recv = recvFromRHMServiceClientAgent;
        size_t at = 0;
        while (at + 2 <= size) {
            size_t n = size_t(data[at]) | size_t(data[at + 1]) << 8;
            at += 2;
            if (n > size - at)
                n = size - at;
            if (n > 0) {
                CommPathTxRxArg put = {nullptr, const_cast<uint8_t *>(data + at), int32_t(n)};
                a->tunnel.recvFunc(&a->tunnel, 0, &put);
            }
            at += n;
            uint8_t buffer[SERHM_RECEIVE_BUFFER_BYTES];
            std::memset(buffer, 0, sizeof buffer);
            ProtocolMsgTxRxArg msg = {0, buffer, int32_t(sizeof buffer)};
            int mode = 0;
            if (a->recv(a, 0, &mode, &msg) > 0)
                translateProtocolAgent(&a->root, &msg, mode);
        }
        for (int32_t tick = 0; tick < 12; ++tick) {
            processRHMClientDataControllerSESubscription(&a->controller, tick);
            processRHMClientDataControllerSEPublication(&a->controller, tick);
            sendRHMClientDataControllerPendingUpdates(&a->controller);
        }
        destroyRHMClientDataController(&a->controller);
    }
    destroyZENTProtocolAgent(&a->root);
    destroyCommunicationDataTunnel(&a->tunnel);
    std::memset(&a->tunnel, 0, sizeof a->tunnel);
    discardSERHMServiceClientAgent(a);
    return 0;
}
