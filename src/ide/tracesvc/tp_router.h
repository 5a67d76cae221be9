// Router mode of the program: the TracePlugin service's factory, and the
// table of router operations that main hands to the host's start-up
// (trace_plugin_set_router), so that router mode exists only in a program
// whose main asks for it.
#pragma once

#include "host/standalone/plugin_main.h"
#include "ide/router/sr_proxy.h"

// "TraceArchPlugin.ETM4": one TracePluginQTP per connection of the trace
// server, any number of them.
class TracePlugin_ServiceFactory : public ServiceFactory {
public:
    TracePlugin_ServiceFactory();
    QTPSpecClass* createService(QTPTransport* transport, i32 service_rn, i32 remote_rn) override;
};

// The router operations of this program. Also fills the whiteboard client's
// service slots and the numbered switch table's whiteboard slots.
const TracePluginRouter* tracesvc_router();
