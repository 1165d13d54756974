// The public header zedorazed/vovovovar.h, under the name the program's own code uses.
#pragma once

#include "zedorazed/vovovovar.h"
