// Implementation follows.
#include "base/gen_io.h"
