// Arbitrary messages through the whole core service tree of a core service
// router's service, as its incoming thread hands them over: the root, the
// core service protocol, the default actions filling the neighbour table
// and the remote lists. After each message the readers run (the engine
// look-up by name, the lists, an ageing pass now and then), so records
// that got in badly are read back too.
//
// Input: byte 0 selects the byte-order mode (values past 4 are kept, as an
// invalid user word from a flow would be), byte 1 the name searched
// (its low 3 bits as a prefix length of "Engine!!"); the rest is the message.

#include <cstdint>
#include <cstring>

#include "CoreDataManager/CoreServiceRouter.h"

namespace {

CoreServiceRouter *makeRouter()
{
    CoreServiceRouter *r = createZENTCoreServiceRouter();
    CoreServiceRouterConfig c;
    std::memset(&c, 0, sizeof(c));
    c.dataXBar.id = 5 << 16;
    c.dataXBar.mcastBaseIP = 0xEFFF4700u;
    c.dataXBar.interfaceIP = 0x7F000001u;
    c.service.name = "fuzz";
    c.service.advertiseAddress = 0xEFFF4601u;
    if (!r || initZENTCoreServiceRouter(r, &c) != 0)
        __builtin_trap();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static CoreServiceRouter *router = makeRouter();
    static unsigned runs = 0;
    if (size < 2 || size > 20000)
        return 0;
    CoreDataGeneralServiceLgt *s = getCoreServiceRouterService(router);
    const int mode = data[0] % 8;
    const size_t n = size - 2;
    // Exactly n bytes on the heap, so any read past the message is seen.
    uint8_t *buf = new uint8_t[n ? n : 1];
    if (n)
        std::memcpy(buf, data + 2, n);
    (void)translateCoreDataGeneralServiceMessage(s, buf, static_cast<int>(n), mode);
    delete[] buf;

    char name[9] = "Engine!!";
    name[data[1] & 7] = '\0';
    CSRouterEngineRecord record;
    (void)csrtGetSimulationEngineByName(router, name, &record);
    ZENTArray a;
    if (initZENTArray(&a, 4, 4, sizeof(CSRouterPatientListEntry)) == 0) {
        (void)csrtGetSimulatorList(router, &a);
        (void)csrtGetPatientList(router, &a);
        deleteZENTArray(&a);
    }
    if (++runs % 64 == 0)
        (void)ageCoreDataGeneralServiceLgt(s);
    return 0;
}
