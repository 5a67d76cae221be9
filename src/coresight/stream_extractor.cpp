#include "coresight/stream_extractor.h"
