// The public header zedorazed/collector.h, under the name the program's own code uses.
#pragma once

#include "zedorazed/collector.h"
