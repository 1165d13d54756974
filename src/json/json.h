// The public header zedorazed/json.h, under the name the program's own code uses.
#pragma once

#include "zedorazed/json.h"
