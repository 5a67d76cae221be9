// Implementation follows.
#include "base/gen_path.h"
