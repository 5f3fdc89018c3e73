// Where the sessions' answers come from: the responder, which answers from the inventory;
// with --replay, the recording; with --upstream, the hardware server it names. With --diff,
// every request goes upstream and each answer is compared with the recording.
#ifndef HWS_SIM_ANSWER_SOURCE_H
#define HWS_SIM_ANSWER_SOURCE_H

#include <mutex>
#include <optional>
#include <string>

#include "answer_diff.h"
#include "journal.h"
#include "proxy.h"
#include "replay.h"
#include "responder.h"

class AnswerSource {
  public:
    // What the command line chose besides the responder.
    struct Choice {
        Replay* replay = nullptr;  // --replay FILE, or the recording of --diff FILE
        std::optional<UpstreamAddress> upstream;
        bool diff = false;    // every request forwarded, each answer compared with the recording
        bool strict = false;  // no request forwarded, whatever the rest says
        bool timing = false;  // replayed answers keep their recorded delay
    };

    // `inventory`, `choice.replay` and `journal` must outlive the source.
    AnswerSource(const Inventory& inventory, Choice choice, Journal& journal)
        : responder_(inventory), choice_(std::move(choice)), journal_(journal) {}

    const Responder& responder() const { return responder_; }
    const Choice& choice() const { return choice_; }
    bool replaying() const { return choice_.replay != nullptr; }
    // Whether a request goes upstream, given whether a recorded exchange answers it.
    bool forwards(bool recorded) const {
        return choice_.upstream && !choice_.strict &&
               (choice_.diff || !choice_.replay || !recorded);
    }
    // Whether a request that matches no recorded one counts as a miss: replaying, not diffing.
    bool countsMisses() const { return choice_.replay && !choice_.diff; }

    // From any session: the recorded exchange that answers the request, taken in its turn;
    // null, with the closest recorded request in `*near_miss`, when none does.
    const Exchange* recorded(const Header& request, const unsigned char* payload,
                             std::string* near_miss);
    // From any session, for --diff: compares the upstream's `answer` with the recording,
    // logging differences after `who`.
    void compare(const Exchange* recorded, const Bytes& answer, const std::string& who);
    // Once the sessions are done.
    const DiffTally& diffTally() const { return diff_; }

  private:
    const Responder responder_;
    const Choice choice_;
    Journal& journal_;
    std::mutex mutex_;  // over the replay's turns and the tally
    DiffTally diff_;
};

#endif  // HWS_SIM_ANSWER_SOURCE_H
