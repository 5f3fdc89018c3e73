// hwsclient::Request, a call as a value, and the protocol core's request it sends.
#ifndef HWS_REQUEST_VALUE_H
#define HWS_REQUEST_VALUE_H

#include "hwsclient/client.h"
#include "request.h"

namespace hws {

// What `request` sends; its payload is sent from `request`'s own bytes, which must outlive it.
Request wireRequest(const hwsclient::Request& request);

}  // namespace hws

#endif  // HWS_REQUEST_VALUE_H
