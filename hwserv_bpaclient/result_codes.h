// The library's result codes by name, from the one list in hs_codes.def, for the code that has
// no use for the legacy class: the names and values of HwServrComm's HwsResultCode but for
// HWS_RC_OK.
#ifndef HWS_RESULT_CODES_H
#define HWS_RESULT_CODES_H

namespace hws {

enum ResultCode : int {
#define HWS_RESULT_CODE(name, value, errc, meaning) name = value,
#include "hs_codes.def"
};

}  // namespace hws

#endif  // HWS_RESULT_CODES_H
