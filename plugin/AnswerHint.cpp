#include "AnswerHint.h"

namespace Torvin::AnswerHint {

namespace {

struct DeliveryState {
    bool delivering = false;
    bool answered = false;
};

// Constant-initialised, so reading it never allocates or runs a constructor.
thread_local DeliveryState t_state;

}  // namespace

void BeginDelivery() {
    t_state = {true, false};
}

bool EndDelivery() {
    const bool answered = t_state.answered;
    t_state = {};
    return answered;
}

bool NoteSend() {
    if (!t_state.delivering) {
        return false;
    }
    t_state.answered = true;
    return true;
}

}  // namespace Torvin::AnswerHint
