// TracePlugin members of the bytestream output.
#include "host/bytestream/bytestream_decoder.h"
#include "host/plugin/trace_plugin.h"

void TracePlugin::releaseBytestreamInstInfo() { TraceBytestreamDecoder::freeInstInfoMaps(inst_info_maps.maps); }
