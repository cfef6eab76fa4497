// DriverSupportLib: the service-table cache and protocol notification, from
// the driver-support folder both builds compile.
#pragma once

#include "../../driver-support/DriverSupport.h"
