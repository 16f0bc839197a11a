// Arbitrary messages through the board's receive tree: a root without an id
// holding the simulation protocol, with actions that hand each decoded
// payload to the core conversation converters as the data controller does.
//
// Input: byte 0 selects the byte-order mode (values past 4 are kept, as an
// invalid mode from a phy header would be); the rest is the message.

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "CoreDataManager/ZENTProtocolAgent.h"
#include "Firmware/FirmwareClientEngine/CoreConversation.h"
#include "Firmware/FirmwareClientEngine/SimProtocolAgent.h"

namespace {

int convertUpdate(ZENTProtocolCommand *, void *, ProtocolMsgTxRxArg *msg)
{
    ZENTArray out;
    initZENTArray(&out, 16, 16, sizeof(SimUpdateEntry));
    CoreconvUpdateOut o{0, 0, &out};
    const int rc = coreconvUpdateSimulator(msg->data, &o);
    deleteZENTArray(&out);
    return rc;
}

template <int (*Conv)(const void *, CoreconvEntriesOut *), int Size>
int convertEntries(ZENTProtocolCommand *, void *, ProtocolMsgTxRxArg *msg)
{
    ZENTArray out;
    initZENTArray(&out, 16, 16, Size);
    CoreconvEntriesOut o{0, &out};
    const int rc = Conv(msg->data, &o);
    deleteZENTArray(&out);
    return rc;
}

const ProtocolCommandActionEntry kActions[] = {
    {SIM_DATA_CMD_SUBSCRIBE, convertEntries<coreconvSubscribeSimulator, sizeof(SimSubscriptionEntry)>},
    {SIM_DATA_CMD_PUBLISH, convertEntries<coreconvPublishSimulator, sizeof(SimPublicationEntry)>},
    {SIM_DATA_CMD_UPDATE, convertUpdate},
    {SIM_DATA_CMD_SUBSCRIBE_REPLY,
     convertEntries<coreconvSubscribeSimulatorReply, sizeof(SimSubscribeReplyEntry)>},
    {SIM_DATA_CMD_PUBLISH_REPLY, convertEntries<coreconvPublishSimulatorReply, sizeof(SimPublishReplyEntry)>},
    {SIM_DATA_CMD_UNSUBSCRIBE, convertEntries<coreconvUnsubscribeSimulator, 4>},
    {SIM_DATA_CMD_UNPUBLISH, convertEntries<coreconvUnpublishSimulator, 4>},
};

struct Trees {
    ZENTProtocolAgent root;  // id 127 holding the simulation agent
    ZENTProtocolAgent solo;  // the simulation agent as a root
    Trees()
    {
        ZENTProtocolAgentConfig rc;
        std::memset(&rc, 0, sizeof(rc));
        rc.id = 127;
        rc.subProtocolCapacity = 6;
        rc.commandCapacity = 0;
        rc.convertHeaders = 1;
        initZENTProtocolAgent(&root, &rc);
        ZENTProtocolAgent scratch;
        initZENTSimProtocolAgent(&scratch, nullptr);
        addZENTProtocolAgentSubProtocol(&root, &scratch);
        initZENTSimProtocolAgent(&solo, nullptr);
        for (ZENTProtocolAgent *sim : {getProtocolAgentSubProtocol(&root, 4), &solo})
            setProtocolAgentCommandAction(findProtocolAgentSubProtocol(sim, 2, 127),
                                          sizeof(kActions) / sizeof(kActions[0]), kActions);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Trees trees;
    if (size < 1 || size > 20000)
        return 0;
    const int mode = data[0] % 8;
    const size_t n = size - 1;
    for (ZENTProtocolAgent *top : {&trees.root, &trees.solo}) {
        // Exactly n bytes on the heap, so any read past the message is seen.
        uint8_t *buf = new uint8_t[n ? n : 1];
        if (n)
            std::memcpy(buf, data + 1, n);
        ProtocolMsgTxRxArg msg{0, buf, static_cast<int32_t>(n)};
        (void)top->translate(top, &msg, mode);
        delete[] buf;
    }
    return 0;
}
