// Everything a DXE driver of this project needs from UEFI: base types,
// tables and the kit's table pointers.
#pragma once

#include <Base.h>
#include <Uefi/UefiSpec.h>
