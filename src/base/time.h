// The public header zedorazed/time.h, under the name the program's own code uses.
#pragma once

#include "zedorazed/time.h"
