// The public header zedorazed/codec.h, under the name the program's own code uses.
#pragma once

#include "zedorazed/codec.h"
