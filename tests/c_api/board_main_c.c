/* A board main written in C: it must compile against the public headers and
 * link the libraries without any C++ glue of its own. */
#include "CoreServiceSDK/FundamentLib/ZENTArray.h"
#include "CoreServiceSDK/FundamentLib/ZENTLog.h"
#include "CoreServiceSDK/FundamentLib/ZENTThread.h"
#include "CoreServiceSDK/FundamentLib/ZENTTime.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
    ZENTArray array;
    int value = 42;
    int *got;
    struct timeval a = {10, 0}, b = {10, 500};
    int32_t diff = 0;
    ZENTCondMutexPair pair;

    memset(&array, 0, sizeof array);
    if (initZENTArray(&array, 4, 4, (int)sizeof(int)) != 0) return 1;
    if (array.add(&array, -1, &value) != 0) return 2;
    got = (int *)array.get(&array, -1);
    if (got == NULL || *got != 42) return 3;
    deleteZENTArray(&array);

    if (timediff(&a, &b, &diff) != 0 || diff != 500) return 4;
    if (initZENTCondMutexPair(&pair) != 0) return 5;
    if (checkZENTCondMutexPair(&pair) != -1) return 6;
    destroyZENTCondMutexPair(&pair);

    LOGprintf(0, "tests/c_api/board_main_c", __LINE__, ZENTLOG_INFO, "C board main linked\n");
    return 0;
}
