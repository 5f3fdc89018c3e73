// How the hardware server answers a request, faults aside.
#ifndef HWS_SIM_RESPONDER_H
#define HWS_SIM_RESPONDER_H

#include <cstdint>

#include "answer.h"
#include "inventory.h"

class Responder {
  public:
    explicit Responder(const Inventory& inventory) : inventory_(inventory) {}

    // The answer to `request`, whose payload of request.length bytes is at `payload`. The
    // answer may point into the inventory and into `payload`, which must outlive it.
    Answer answer(const Header& request, const unsigned char* payload) const;

  private:
    Answer query(const Header& request, const unsigned char* payload) const;
    Answer olderPassThrough(const Header& request, const unsigned char* payload) const;
    Answer newerPassThrough(const Header& request, const unsigned char* payload) const;

    const Inventory& inventory_;
};

// An answer with `minor` that carries back the request's major, virtual port, cage and
// correlator, and no payload yet. Its failure minor is `failure_minor`.
Answer replyTo(const Header& request, unsigned char minor, unsigned char failure_minor);
// Turns `answer` into the failure answer with return code `rc`, a 4-byte little-endian
// payload, under its failure minor.
void makeFailure(Answer& answer, uint32_t rc);

#endif  // HWS_SIM_RESPONDER_H
