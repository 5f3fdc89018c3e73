// The protocol kit's header codec, byte helpers and code names, as the simulator uses them.
#ifndef HWS_SIM_KIT_H
#define HWS_SIM_KIT_H

#include <string>

#include "hwskit/header.h"
#include "hwskit/hex.h"
#include "hwskit/names.h"

using hwskit::Bytes;
using hwskit::decodeHeader;
using hwskit::encodeHeader;
using hwskit::getBe32;
using hwskit::getLe32;
using hwskit::Header;
using hwskit::hexNumber;
using hwskit::HS_MAX_MESSAGE;
using hwskit::HS_MAX_PAYLOAD;
using hwskit::isQueryRequest;
using hwskit::listNames;
using hwskit::lookUp;
using hwskit::majorNames;
using hwskit::minorNames;
using hwskit::NamedValue;
using hwskit::NameTable;
using hwskit::putBe32;
using hwskit::putLe32;
using hwskit::queryNames;
using hwskit::returnCodeNames;
using hwskit::toHex;

// The correlator as the journal shows it (hws::CorrelatorShown::journal).
std::string correlatorText(const Header& header);

#endif  // HWS_SIM_KIT_H
