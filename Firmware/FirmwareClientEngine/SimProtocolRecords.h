/*
 * Records and constants of the simulation protocol.
 *
 * The entry records below are laid out exactly as on the wire (big-endian
 * there, host order once a receive handler has converted them, and host order
 * in every caller's ZENTArray). Only the numeric words lead each record; the
 * 32-byte names are never byte-swapped.
 */
#ifndef KORA_SIM_PROTOCOL_RECORDS_H
#define KORA_SIM_PROTOCOL_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol ids of the simulation protocol tree. */
#define SIM_PROTOCOL_ID            4
#define SIM_CTRL_PROTOCOL_ID       1
#define SIM_DATA_PROTOCOL_ID       2

/* Control command codes. */
#define SIM_CTRL_CMD_PAUSE         3

/* Data command codes. */
#define SIM_DATA_CMD_SUBSCRIBE         1
#define SIM_DATA_CMD_PUBLISH           2
#define SIM_DATA_CMD_UPDATE            3
#define SIM_DATA_CMD_UNSUBSCRIBE       4
#define SIM_DATA_CMD_UNPUBLISH         5
#define SIM_DATA_CMD_SUBSCRIBE_REPLY   0x101
#define SIM_DATA_CMD_PUBLISH_REPLY     0x102

/* Command header (8) plus one sub-command header (4) in front of every payload. */
#define SIM_MSG_HEADER_BYTES       12
/* Buffer size the simulation data client uses for one outgoing message. */
#define SIM_MSG_BUFFER_BYTES       10004
/* Field width of a variable name: at most 31 characters and a NUL. */
#define SIM_NAME_BYTES             32

/* A value word: float bits when the entry's scale is 0, otherwise the signed
 * integer scale * value truncated toward zero. */
typedef union SimValueWord {
    float   f;
    int32_t i;
} SimValueWord;

/* Request to receive a variable from the engine. 44 bytes. */
typedef struct SimSubscriptionEntry {
    int32_t simTag;     /* caller's word for the variable, passed to the engine */
    int32_t group;      /* requested update period in microseconds */
    int32_t reserved;   /* passed to the engine; 0 from the comm thread */
    char    name[SIM_NAME_BYTES];
} SimSubscriptionEntry;

/* Offer to send a variable to the engine. 40 bytes. */
typedef struct SimPublicationEntry {
    int32_t simTag;
    int32_t group;
    char    name[SIM_NAME_BYTES];
} SimPublicationEntry;

/* One value update. 12 bytes. */
typedef struct SimUpdateEntry {
    int32_t      subId;  /* sub id the board's set gave the variable */
    int32_t      scale;  /* 0: value holds float bits */
    SimValueWord value;
} SimUpdateEntry;

/* Engine's answer to one subscription. 52 bytes. */
typedef struct SimSubscribeReplyEntry {
    int32_t      simTag;
    int32_t      group;    /* update period the board files the variable under */
    int32_t      reserved;
    int32_t      scale;
    SimValueWord value;    /* initial value, encoded as in SimUpdateEntry */
    char         name[SIM_NAME_BYTES];
} SimSubscribeReplyEntry;

/* Engine's answer to one publication. 48 bytes. */
typedef struct SimPublishReplyEntry {
    int32_t      simTag;
    int32_t      group;
    int32_t      scale;
    SimValueWord value;
    char         name[SIM_NAME_BYTES];
} SimPublishReplyEntry;

/* Numeric words at the head of each entry that the byte-order mode converts. */
#define SIM_SUBSCRIPTION_ENTRY_WORDS    3
#define SIM_PUBLICATION_ENTRY_WORDS     2
#define SIM_UPDATE_ENTRY_WORDS          3
#define SIM_SUBSCRIBE_REPLY_ENTRY_WORDS 5
#define SIM_PUBLISH_REPLY_ENTRY_WORDS   4

#ifdef __cplusplus
}
#define KORA_SIM_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KORA_SIM_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

KORA_SIM_STATIC_ASSERT(sizeof(SimValueWord) == 4, "value word is 4 bytes");
KORA_SIM_STATIC_ASSERT(sizeof(SimSubscriptionEntry) == 44, "subscription entry is 44 bytes");
KORA_SIM_STATIC_ASSERT(sizeof(SimPublicationEntry) == 40, "publication entry is 40 bytes");
KORA_SIM_STATIC_ASSERT(sizeof(SimUpdateEntry) == 12, "update entry is 12 bytes");
KORA_SIM_STATIC_ASSERT(sizeof(SimSubscribeReplyEntry) == 52, "subscribe reply entry is 52 bytes");
KORA_SIM_STATIC_ASSERT(sizeof(SimPublishReplyEntry) == 48, "publish reply entry is 48 bytes");

#undef KORA_SIM_STATIC_ASSERT

#endif /* KORA_SIM_PROTOCOL_RECORDS_H */
