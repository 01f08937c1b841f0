// A bounded wait for a state: the one loop behind every wait of the tests,
// which wait for what a process, a socket or a file shows, never for time.
#pragma once

#include <chrono>
#include <functional>

namespace test {

using namespace std::chrono_literals;

// Asks `holds` at once and then every `every`, until it answers true or
// `limit` has passed; true when it did. Bounded in count as well as in time:
// it asks at most `limit / every + 2` times, however long each asking takes.
bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = 5ms);

}  // namespace test
