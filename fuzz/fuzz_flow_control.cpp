// Flow control messages of arbitrary bytes: the TxRx receive translation
// of a local message and the flow control agent's handling of one message
// of its direction 0, on an agent that holds a few flows in different
// stages of negotiation.
// Input: 1 byte selecting the path in, then the message bytes.
//   bit 0 clear: a flow-header message handed to the agent (direction 0,
//                then the in thread's step when it was queued);
//   bit 0 set:   a local message taken by a TxRx agent whose peer kind is
//                chosen by bits 1-2 (remote node, sub address, anycast),
//                then, when accepted, handed to the agent the same way.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "DataCrossBar/DataXBarFlowControlAgent.h"
#include "DataCrossBar/DataXBarTxRxAgent.h"

namespace {

const int32_t kOwn = 1 << 16;
const int32_t kPeer = 2 << 16;

int routeHook(void *, int32_t destination, DataXBarRoute *route)
{
    if (destination == -1) return -1;
    *route = {destination, destination, 12, 1, 8, 4};
    return 0;
}

int transmitHook(void *, const DataXBarRoute *, CommPathTxRxArg *message)
{
    // What leaves must be a whole flow-header message.
    if (message->length < DATAXBAR_FLOW_HEADER_SIZE || message->length > DATAXBAR_FC_MAX_MESSAGE)
        abort();
    return message->length;
}

void handToAgent(DataXBarFlowControlAgent *agent, uint8_t *bytes, int32_t length)
{
    // The agent may rewrite the message in place: give it its own copy of
    // exactly the bytes there.
    uint8_t *copy = static_cast<uint8_t *>(malloc(length > 0 ? static_cast<size_t>(length) : 1));
    if (!copy) return;
    memcpy(copy, bytes, static_cast<size_t>(length));
    CommPathTxRxArg msg = {nullptr, copy, length};
    sendToDataXBarFlowControlAgent(agent, 0, &msg);
    while (agent->tunnel.queue0.count > 0) processFlowControlCtrlInfo(agent);
    free(copy);
    processFlowControlCtrlMessage(agent, bytes, length);
    processDataXBarFlowNegotiation(agent);
    processDataXBarFlowAliveAcknowledge(agent);
    processDataXBarFlowTTL(agent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 12000) return 0;
    const uint8_t mode = data[0];
    const int32_t length = static_cast<int32_t>(size - 1);
    uint8_t *bytes = static_cast<uint8_t *>(malloc(length > 0 ? static_cast<size_t>(length) : 1));
    if (!bytes) return 0;
    memcpy(bytes, data + 1, static_cast<size_t>(length));

    DataXBarFlowControlAgent agent;
    DataXBarFlowControlAgentConfig config = {kOwn, 0, 0, 0, 0, nullptr};
    if (initDataXBarFlowControlAgent(&agent, &config) != 0) abort();
    agent.route = routeHook;
    agent.transmit = transmitHook;
    // Flow 0 waits for a confirm, flow 1 is settled with remote flow 40,
    // flow 2 belongs to a local address and is still unnegotiated, flow 3
    // is ready and has an uplink.
    int32_t f0 = addDataXBarFlow(&agent, kPeer, 1, 2);
    updateDataXBarFlowState(&agent, f0, DATAXBAR_FLOW_STATE_REQUESTED);
    int32_t f1 = addDataXBarFlow(&agent, kPeer, 1, 2);
    setDataXBarFlowDestination(&agent, f1, 40, 3);
    updateDataXBarFlowState(&agent, f1, DATAXBAR_FLOW_STATE_ACCEPTED);
    addDataXBarFlow(&agent, kOwn | 7, -1, -1);
    int32_t f3 = addDataXBarFlow(&agent, kPeer, 1, 2);
    updateDataXBarFlowState(&agent, f3, DATAXBAR_FLOW_STATE_ACCEPTED);
    processDataXBarFlowNegotiation(&agent);
    CommunicationDataTunnel uplink;
    CommunicationDataTunnelParams p = {0, 0, 0, 0, COMM_TUNNEL_MODE_DIR0, COMM_TUNNEL_NONBLOCKING, 0};
    if (initCommunicationDataTunnel(&uplink, &p) != 0) abort();
    DataXBarFlowUplink link = {-1, &uplink};
    setDataXBarFlowUplink(&agent, f3, &link);

    if ((mode & 1) == 0) {
        handToAgent(&agent, bytes, length);
    } else {
        static const int32_t peers[4] = {kPeer, kOwn | 7, kOwn | 0x8000 | (1 << 8), 5 << 16};
        DataXBarTxRxAgent txrx;
        memset(&txrx, 0, sizeof txrx);
        DataXBarTxRxAgentInit init = {kOwn, peers[(mode >> 1) & 3], nullptr};
        if (initDataXBarTxRxAgent(&txrx, &init) != 0) abort();
        int32_t accepted = acceptDataXBarTxRxIncoming(&txrx, bytes, length);
        if (accepted >= 0) {
            if (accepted != length) abort();
            handToAgent(&agent, bytes, accepted);
            // And back out again, as a reply would go.
            if (translateDataXBarFlowToLocalHeader(bytes) == 0) {
                CommPathTxRxArg put = {nullptr, bytes, accepted};
                commDataTunnelRecvFunc(&txrx.tunnel, 1, &put);
                uint8_t out[10240];
                struct sockaddr_in address;
                CommPathTxRxArg take = {&address, out, 10238};
                if (txrx.tunnel.queue1.count > 0) recvFromDataXBarTxRxAgent(&txrx, 1, &take);
            }
        }
        destroyDataXBarTxRxAgent(&txrx);
    }

    setDataXBarFlowUplink(&agent, f3, nullptr);
    destroyCommunicationDataTunnel(&uplink);
    destroyDataXBarFlowControlAgent(&agent);
    free(bytes);
    return 0;
}
