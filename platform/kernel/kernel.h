// The kernel as the driver sees it: everything of platform/kernel in one include.
#pragma once

#include "platform/kernel/types.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/workitem.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/file.h"
#include "platform/kernel/io.h"
#include "platform/kernel/se.h"
