/* The OS abstraction layer of the board communication daemon. */
#ifndef KORA_BOARDCOMM_ABS_H
#define KORA_BOARDCOMM_ABS_H

#include "AbsMailbox.h"
#include "AbsProcessIdentity.h"
#include "AbsRegistry.h"
#include "AbsSystem.h"
#include "AbsTimer.h"

#endif
