/*
 * The link map: on which link each board id was last heard. The receive
 * thread writes it, the router reads it; entries are single bytes read and
 * written without a lock (a stale entry sends one message on the link the
 * board used before).
 */
#ifndef KORA_BOARDCOMM_COMMLINKMAP_H
#define KORA_BOARDCOMM_COMMLINKMAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COMM_LINK_CAN0 0
#define COMM_LINK_CAN1 1
#define COMM_LINK_ETH 3
#define COMM_LINK_ALL 0xFF /* not learned yet: every link */
#define COMM_LINK_MAP_SIZE 256

/* Sets the entry of boardId (board id 0 is never learned); returns boardId. */
int SetCanIDSrc(uint8_t boardId, uint8_t link);
uint8_t GetCanIDSrc(uint8_t boardId);
/* Sets every entry (CommTask_Init fills the map with COMM_LINK_ALL). */
void commLinkMapFill(uint8_t link);

#ifdef __cplusplus
}
#endif

#endif
