// The framed receive of a TCP path fed with arbitrary bytes through a
// stream socket pair. Input: 2 bytes receive-buffer size (little-endian),
// then the byte stream the peer sends before closing.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DataCrossBar/CommunicationPath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    int32_t bufferSize = (int32_t)(data[0] | (data[1] << 8)) % 10300;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const uint8_t *stream = data + 2;
    size_t left = size - 2;
    while (left > 0) {
        ssize_t w = send(sv[0], stream, left, MSG_NOSIGNAL);
        if (w <= 0)
            break;
        stream += w;
        left -= (size_t)w;
    }
    shutdown(sv[0], SHUT_WR);

    CommunicationPath path;
    memset(&path, 0, sizeof path);
    initTCPCommunicationPath(&path, NULL);
    fillCommunicationPathOperations(&path, COMM_PATH_TYPE_TCP);
    path.ipInfo.socket = sv[1];
    path.state = COMM_PATH_STATE_OPEN;

    // Exactly bufferSize bytes, so a length word that is trusted too far is
    // caught.
    uint8_t *buf = (uint8_t *)malloc(bufferSize > 0 ? (size_t)bufferSize : 1);
    for (int frames = 0; buf != NULL && frames < 10000; frames++) {
        CommPathTxRxArg arg = {NULL, buf, bufferSize};
        int r = recvMsgFromCommunicationPath(&path, &arg);
        if (r <= 0)
            break;
        if (r > bufferSize || r < 16 || arg.length != r)
            abort();
    }
    free(buf);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
