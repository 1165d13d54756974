// The public header zedorazed/err.h, under the name the program's own code uses.
#pragma once

#include "zedorazed/err.h"
