/*
 * Polls a condition with a sleep between askings, bounded by a steady clock and by a count.
 */
#include "wait.h"

#include <algorithm>
#include <thread>

namespace test {

bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A limit of 1000 ms asked every 5 ms gives 202; the lower bound of 1 keeps an interval of
    // zero from dividing by zero.
    const long long most = limit.count() / std::max<long long>(every.count(), 1) + 2;
    for (long long i = 0; i < most; ++i) {
        if (holds()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return false;
}

}  // namespace test
