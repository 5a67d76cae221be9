// Implementation follows.
#include "base/gen_viewpath.h"
