// Heavy clients that take what they may: one after the other, or round after
// round together.
#pragma once

#include <functional>

namespace rechnova::rest::test {

// `take(c)` takes a step more for client c (1 to k), false once refused.
inline void FillHeavyClients(int k, bool inTurn, const std::function<bool(int)>& take) {
    if (inTurn) {
        for (int c = 1; c <= k; ++c)
            while (take(c)) {
            }
        return;
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (int c = 1; c <= k; ++c) grew = take(c) || grew;
    }
}

}  // namespace rechnova::rest::test
