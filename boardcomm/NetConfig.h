/*
 * The network-adapter configuration of the comm task: the XML file named by
 * the environment variable "HC_CONFIG_FILE", whose root element (any name)
 * holds "NetworkAdapter" elements with the attributes "type" ("ETH", "CAN"
 * or "IPC"), "deviceHandle" (interface name) and "port". An ETH adapter may
 * also name its one UDP peer, "peer" (a dotted IPv4 address): then only that
 * address's datagrams are taken, and no other host on the interface can
 * make itself the peer that board messages and firmware go to.
 */
#ifndef KORA_BOARDCOMM_NETCONFIG_H
#define KORA_BOARDCOMM_NETCONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NET_CONFIG_ENV "HC_CONFIG_FILE"
#define NET_ADAPTER_ETH 0
#define NET_ADAPTER_CAN 1
#define NET_ADAPTER_IPC 2
#define NET_DEVICE_HANDLE_MAX 16
/* The count is an unsigned byte: a file listing more is refused. */
#define NET_MAX_ADAPTERS 255

typedef struct NetworkAdapterRecord {
    uint8_t type;
    char deviceHandle[NET_DEVICE_HANDLE_MAX + 1];
    uint16_t port; /* 0 when absent */
    uint32_t peer; /* "peer" in host byte order; 0 when absent (any sender) */
} NetworkAdapterRecord;

/* Reads the file named by HC_CONFIG_FILE into a new list (*list, *count):
 * 0, 11 (a bad entry: the list is still given; more than 255 adapters: no
 * list) or 12 (variable unset, file missing, unreadable or without a root
 * element; no list). Without a list *list is null and *count 0. */
int getNetworkAdapterList(NetworkAdapterRecord **list, uint8_t *count);
/* The same for a document in memory (the file's text, length bytes). */
int parseNetworkAdapterList(const char *text, uint32_t length, NetworkAdapterRecord **list,
                            uint8_t *count);
void freeNetworkAdapterList(NetworkAdapterRecord *list);

#ifdef __cplusplus
}
#endif

#endif
