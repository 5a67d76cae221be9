// Services that live in shared libraries: instead of a socket, the
// requesting process loads the library and talks to the service through a
// pair of in-process transports that read each other's send queues.
//
// SharedObjectConnection is the requesting side (made when the router
// answers a connection request with a shared-object service); the library
// side of a service offers four entry points, which a library build hosts
// with SharedObjectServiceHost:
//
//   i32  initializeService(name, start, length, capacity, bytes, readById, id,
//                          &start, &length, &capacity, &bytes, &readById, &id,
//                          drive, connection_id, library_path)   -1: failure
//   bool negotiate(handle)        the service side answered the negotiation
//   void shutdownService(handle)
//   void driveIdle(handle)        read, and call drive when output is queued
//
// ServiceConnRetryHandler is the retry handler bound to one service
// connection: it gives up as soon as the connection's endpoint is down.
#pragma once

#include <map>
#include <string>

#include "base/gen_types.h"
#include "ide/transport/qtp_endpoint.h"
#include "ide/transport/qtp_retry.h"
#include "util/idle_notifier.h"

class ServiceRouter_Proxy;

typedef void (*SharedObjectDriveFn)(i32 connection_id);
typedef i32 (*SharedObjectInitializeFn)(const char* service_name, i32* start, i32* length, i32* capacity,
                                        char** bytes, QTPKickFn read_by_id, i32 id, i32** out_start,
                                        i32** out_length, i32** out_capacity, char*** out_bytes,
                                        QTPKickFn* out_read_by_id, i32* out_id, SharedObjectDriveFn drive,
                                        i32 connection_id, const char* library_path);
typedef bool (*SharedObjectNegotiateFn)(i32 handle);
typedef void (*SharedObjectHandleFn)(i32 handle);

class SharedObjectConnection {
public:
    SharedObjectConnection() = default;
    // Shuts the service down; the library stays loaded.
    virtual ~SharedObjectConnection();
    SharedObjectConnection(const SharedObjectConnection&) = delete;
    SharedObjectConnection& operator=(const SharedObjectConnection&) = delete;

    // Opens the library (the path as given, then with ".so"), finds its
    // entry points, binds the in-process transport pair, attaches the
    // endpoint (RN 1 to 2) and negotiates. false on any failure (with a
    // message for the failures after the library was found).
    bool load(const char* library_path, const char* service_name, QTPSpecClass* endpoint);

    // The drive function handed to libraries: lets the connection's
    // transport read. Nothing for an id that is no longer registered.
    static void drive(i32 connection_id);

    i32 connectionId() const { return m_connection_id; }
    const std::string& libraryPath() const { return m_library_path; }
    QTPTransport* transport() const { return m_transport; }

private:
    QTPTransport* m_transport = nullptr;
    QTPSpecClass* m_endpoint = nullptr;
    std::string m_library_path;
    void* m_library = nullptr;
    i32 m_service_handle = -1;
    i32 m_connection_id = 0;
    SharedObjectInitializeFn m_initialize = nullptr;
    SharedObjectNegotiateFn m_negotiate = nullptr;
    SharedObjectHandleFn m_shutdown = nullptr;
    SharedObjectHandleFn m_drive_idle = nullptr;
};

// The library side: one listener per hosted service, so that the host's
// event loop lets the service read.
class HostFuncListener : public SocketListener {
public:
    HostFuncListener(SharedObjectDriveFn drive, i32 connection_id, QTPTransport* transport);
    ~HostFuncListener() override;
    bool isValid() override { return false; }
    i32 getSocket() override { return -1; }
    bool wantsRead() override { return true; }
    bool wantsWrite() override { return false; }
    bool wantsException() override { return false; }
    bool hasBufferedInput() override { return false; }
    bool hasPendingOutput() override { return false; }
    bool needsBlockingRestored() override { return false; }
    void onReadable() override;
    void onWritable() override {}
    void onException() override {}
    void onBufferedInput() override {}
    void onPending() override {}

private:
    SharedObjectDriveFn m_drive;
    i32 m_connection_id;
    QTPTransport* m_transport;  // one reference
};

class SharedObjectServiceHost {
public:
    ~SharedObjectServiceHost();
    i32 initializeService(const char* service_name, i32* start, i32* length, i32* capacity, char** bytes,
                          QTPKickFn read_by_id, i32 id, i32** out_start, i32** out_length, i32** out_capacity,
                          char*** out_bytes, QTPKickFn* out_read_by_id, i32* out_id, SharedObjectDriveFn drive,
                          i32 connection_id);
    void shutdownService(i32 handle);
    QTPSpecClass* getEndpoint(i32 handle) const;
    QTPTransport* getTransport(i32 handle) const;
    void driveIdle(i32 handle);
    i32 getCount() const { return i32(m_services.size()); }

private:
    struct HostedService {
        QTPSpecClass* endpoint;  // one reference
        HostFuncListener* listener;
        SharedObjectDriveFn drive;
        i32 connection_id;
    };
    i32 m_counter = 0;
    std::map<i32, HostedService> m_services;
};

class ServiceConnRetryHandler : public QTPRetryHandler {
public:
    // On the proxy's router transport / on the given transport, with a time
    // limit in milliseconds.
    ServiceConnRetryHandler(QTPSpecClass* endpoint, int ms, ServiceRouter_Proxy* proxy);
    ServiceConnRetryHandler(QTPSpecClass* endpoint, int ms, QTPTransport* transport);
    bool retryOp() override;

private:
    QTPSpecClass* m_endpoint;
};
