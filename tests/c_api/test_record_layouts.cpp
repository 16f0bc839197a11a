// Records that cross a wire, a socket to another process, shared memory or
// a mapped file have one layout on every target: the board's 32-bit ARM
// and this 64-bit host. The checks below are compile-time, so the suite of
// each target (the armhf tree builds this file too) fails to build when a
// field moves; the test itself names the target they held on.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "CoreDataManager/CoreServiceProtocolRecords.h"
#include "CoreDataManager/ZENTProtocolAgent.h"
#include "DataCrossBar/PhyHeader.h"
#include "Firmware/FirmwareClientEngine/SimProtocolRecords.h"
#include "FpgaRegisterFile.h"
#include "boardcomm/AbsMailbox.h"
#include "boardcomm/AbsRegistry.h"
#include "boardcomm/CanSocket.h"
#include "boardcomm/CommMessage.h"
#include "boardcomm/DscInfoList.h"

#define KORA_AT(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " at " #offset)

// Data cross bar frame header, 32 bytes of 32-bit words.
static_assert(sizeof(PhyHeader) == 32, "PhyHeader is 32 bytes");
KORA_AT(PhyHeader, totalLength, 0);
KORA_AT(PhyHeader, headerLength, 4);
KORA_AT(PhyHeader, messageClass, 8);
KORA_AT(PhyHeader, payloadType, 12);
KORA_AT(PhyHeader, route, 16);

// Command and sub-command headers of the protocol agents.
static_assert(sizeof(ZENTProtocolCommandHeader) == 8, "command header is 8 bytes");
KORA_AT(ZENTProtocolCommandHeader, protocolId, 0);
KORA_AT(ZENTProtocolCommandHeader, subProtocolId, 1);
KORA_AT(ZENTProtocolCommandHeader, code, 2);
KORA_AT(ZENTProtocolCommandHeader, length, 4);
static_assert(sizeof(ZENTProtocolSubCommandHeader) == 4, "sub-command header is 4 bytes");
KORA_AT(ZENTProtocolSubCommandHeader, reserved, 0);
KORA_AT(ZENTProtocolSubCommandHeader, subProtocolId, 1);
KORA_AT(ZENTProtocolSubCommandHeader, code, 2);
static_assert(SIM_MSG_HEADER_BYTES == sizeof(ZENTProtocolCommandHeader) + sizeof(ZENTProtocolSubCommandHeader),
              "simulation message header");

// Entries of the simulation protocol (sizes are checked beside them).
KORA_AT(SimSubscriptionEntry, simTag, 0);
KORA_AT(SimSubscriptionEntry, group, 4);
KORA_AT(SimSubscriptionEntry, reserved, 8);
KORA_AT(SimSubscriptionEntry, name, 12);
KORA_AT(SimPublicationEntry, simTag, 0);
KORA_AT(SimPublicationEntry, group, 4);
KORA_AT(SimPublicationEntry, name, 8);
KORA_AT(SimUpdateEntry, subId, 0);
KORA_AT(SimUpdateEntry, scale, 4);
KORA_AT(SimUpdateEntry, value, 8);
KORA_AT(SimSubscribeReplyEntry, simTag, 0);
KORA_AT(SimSubscribeReplyEntry, group, 4);
KORA_AT(SimSubscribeReplyEntry, reserved, 8);
KORA_AT(SimSubscribeReplyEntry, scale, 12);
KORA_AT(SimSubscribeReplyEntry, value, 16);
KORA_AT(SimSubscribeReplyEntry, name, 20);
KORA_AT(SimPublishReplyEntry, simTag, 0);
KORA_AT(SimPublishReplyEntry, group, 4);
KORA_AT(SimPublishReplyEntry, scale, 8);
KORA_AT(SimPublishReplyEntry, value, 12);
KORA_AT(SimPublishReplyEntry, name, 16);

// Core service protocol: the self-claim's daemon record and the records of
// the advertisement lists (sizes are checked beside the protocol agent).
KORA_AT(CoreServiceDaemonRecord, type, 0);
KORA_AT(CoreServiceDaemonRecord, length, 4);
KORA_AT(CoreServiceDaemonRecord, address, 8);
KORA_AT(CoreServiceDaemonRecord, port, 12);
KORA_AT(CSPatientAdInfo, reference, 0);
KORA_AT(CSPatientAdInfo, name, 4);
KORA_AT(CSPatientProfileAdInfo, reference, 0);
KORA_AT(CSPatientProfileAdInfo, name, 4);
KORA_AT(CSPatientProfileAdInfo, path, 4 + CS_NAME_BYTES);
KORA_AT(CSSimulatorAdInfo, reference, 0);
KORA_AT(CSSimulatorAdInfo, word1, 4);
KORA_AT(CSSimulatorAdInfo, word2, 8);
KORA_AT(CSSimulatorAdInfo, name, 12);
KORA_AT(CSServiceAdInfo, reference, 0);
KORA_AT(CSServiceAdInfo, reserved, 4);
KORA_AT(CSServiceAdInfo, text, 8);
KORA_AT(CSScenarioAdInfo, patientReference, 0);
KORA_AT(CSScenarioAdInfo, reference, 4);
KORA_AT(CSScenarioAdInfo, word2, 8);
KORA_AT(CSScenarioAdInfo, word3, 12);
KORA_AT(CSScenarioAdInfo, name, 16);

// Board messages through the comm task's shared mailboxes (sizes are
// checked beside them): copied as they lie in memory between processes.
KORA_AT(CommMessage, identifier, 0);
KORA_AT(CommMessage, length, 2);
KORA_AT(CommMessage, data, 4);
KORA_AT(CommFirmwareMessage, identifier, 0);
KORA_AT(CommFirmwareMessage, length, 2);
KORA_AT(CommFirmwareMessage, data, 4);
KORA_AT(CommClientInfo, pid, 0);
KORA_AT(CommClientInfo, dataType, 4);
KORA_AT(CommClientInfo, action, 6);
KORA_AT(CommClientInfo, notify, 8);

// The DSC information list's shared segment: the records inside it (the
// list's own offsets are checked beside it).
KORA_AT(DscBoardRecord, boardId, 0);
KORA_AT(DscBoardRecord, boardType, 1);
KORA_AT(DscBoardRecord, hwVersion, 2);
KORA_AT(DscBoardRecord, fwVersion, 3);
KORA_AT(DscPartitionFiles, fileCount, 0);
KORA_AT(DscPartitionFiles, checksum, 4);
KORA_AT(DscPartitionFiles, size, 4 + 4 * DSC_MAX_FILES);
KORA_AT(DscBoardFiles, partitionCount, 0);
KORA_AT(DscBoardFiles, partitions, 4);
KORA_AT(DscInfoList, nbDSC, 0);

// CAN frames and the simulated bus's control datagram.
KORA_AT(struct can_frame, can_id, 0);
KORA_AT(struct can_frame, can_dlc, 4);
KORA_AT(struct can_frame, data, 8);
KORA_AT(CanSimControl, magic, 0);
KORA_AT(CanSimControl, op, 4);
KORA_AT(CanSimControl, ifindex, 8);
KORA_AT(CanSimControl, name, 12);

// System V shared memory of the OS layer (the registry's own offsets are
// checked beside it): the mailbox ring header and the registry's records.
KORA_AT(AbsMailboxRing, writeIndex, 0);
KORA_AT(AbsMailboxRing, readIndex, 4);
static_assert(sizeof(AbsRegistryEntry) == 72, "registry entry");
KORA_AT(AbsRegistryEntry, id, 0);
KORA_AT(AbsRegistryEntry, name, 4);
KORA_AT(AbsRegistryEntry, attachCount, 68);
KORA_AT(AbsSharedMutex, state, 0);
KORA_AT(AbsSharedMutex, ownerPid, 4);
KORA_AT(AbsSharedMutex, reserved, 8);
// The timer entry's fields not checked beside the registry.
KORA_AT(AbsRegistry, magic, 0);
KORA_AT(AbsTimerEntry, timerId, 0);
KORA_AT(AbsTimerEntry, threadHandle, 4);
KORA_AT(AbsTimerEntry, callback, 8);
KORA_AT(AbsTimerEntry, argument, 12);
KORA_AT(AbsTimerEntry, period, 32);
KORA_AT(AbsTimerEntry, pending, 41);
KORA_AT(AbsTimerEntry, repeatOverruns, 42);
KORA_AT(AbsTimerEntry, immediate, 376);

#if UINTPTR_MAX == 0xFFFFFFFFu
// On the 32-bit board the registry's 4-byte fields are the width of what
// they stand for there: a pointer (timer callback at 8, alternate stack at
// 380), the board's own mutex (24 bytes) and spinlock (4 bytes). So the
// board's processes, whichever way they were built, agree on every offset.
static_assert(sizeof(void *) == 4, "32-bit pointers");
static_assert(sizeof(((AbsTimerEntry *)nullptr)->callback) == sizeof(void (*)(int32_t)), "callback");
static_assert(sizeof(((AbsTimerEntry *)nullptr)->altStack) == sizeof(void *), "stack pointer");
static_assert(sizeof(AbsSharedMutex) == sizeof(pthread_mutex_t), "mutex object");
static_assert(sizeof(((AbsRegistry *)nullptr)->spinlocks[0]) == sizeof(pthread_spinlock_t), "spinlock");
static_assert(sizeof(long) == 4 && sizeof(size_t) == 4, "ILP32");
#define KORA_LAYOUT_32BIT_CHECKS 1
#else
#define KORA_LAYOUT_32BIT_CHECKS 0
#endif

// The rig's mapped register file, shared by the engine, the tools and the tests.
KORA_AT(FpgaSimHeader, magic, 0);
KORA_AT(FpgaSimHeader, byteOrder, 8);
KORA_AT(FpgaSimHeader, version, 12);
KORA_AT(FpgaSimHeader, slots, 16);
KORA_AT(FpgaSimHeader, words, 20);
KORA_AT(FpgaSimHeader, logEntries, 24);
KORA_AT(FpgaSimHeader, logNext, 28);
KORA_AT(FpgaSimHeader, reserved, 32);
KORA_AT(FpgaSimSlot, value, 0);
KORA_AT(FpgaSimSlot, writes, 2 * FPGASIM_WORDS);
KORA_AT(FpgaSimSlot, reads, 6 * FPGASIM_WORDS);
KORA_AT(FpgaSimLogEntry, seq, 0);
KORA_AT(FpgaSimLogEntry, op, 4);
KORA_AT(FpgaSimLogEntry, slot, 5);
KORA_AT(FpgaSimLogEntry, address, 6);
KORA_AT(FpgaSimLogEntry, operand, 8);
KORA_AT(FpgaSimLogEntry, result, 10);
KORA_AT(FpgaSimFileLayout, header, 0);
KORA_AT(FpgaSimFileLayout, slot, 64);
KORA_AT(FpgaSimFileLayout, log, 64 + FPGASIM_SLOTS * sizeof(FpgaSimSlot));

TEST(RecordLayouts, HoldOnThisTarget)
{
    // Reaching here means every check above compiled for this target.
    const int pointerBits = static_cast<int>(8 * sizeof(void *));
    RecordProperty("pointer_bits", pointerBits);
    RecordProperty("board_32bit_checks", KORA_LAYOUT_32BIT_CHECKS);
    EXPECT_TRUE(pointerBits == 32 || pointerBits == 64);
}
