/* Connection agent: holds the premature paths of a data cross bar node (TCP
 * connections whose far node is not known yet), exchanges identity messages
 * on them and hands a path to the routing agent (as a neighbour) and to a
 * TxRx agent once the far node is known. A premature path that does not
 * finish the exchange within five time-to-live passes (about 5 s) is closed.
 *
 * Roles: the connecting node adds its path in state 0, which sends its
 * identity at once (state 1) and waits for the confirmation; the accepting
 * node (the phy's TCP daemon) adds its path in state 2 and waits for the
 * peer's identity, which it answers with a confirmation.
 *
 * Identity messages travel as local messages of class 1, payload type 2:
 * {class, type, pathIndex} followed by five 32-bit words {code, nodeId,
 * nodeType, 0, 0}; 32 bytes in all. A message shorter than that, a code
 * other than 0 or 1, a node id that fails the node-id test or equals the
 * agent's own id, or a message that does not fit the entry's state is
 * dropped. Data and flow-control frames of a path that is no longer
 * premature (they raced ahead of its hand-over) are passed on to the
 * tunnel the path is linked to now.
 *
 * Locking: `lock` guards `pending` and is never held while calling into
 * another component (routing agent, TxRx agents, phy), so callers may add
 * paths while they hold their own locks. */
#ifndef KORA_DATAXBAR_DATAXBARCONNECTIONAGENT_H
#define KORA_DATAXBAR_DATAXBARCONNECTIONAGENT_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "DataCrossBar/CommunicationDataTunnel.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ZENTDataXBar;

#define DATAXBAR_PREMATURE_KIND 7
#define DATAXBAR_PREMATURE_TTL 5

#define DATAXBAR_PREMATURE_NEW 0      /* outgoing, identity not sent yet */
#define DATAXBAR_PREMATURE_SENT 1     /* outgoing, waiting for the confirmation */
#define DATAXBAR_PREMATURE_ACCEPTED 2 /* accepted, waiting for the identity */

#define DATAXBAR_IDENTITY_CODE 0
#define DATAXBAR_IDENTITY_CONFIRM_CODE 1
#define DATAXBAR_IDENTITY_CLASS 1
#define DATAXBAR_IDENTITY_PAYLOAD_TYPE 2
#define DATAXBAR_IDENTITY_HEADER_BYTES 12  /* class, type, pathIndex */
#define DATAXBAR_IDENTITY_PAYLOAD_BYTES 20 /* code, id, type, 0, 0 */
#define DATAXBAR_IDENTITY_MESSAGE_BYTES 32
#define DATAXBAR_CONN_TAKE_BYTES 10236     /* largest message the thread takes */

/* Premature-path entry. */
typedef struct DataXBarPrematurePath {
    int32_t pathIndex; /* phy slot */
    int32_t peerId;    /* expected far node; 0 on accepted paths */
    int32_t kind;      /* 7 */
    int32_t state;     /* 0, 1 or 2, see above */
    int32_t ttl;       /* passes left; 5 when added */
} DataXBarPrematurePath;

/* Identity or confirmation as a local message, host order. */
typedef struct DataXBarIdentityMessage {
    int32_t messageClass; /* 1 */
    int32_t payloadType;  /* 2 */
    int32_t pathIndex;
    int32_t code;         /* 0 identity, 1 confirmation */
    int32_t nodeId;
    int32_t nodeType;
    int32_t reserved[2];  /* 0 */
} DataXBarIdentityMessage;

typedef struct DataXBarConnectionAgentParams {
    int32_t nodeId;
    int32_t nodeType;
    int32_t initialEntries; /* 0 or less: 32 */
    int32_t entryStep;      /* 0 or less: 16 */
    struct ZENTDataXBar *node;
} DataXBarConnectionAgentParams;

typedef struct DataXBarConnectionAgent {
    int32_t nodeId;
    int32_t nodeType;
    ZENTArray pending;          /* DataXBarPrematurePath entries */
    pthread_mutex_t lock;       /* recursive; guards pending */
    struct timeval lastCheck;   /* last time-to-live pass (time thread only) */
    CommunicationDataTunnel tunnel; /* what premature paths receive */
    ZENTThreadEntry threadFunc; /* optional body of both threads (argument: the agent) */
    pthread_t connThread;
    pthread_t timeThread;
    uint8_t running;            /* read and written atomically */
    struct ZENTDataXBar *node;
    /* Added: the time thread sleeps on this pair so that stop ends it at
     * once instead of after up to a second. */
    ZENTCondMutexPair sleepPair;
    uint8_t threadsStarted;
} DataXBarConnectionAgent;

/* params may be NULL (ids 0, defaults, no node). 0 / -1. */
int initDataXBarConnectionAgent(DataXBarConnectionAgent *agent,
                                const DataXBarConnectionAgentParams *params);
/* Closes the path of every pending entry; 0, or the OR of the close
 * results. Stops the threads first when they still run. */
int destroyDataXBarConnectionAgent(DataXBarConnectionAgent *agent);
int startDataXBarConnectionAgent(DataXBarConnectionAgent *agent);
/* 0 when not running, else the OR of the join results. */
int stopDataXBarConnectionAgent(DataXBarConnectionAgent *agent);

/* Only states 0 and 2; state 0 sends the identity at once (state 1). The
 * entry is copied; a second entry for a path already pending is refused.
 * 0 / -1. */
int addDataXBarConnectionAgentPath(DataXBarConnectionAgent *agent,
                                   const DataXBarPrematurePath *entry);
/* Drops the pending entry of a path slot without closing the path; 0, or
 * -1 when none. */
int removeDataXBarConnectionAgentPath(DataXBarConnectionAgent *agent, int32_t pathIndex);
/* Copies the pending entry of a path slot; 0, or -1 when none. */
int getDataXBarConnectionAgentPath(DataXBarConnectionAgent *agent, int32_t pathIndex,
                                   DataXBarPrematurePath *out);
/* Number of pending entries, -1 for NULL. */
int getDataXBarConnectionAgentPathCount(DataXBarConnectionAgent *agent);
CommunicationDataTunnel *getDataXBarConnectionAgentDataTunnel(DataXBarConnectionAgent *agent);

/* As sendToZENTPhy for the slot. */
int sendDataXBarConnectionAgentIdentity(DataXBarConnectionAgent *agent, int32_t path);
int sendDataXBarConnectionAgentIdentityConfirm(DataXBarConnectionAgent *agent, int32_t path);

/* payload: the five payload words (code first), at least 20 bytes.
 * 1 when the entry was completed (and removed), -1 otherwise. */
int actPreConnectionGetIdentity(DataXBarConnectionAgent *agent, DataXBarPrematurePath *entry,
                                const int32_t *payload);
int actPreConnectionGetIdentityConfirm(DataXBarConnectionAgent *agent,
                                       DataXBarPrematurePath *entry, const int32_t *payload);

typedef int (*DataXBarConnActionFunc)(DataXBarConnectionAgent *agent,
                                      DataXBarPrematurePath *entry, const int32_t *payload);
/* Indexed by state * 2 + code; NULL = ignored. */
extern DataXBarConnActionFunc const zent_conn_agent_actions[6];

/* One step of the connection thread for a message taken from the tunnel
 * (length bytes at message): checks it and runs the action of the entry's
 * state. 1 when an entry was completed, 0 when the message was ignored,
 * -1 when it was refused or the action failed. */
int processDataXBarConnectionAgentMessage(DataXBarConnectionAgent *agent, const void *message,
                                          int32_t length);

/* One pass: every entry loses a second; expired ones have their path
 * closed and are removed. -1 when a close failed, else 0. */
int processDataXBarConnectionAgentTTL(DataXBarConnectionAgent *agent);
/* Thread bodies (argument: the agent); return NULL. */
void *runDataXBarConnectionAgentConn(void *agent);
void *runDataXBarConnectionAgentTime(void *agent);
/* Walks the entries; no output. 0 / -1. */
int describeDataXBarConnectionAgent(DataXBarConnectionAgent *agent);

#ifdef __cplusplus
}
#endif

#endif
