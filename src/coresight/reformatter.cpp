#include "coresight/reformatter.h"
