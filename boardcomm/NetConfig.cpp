// The network-adapter file of the comm task, read with tinyxml2.
#include "NetConfig.h"

#include "CommMessage.h"
#include "CommVerbose.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <tinyxml2.h>

namespace {

const char kAdapterElement[] = "NetworkAdapter";

int adapterType(const char *text) {
    if (!text) return -1;
    if (strcmp(text, "ETH") == 0) return NET_ADAPTER_ETH;
    if (strcmp(text, "CAN") == 0) return NET_ADAPTER_CAN;
    if (strcmp(text, "IPC") == 0) return NET_ADAPTER_IPC;
    return -1;
}

// Fills one record; COMM_OK or COMM_INVALID_CONFIG after printing why.
int readAdapter(const tinyxml2::XMLElement *element, int k, NetworkAdapterRecord *record) {
    int result = COMM_OK;
    int type = adapterType(element->Attribute("type"));
    if (type < 0) {
        verbPrintf("Invalid network type for network #%i", k);
        result = COMM_INVALID_CONFIG;
    } else {
        record->type = static_cast<uint8_t>(type);
    }
    // A missing handle names no interface at all: as bad as an over-long one.
    const char *handle = element->Attribute("deviceHandle");
    if (!handle || strlen(handle) > NET_DEVICE_HANDLE_MAX) {
        verbPrintf("Invalid network handle length for network #%i", k);
        result = COMM_INVALID_CONFIG;
    } else {
        memcpy(record->deviceHandle, handle, strlen(handle) + 1);
    }
    // Only a value that is a port is taken; anything else counts as absent.
    int port = 0;
    if (element->QueryIntAttribute("port", &port) == tinyxml2::XML_SUCCESS && port >= 0 &&
        port <= 0xFFFF)
        record->port = static_cast<uint16_t>(port);
    // A peer that is given must be an address: a typo must not leave the
    // link open to every sender.
    if (const char *peer = element->Attribute("peer")) {
        struct in_addr a;
        if (inet_pton(AF_INET, peer, &a) != 1 || a.s_addr == 0) {
            verbPrintf("Invalid peer address for network #%i\n", k);
            result = COMM_INVALID_CONFIG;
        } else {
            record->peer = ntohl(a.s_addr);
        }
    }
    return result;
}

int readDocument(const tinyxml2::XMLDocument &doc, NetworkAdapterRecord **list, uint8_t *count) {
    const tinyxml2::XMLElement *root = doc.RootElement();
    if (!root) {
        verbPrintf("failed to parse config file please verify %s environment variable\n",
                   NET_CONFIG_ENV);
        return COMM_CONFIG_MISSING;
    }
    unsigned n = 0;
    for (const tinyxml2::XMLElement *e = root->FirstChildElement(kAdapterElement); e;
         e = e->NextSiblingElement(kAdapterElement))
        ++n;
    if (n > NET_MAX_ADAPTERS) {
        verbPrintf("Too many network adapters: %u, at most %u\n", n, NET_MAX_ADAPTERS);
        return COMM_INVALID_CONFIG;
    }
    auto *records = static_cast<NetworkAdapterRecord *>(calloc(n ? n : 1, sizeof(NetworkAdapterRecord)));
    if (!records) return COMM_NO_MEMORY;
    int result = COMM_OK;
    int k = 0;
    for (const tinyxml2::XMLElement *e = root->FirstChildElement(kAdapterElement); e;
         e = e->NextSiblingElement(kAdapterElement), ++k)
        if (readAdapter(e, k, &records[k]) != COMM_OK) result = COMM_INVALID_CONFIG;
    *list = records;
    *count = static_cast<uint8_t>(n);
    return result;
}

}  // namespace

int parseNetworkAdapterList(const char *text, uint32_t length, NetworkAdapterRecord **list,
                            uint8_t *count) {
    if (!list || !count) return COMM_NOT_OPENED;
    *list = nullptr;
    *count = 0;
    tinyxml2::XMLDocument doc;
    if (!text || doc.Parse(text, length) != tinyxml2::XML_SUCCESS) {
        verbPrintf("failed to parse config file please verify %s environment variable\n",
                   NET_CONFIG_ENV);
        return COMM_CONFIG_MISSING;
    }
    return readDocument(doc, list, count);
}

int getNetworkAdapterList(NetworkAdapterRecord **list, uint8_t *count) {
    if (!list || !count) return COMM_NOT_OPENED;
    *list = nullptr;
    *count = 0;
    const char *path = getenv(NET_CONFIG_ENV);
    if (!path) {
        verbPrintf("Variable:%s is not set\n", NET_CONFIG_ENV);
        return COMM_CONFIG_MISSING;
    }
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path) != tinyxml2::XML_SUCCESS) {
        verbPrintf("failed to parse config file please verify %s environment variable\n",
                   NET_CONFIG_ENV);
        return COMM_CONFIG_MISSING;
    }
    return readDocument(doc, list, count);
}

void freeNetworkAdapterList(NetworkAdapterRecord *list) { free(list); }
