// The phy of a data cross bar node: path table, path threads, translation
// between wire frames and local messages, daemons and maintenance.
#include "ZENTPhy.h"

#include <stddef.h>

static_assert(offsetof(ZENTLocalMessageHeader, payloadType) == ZENT_LOCAL_OFFSET_TYPE, "layout");
static_assert(offsetof(ZENTLocalMessageHeader, pathIndex) == ZENT_LOCAL_OFFSET_PATH, "layout");
static_assert(offsetof(ZENTLocalMessageHeader, hasPhyHeader) == ZENT_LOCAL_OFFSET_HAS_PHY_HEADER,
              "layout");
static_assert(offsetof(ZENTLocalMessageHeader, route0) == ZENT_LOCAL_OFFSET_ROUTE0, "layout");
static_assert(offsetof(ZENTLocalMessageHeader, hasSender) == ZENT_LOCAL_OFFSET_HAS_SENDER, "layout");
static_assert(offsetof(ZENTLocalMessageHeader, senderIP) == ZENT_LOCAL_OFFSET_SENDER_IP, "layout");
static_assert(offsetof(ZENTLocalMessageHeader, senderPort) == ZENT_LOCAL_OFFSET_SENDER_PORT,
              "layout");
static_assert(sizeof(ZENTNetworkInterfaceEntry) == 128 + 4 + 16, "interface entry");

extern "C" {

const ZENTPhyDaemonTableRow zent_phy_daemon_table[ZENT_PHY_DAEMONS] = {
    {4, 0, 16}, {5, 3, 16}, {5, 2, 16}, {4, 0, 16}, {4, 0, 16},
    {-1, -1, 0}, {-1, -1, 0}, {4, 0, 16}, {4, 0, 16}};

} // extern "C"
