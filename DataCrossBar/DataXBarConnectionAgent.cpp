// Connection agent: identity exchange on premature paths and their
// time-to-live. The agent's lock guards only the pending table; it is
// released before any call into another component, and actions work on a
// copy of their entry.

#include "DataCrossBar/DataXBarConnectionAgent.h"

#include <errno.h>
#include <string.h>

#include <vector>

#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/ZENTTime.h"
#include "DataCrossBar/ZENTDataXBar.h"

namespace {

// Moves each pending path from a bare connection to a working link with a known peer. Adding a
// path records it and, on the opening side, sends the identity; the connection thread then takes
// messages from the tunnel and picks an action by the entry's state and the message's code. The
// action registers the neighbour, links the path to a TxRx agent and drops the entry. The time
// thread counts down what is left and closes the paths that run out. Init comes before start, and
// stop joins both threads before destroy frees what they use.
const char kSource[] = "DataCrossBar/DataXBarConnectionAgent";
// Length of one time-to-live pass, used both as the interval to check and as the sleep between
// checks. An entry added with 5 goes 4, 3, 2, 1, 0 and expires on its fifth pass.
const int32_t kPassUs = 1000000;

// The acquire load pairs with the release store in setRunning, so a thread that sees the flag
// change also sees what was written before it.
bool isRunning(const DataXBarConnectionAgent *agent) {
    return __atomic_load_n(&agent->running, __ATOMIC_ACQUIRE) == 1;
}

void setRunning(DataXBarConnectionAgent *agent, uint8_t value) {
    __atomic_store_n(&agent->running, value, __ATOMIC_RELEASE);
}

// Scoped hold of the agent's lock, so each early return gives it back. Copying is deleted because
// a copy would unlock the same mutex a second time.
class PendingGuard {
  public:
    explicit PendingGuard(DataXBarConnectionAgent *agent) : lock_(&agent->lock) {
        pthread_mutex_lock(lock_);
    }
    ~PendingGuard() { pthread_mutex_unlock(lock_); }
    PendingGuard(const PendingGuard &) = delete;
    PendingGuard &operator=(const PendingGuard &) = delete;

  private:
    pthread_mutex_t *lock_;
};

// Gives the live entry, not a copy: the time-to-live pass counts down through this pointer. Use it
// only under the lock, since another thread may add or remove entries as soon as the lock is free.
DataXBarPrematurePath *entryAt(DataXBarConnectionAgent *agent, int index) {
    return static_cast<DataXBarPrematurePath *>(getFromVArray(&agent->pending, index));
}

// Index of the path's entry, or -1. The caller holds the lock.
int findEntry(DataXBarConnectionAgent *agent, int32_t pathIndex) {
    const int n = getVArraySize(&agent->pending);
    for (int i = 0; i < n; ++i) {
        const DataXBarPrematurePath *entry = entryAt(agent, i);
        if (entry && entry->pathIndex == pathIndex) return i;
    }
    return -1;
}

// Looks the index up afresh, because one found under an earlier hold may be stale by now. It
// returns -1 when the entry has already gone, for example expired while an action worked on its
// copy; the actions carry on regardless.
int removeEntry(DataXBarConnectionAgent *agent, int32_t pathIndex) {
    PendingGuard guard(agent);
    const int index = findEntry(agent, pathIndex);
    if (index < 0) return -1;
    return removeFromVArray(&agent->pending, index);
}

// Identity and confirmation differ only in the code word, so both are built here. The phy is
// reached through the node, hence -1 for an agent without one.
int sendCode(DataXBarConnectionAgent *agent, int32_t path, int32_t code) {
    if (!agent || path < 0 || !agent->node) return -1;
    DataXBarIdentityMessage message;
    // Also sets the two reserved words, which travel as 0.
    memset(&message, 0, sizeof message);
    message.messageClass = DATAXBAR_IDENTITY_CLASS;
    message.payloadType = DATAXBAR_IDENTITY_PAYLOAD_TYPE;
    message.pathIndex = path;
    message.code = code;
    message.nodeId = agent->nodeId;
    message.nodeType = agent->nodeType;
    CommPathTxRxArg arg;
    arg.address = nullptr;
    arg.buffer = &message;
    arg.length = static_cast<int32_t>(sizeof message);
    return sendToZENTPhy(getDataXBarPhy(agent->node), path, &arg);
}

// A peer may name any node but itself as us, and only a well-formed id.
bool acceptablePeer(const DataXBarConnectionAgent *agent, int32_t peer) {
    return isDataXBarNodeID(peer) && peer != agent->nodeId;
}

// A flow opened towards the peer has waited for this connection: its
// request goes now rather than on the flow-control agent's next tick.
void sendWaitingFlowRequests(ZENTDataXBar *node) {
    processDataXBarFlowNegotiation(getDataXBarFlowControlAgent(node));
}

// Sleeps one pass on the agent's pair; stop cuts it short.
void sleepPass(DataXBarConnectionAgent *agent) {
    struct timespec deadline;
    if (futurecondtime(&deadline, kPassUs) != 0) return;
    lockZENTCondMutexPair(&agent->sleepPair);
    // The deadline is absolute, so waiting again after a spurious wake-up does not lengthen the
    // pass.
    while (isRunning(agent)) {
        if (waitZENTCondTill(&agent->sleepPair, &deadline) == ETIMEDOUT) break;
    }
    unlockZENTCondMutexPair(&agent->sleepPair);
}

}  // namespace

extern "C" {

// The slot is state * 2 + code: an accepted path (2) that gets an identity (0) uses slot 4, and an
// opener in state 1 that gets a confirmation (1) uses slot 3. A confirmation for an accepted path
// falls on the null slot 5 and is ignored.
DataXBarConnActionFunc const zent_conn_agent_actions[6] = {
    nullptr, nullptr,                              // state 0
    nullptr, actPreConnectionGetIdentityConfirm,   // state 1
    actPreConnectionGetIdentity, nullptr,          // state 2
};

// Builds the lock, table, tunnel and sleep pair in that order, and each failure undoes the earlier
// ones in reverse. The running flag is set last, and start insists on it.
int initDataXBarConnectionAgent(DataXBarConnectionAgent *agent,
                                const DataXBarConnectionAgentParams *params) {
    if (!agent) return -1;
    // Gives threadFunc, node and threadsStarted the unset values that start and stop test for. It
    // also wipes the handles of a live agent, so destroy such an agent before a second init.
    memset(agent, 0, sizeof *agent);
    if (initZENTRecursiveMutex(&agent->lock) != 0) return -1;
    int32_t initial = 32, step = 16;
    if (params) {
        agent->nodeId = params->nodeId;
        agent->nodeType = params->nodeType;
        agent->node = params->node;
        if (params->initialEntries > 0) initial = params->initialEntries;
        if (params->entryStep > 0) step = params->entryStep;
    }
    if (initZENTArray(&agent->pending, initial, step,
                      static_cast<int>(sizeof(DataXBarPrematurePath))) != 0) {
        destroyZENTMutex(&agent->lock);
        return -1;
    }
    CommunicationDataTunnelParams tp;
    memset(&tp, 0, sizeof tp);
    tp.queueBytes = 1024;
    tp.queueExpandBytes = 512;
    tp.entries = 32;
    tp.entryExpand = 16;
    tp.mode = COMM_TUNNEL_MODE_DIR0;
    tp.blocking = COMM_TUNNEL_BLOCKING;
    tp.timeoutUs = 1000000;
    if (initCommunicationDataTunnel(&agent->tunnel, &tp) != 0) {
        deleteZENTArray(&agent->pending);
        destroyZENTMutex(&agent->lock);
        return -1;
    }
    if (initZENTCondMutexPair(&agent->sleepPair) != 0) {
        destroyCommunicationDataTunnel(&agent->tunnel);
        deleteZENTArray(&agent->pending);
        destroyZENTMutex(&agent->lock);
        return -1;
    }
    // The time thread measures its first pass from here rather than from a zero time.
    gettimeofday(&agent->lastCheck, nullptr);
    setRunning(agent, 1);
    return 0;
}

// The node must still be alive at this point, because the pending paths are closed through its
// phy.
int destroyDataXBarConnectionAgent(DataXBarConnectionAgent *agent) {
    if (!agent) return -1;
    stopDataXBarConnectionAgent(agent);
    // The slots are copied out so that the closes below run without the lock. The table is emptied
    // in the same hold, so a call that comes back during a close finds no entry.
    std::vector<int32_t> paths;
    {
        PendingGuard guard(agent);
        const int n = getVArraySize(&agent->pending);
        for (int i = 0; i < n; ++i) {
            const DataXBarPrematurePath *entry = entryAt(agent, i);
            if (entry) paths.push_back(entry->pathIndex);
        }
        resetVArray(&agent->pending);
    }
    int result = 0;
    if (agent->node) {
        for (int32_t path : paths) {
            // A path the phy already reaped needs no close.
            if (hasCommunicationPath(getDataXBarPhy(agent->node), path) == 1)
                result |= closeCommunicationPath(getDataXBarPhy(agent->node), path, nullptr);
        }
    }
    deleteZENTArray(&agent->pending);
    destroyCommunicationDataTunnel(&agent->tunnel);
    destroyZENTCondMutexPair(&agent->sleepPair);
    destroyZENTMutex(&agent->lock);
    agent->connThread = 0;
    agent->timeThread = 0;
    setRunning(agent, 0);
    agent->node = nullptr;
    return result;
}

// Works once per init: stop leaves the running flag at 0, and a start after that is refused until
// the agent has been initialised again.
int startDataXBarConnectionAgent(DataXBarConnectionAgent *agent) {
    if (!agent || !isRunning(agent) || agent->threadsStarted) return -1;
    // A custom body replaces both loops. It has to return once running is cleared, because stop
    // joins both threads.
    ZENTThreadEntry conn = agent->threadFunc ? agent->threadFunc : runDataXBarConnectionAgentConn;
    ZENTThreadEntry time = agent->threadFunc ? agent->threadFunc : runDataXBarConnectionAgentTime;
    if (createZENTThread(&agent->connThread, conn, agent) != 0) {
        agent->connThread = 0;
        return -1;
    }
    if (createZENTThread(&agent->timeThread, time, agent) != 0) {
        agent->timeThread = 0;
        // The connection thread already runs. It must see the flag cleared and be woken from the
        // tunnel, or the join below could wait for a loop that does not end.
        setRunning(agent, 0);
        agent->tunnel.wakeFunc(&agent->tunnel);
        joinZENTThread(agent->connThread, nullptr);
        agent->connThread = 0;
        return -1;
    }
    agent->threadsStarted = 1;
    return 0;
}

// Must not be called from either of the two threads, which would then join itself. A second call
// finds the flag cleared and returns 0.
int stopDataXBarConnectionAgent(DataXBarConnectionAgent *agent) {
    if (!agent) return -1;
    if (!isRunning(agent)) return 0;
    // The flag is cleared under the pair's lock. Otherwise the time thread could read 1, miss the
    // broadcast and only then begin to wait, sleeping out its whole pass.
    lockZENTCondMutexPair(&agent->sleepPair);
    setRunning(agent, 0);
    broadcastZENTCondMutex(&agent->sleepPair);
    unlockZENTCondMutexPair(&agent->sleepPair);
    // The connection thread waits in the tunnel rather than on the pair, so it needs a wake-up of
    // its own.
    if (agent->tunnel.wakeFunc) agent->tunnel.wakeFunc(&agent->tunnel);
    int result = 0;
    if (agent->threadsStarted) {
        result |= joinZENTThread(agent->connThread, nullptr);
        result |= joinZENTThread(agent->timeThread, nullptr);
        agent->connThread = 0;
        agent->timeThread = 0;
        agent->threadsStarted = 0;
    }
    return result;
}

int addDataXBarConnectionAgentPath(DataXBarConnectionAgent *agent,
                                   const DataXBarPrematurePath *entry) {
    if (!agent || !entry || entry->pathIndex < 0) return -1;
    if (entry->state != DATAXBAR_PREMATURE_NEW && entry->state != DATAXBAR_PREMATURE_ACCEPTED)
        return -1;
    // The state and time-to-live are changed in this copy; the caller's entry stays as it was, and
    // a ttl given by the caller is ignored.
    DataXBarPrematurePath added = *entry;
    {
        PendingGuard guard(agent);
        // A first look for duplicates, so that no identity is sent on a path that is already
        // pending.
        if (findEntry(agent, added.pathIndex) >= 0) return -1;
    }
    if (added.state == DATAXBAR_PREMATURE_NEW) {
        if (sendDataXBarConnectionAgentIdentity(agent, added.pathIndex) < 0) return -1;
        added.state = DATAXBAR_PREMATURE_SENT;
    }
    added.ttl = DATAXBAR_PREMATURE_TTL;
    PendingGuard guard(agent);
    // Looked up again because the lock was free during the send and another caller may have added
    // the same path.
    if (findEntry(agent, added.pathIndex) >= 0) return -1;
    return addToVArray(&agent->pending, -1, &added) == 0 ? 0 : -1;
}

int removeDataXBarConnectionAgentPath(DataXBarConnectionAgent *agent, int32_t pathIndex) {
    if (!agent) return -1;
    return removeEntry(agent, pathIndex);
}

// The copy stays readable after the lock is released, though the entry itself may have moved on or
// gone by then.
int getDataXBarConnectionAgentPath(DataXBarConnectionAgent *agent, int32_t pathIndex,
                                   DataXBarPrematurePath *out) {
    if (!agent || !out) return -1;
    PendingGuard guard(agent);
    const int index = findEntry(agent, pathIndex);
    if (index < 0) return -1;
    *out = *entryAt(agent, index);
    return 0;
}

int getDataXBarConnectionAgentPathCount(DataXBarConnectionAgent *agent) {
    if (!agent) return -1;
    PendingGuard guard(agent);
    return getVArraySize(&agent->pending);
}

CommunicationDataTunnel *getDataXBarConnectionAgentDataTunnel(DataXBarConnectionAgent *agent) {
    return agent ? &agent->tunnel : nullptr;
}

int sendDataXBarConnectionAgentIdentity(DataXBarConnectionAgent *agent, int32_t path) {
    return sendCode(agent, path, DATAXBAR_IDENTITY_CODE);
}

int sendDataXBarConnectionAgentIdentityConfirm(DataXBarConnectionAgent *agent, int32_t path) {
    return sendCode(agent, path, DATAXBAR_IDENTITY_CONFIRM_CODE);
}

// Accepting side. Any failure returns before the entry is removed, so the path stays pending and
// the time-to-live pass can still close it.
int actPreConnectionGetIdentity(DataXBarConnectionAgent *agent, DataXBarPrematurePath *entry,
                                const int32_t *payload) {
    if (!agent || !entry || !payload || !agent->node) return -1;
    const int32_t peer = payload[1];
    const int32_t type = payload[2];
    if (!acceptablePeer(agent, peer)) return -1;
    ZENTDataXBar *node = agent->node;
    if (addDataXBarNeighbor(getDataXBarRoutingAgent(node), peer, type, entry->pathIndex) < 0)
        return -1;
    addDataXBarTxRxAgent(node, agent->nodeId, peer);
    // Linked before the confirmation goes out: the peer sends its flow
    // request as soon as it has the confirmation, and that request must
    // reach the TxRx agent, not this agent.
    if (linkCommunicationPathToTxRxAgent(node, peer, entry->pathIndex) != 0) return -1;
    if (sendDataXBarConnectionAgentIdentityConfirm(agent, entry->pathIndex) < 0) return -1;
    // The entry goes only after the link and the confirmation have succeeded; until then the
    // time-to-live pass still covers the path.
    removeEntry(agent, entry->pathIndex);
    sendWaitingFlowRequests(node);
    return 1;
}

// Opening side. The entry already names the node it expects, so a confirmation from another node
// is refused before anything is registered. Nothing is sent back: the exchange ends here.
int actPreConnectionGetIdentityConfirm(DataXBarConnectionAgent *agent,
                                       DataXBarPrematurePath *entry, const int32_t *payload) {
    if (!agent || !entry || !payload || !agent->node) return -1;
    const int32_t peer = payload[1];
    const int32_t type = payload[2];
    if (peer != entry->peerId || !acceptablePeer(agent, peer)) return -1;
    ZENTDataXBar *node = agent->node;
    if (addDataXBarNeighbor(getDataXBarRoutingAgent(node), peer, type, entry->pathIndex) < 0)
        return -1;
    // The opener made the TxRx agent of its peer; make sure of it all the
    // same, the clean-up may have taken an idle one meanwhile.
    addDataXBarTxRxAgent(node, agent->nodeId, peer);
    if (linkCommunicationPathToTxRxAgent(node, peer, entry->pathIndex) != 0) return -1;
    removeEntry(agent, entry->pathIndex);
    sendWaitingFlowRequests(node);
    return 1;
}

int processDataXBarConnectionAgentMessage(DataXBarConnectionAgent *agent, const void *message,
                                          int32_t length) {
    if (!agent || !message || length < DATAXBAR_IDENTITY_HEADER_BYTES) return -1;
    // Copied out rather than cast, since the message pointer carries no promise of alignment.
    int32_t header[3];
    memcpy(header, message, sizeof header);
    if (header[0] != DATAXBAR_IDENTITY_CLASS) {
        // The far end of a path that has just been handed over may speak
        // before the hand-over reached the path: pass such data and flow
        // control frames on to where the path now delivers. A premature
        // path's other frames are dropped.
        if ((header[0] == 0 || header[0] == 3) && agent->node) {
            {
                PendingGuard guard(agent);
                if (findEntry(agent, header[2]) >= 0) return 0;
            }
            CommPathTxRxArg msg = {nullptr, const_cast<void *>(message), length};
            forwardToCommunicationPathTunnel(getDataXBarPhy(agent->node), header[2], &agent->tunnel,
                                             &msg);
        }
        return 0;
    }
    if (length < DATAXBAR_IDENTITY_MESSAGE_BYTES) {
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                  "Identity message of %d bytes on path %d dropped\n", length, header[2]);
        return -1;
    }
    int32_t payload[DATAXBAR_IDENTITY_PAYLOAD_BYTES / 4];
    memcpy(payload, static_cast<const char *>(message) + DATAXBAR_IDENTITY_HEADER_BYTES,
           sizeof payload);
    const int32_t code = payload[0];
    // Other codes have to stop here, before the code becomes part of a table index.
    if (code != DATAXBAR_IDENTITY_CODE && code != DATAXBAR_IDENTITY_CONFIRM_CODE) return 0;
    if (!acceptablePeer(agent, payload[1])) {
        LOGprintf(0, kSource, __LINE__, ZENTLOG_WARNING,
                  "Identity naming node 0x%08X on path %d refused\n",
                  static_cast<unsigned>(payload[1]), header[2]);
        return -1;
    }
    DataXBarPrematurePath entry;
    {
        PendingGuard guard(agent);
        const int index = findEntry(agent, header[2]);
        if (index < 0) return 0;
        entry = *entryAt(agent, index);
    }
    // Together with the code test this bounds the index: the largest is 2 * 2 + 1 = 5, the last
    // slot, while a code of 2 in state 2 would have given 6.
    if (entry.state < 0 || entry.state > DATAXBAR_PREMATURE_ACCEPTED) return 0;
    DataXBarConnActionFunc action = zent_conn_agent_actions[entry.state * 2 + code];
    if (!action) return 0;
    return action(agent, &entry, payload);
}

int processDataXBarConnectionAgentTTL(DataXBarConnectionAgent *agent) {
    if (!agent) return -1;
    std::vector<int32_t> expired;
    {
        PendingGuard guard(agent);
        // Goes from the end, so that a removal at i cannot make the loop skip an entry it has yet
        // to visit.
        for (int i = getVArraySize(&agent->pending) - 1; i >= 0; --i) {
            DataXBarPrematurePath *entry = entryAt(agent, i);
            if (!entry) continue;
            if (--entry->ttl <= 0) {
                expired.push_back(entry->pathIndex);
                removeFromVArray(&agent->pending, i);
            }
        }
    }
    int result = 0;
    for (int32_t path : expired) {
        LOGprintf(0, kSource, __LINE__, ZENTLOG_INFO,
                  "Premature path %d closed: no identity within %d s\n", path,
                  DATAXBAR_PREMATURE_TTL);
        // One failed close does not keep the other paths from being closed. The entry has already
        // gone, so the close is not tried again on a later pass.
        if (agent->node && closeCommunicationPath(getDataXBarPhy(agent->node), path, nullptr) != 0)
            result = -1;
    }
    return result;
}

void *runDataXBarConnectionAgentConn(void *arg) {
    DataXBarConnectionAgent *agent = static_cast<DataXBarConnectionAgent *>(arg);
    if (!agent) return nullptr;
    std::vector<char> storage(DATAXBAR_CONN_TAKE_BYTES);
    char *buffer = storage.data();
    while (isRunning(agent)) {
        CommPathTxRxArg msg;
        msg.address = nullptr;
        msg.buffer = buffer;
        msg.length = DATAXBAR_CONN_TAKE_BYTES;
        // A message too large for us is dropped by the take, never left to
        // block the line.
        const int n = commDataTunnelTakeOrDrop(&agent->tunnel, 0, &msg);
        // Nothing usable was taken. Going round tests the running flag again, which is how a
        // wake-up from stop ends the thread.
        if (n <= 0) continue;
        processDataXBarConnectionAgentMessage(agent, buffer, n);
    }
    return nullptr;
}

void *runDataXBarConnectionAgentTime(void *arg) {
    DataXBarConnectionAgent *agent = static_cast<DataXBarConnectionAgent *>(arg);
    if (!agent) return nullptr;
    while (isRunning(agent)) {
        // The sleep may end early, so the elapsed time decides whether entries lose a pass, not
        // the number of wake-ups.
        if (timeup(&agent->lastCheck, kPassUs) == 1) {
            // Restarted before the pass, so the time spent closing paths counts towards the next
            // interval instead of stretching it.
            gettimeofday(&agent->lastCheck, nullptr);
            processDataXBarConnectionAgentTTL(agent);
        }
        sleepPass(agent);
    }
    return nullptr;
}

int describeDataXBarConnectionAgent(DataXBarConnectionAgent *agent) {
    if (!agent) return -1;
    PendingGuard guard(agent);
    const int n = getVArraySize(&agent->pending);
    for (int i = 0; i < n; ++i) (void)entryAt(agent, i);
    return 0;
}

}  // extern "C"
