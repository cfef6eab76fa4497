// The CMOS index/data port pairs, from the kit: its header uses IoLib alone,
// which MdePkg's BaseIoLibIntrinsic provides here.
#pragma once

#include "../../../kit/include/Library/CmosLib.h"
