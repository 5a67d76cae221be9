#include "coresight/frame_source.h"
