// A peer's CTL_MID_NEGOTIATE written by hand, its lists in the order given
// (sorted or not), for tests of how an endpoint takes or refuses it.
#pragma once

#include <vector>

#include "ide/transport/qtp_ascii.h"
#include "ide/transport/qtp_endpoint.h"
#include "ide/transport/qtp_transport.h"

// Sends, from the peer's end `from` to the endpoint `to`, a negotiation with
// the role, version stamp "1", flags 0, the tags, and the messages with ids
// 0, 1, ... (one-way). True when it was written.
inline bool sendPeerNegotiate(QTPTransport* transport, u32 from, u32 to, const char* role,
                              const std::vector<const char*>& tags, const std::vector<const char*>& msgs = {}) {
    QTPMessage* m = transport->newRequest(from, to, QTP_KIND_CONTROL, CTL_MID_NEGOTIATE, QTP_FLAG_ONE_WAY);
    ascii_put_field_token(m, "name", role);
    ascii_put_field_string(m, "vstamp", "1");
    ascii_put_field_u32(m, "flags", 0);
    ascii_begin_array(m, "tags", i32(tags.size()));
    for (const char* t : tags) ascii_put_token(m, t);
    ascii_end_array(m);
    ascii_begin_array(m, "msgs", i32(msgs.size()));
    for (size_t i = 0; i < msgs.size(); i++) {
        ascii_begin_struct(m);
        ascii_put_field_u32(m, "id", u32(i));
        ascii_put_field_token(m, "name", msgs[i]);
        ascii_put_field_u32(m, "flags", QTP_ROW_ONE_WAY);
        ascii_end_struct(m);
    }
    ascii_end_array(m);
    QTPStatus st;
    const bool sent = transport->enqueueAndFlush(m, 2, &st) != 0;
    m->destroy();
    return sent && st.ok();
}
