// The public header zedorazed/codec.h, under the name the program's own code uses. The codec sits
// below the protocol handler (dazevo/) and the documentation model (vovovovar/), which both use it.
#pragma once

#include "zedorazed/codec.h"
